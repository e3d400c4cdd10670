// Knowledge: what Brisvander answers from. Kept folders, the search over
// them, synced knowledge bases, notes and session files; and one knowledge
// base's own page.
import { useState } from "react";
import { errorText } from "../lib/bridge.js";
import { accountGetOffered, accountPost, hasAccount } from "../lib/accountApi.js";
import { autostart } from "../lib/bindings/autostart.js";
import { folders } from "../lib/bindings/signedIn.js";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { runMutation } from "../lib/queryCache.js";
import { navigate } from "../lib/navigation.js";
import { AskBox } from "../components/knowledge/AskBox.jsx";
import { LocalFolders } from "../components/knowledge/LocalFolders.jsx";
import { NotesPanel, notesHolding, useNotes } from "../components/knowledge/NotesPanel.jsx";
import { ReferenceList } from "../components/knowledge/ReferenceList.jsx";
import { SessionFilesSection } from "../components/knowledge/SessionFilesSection.jsx";
import { NOT_AVAILABLE, SyncedBases } from "../components/knowledge/SyncedBases.jsx";
import { useShell } from "../components/shell/SignedInShell.jsx";
import { ErrorMessage } from "../components/ErrorMessage.jsx";

// Said where the account offers no knowledge bases, as the account on this computer does.
export { NOT_AVAILABLE };

// Launch at login is offered once, where it helps: with a folder kept,
// opening at sign-in keeps it up to date, unless it does already. Either
// answer is the user's choice, after which the offer is gone and Settings
// keeps the switch.
function LaunchAtLoginOffer() {
  const client = useQueryClient();
  const state = useQuery({ queryKey: ["autostart"], queryFn: () => autostart.state(), retry: false });
  const kept = useQuery({ queryKey: ["folders"], queryFn: () => folders.list(), retry: false });
  const [error, setError] = useState(null);
  const [busy, setBusy] = useState(false);
  const s = state.data;
  if (!s || s.offered !== false || s.enabled !== false || !Array.isArray(kept.data) || kept.data.length === 0) return null;
  const choose = async (enabled) => {
    setError(null);
    setBusy(true);
    try {
      await runMutation(client, () => autostart.set(enabled));
    } catch (err) {
      setError(errorText(err) || "Something went wrong.");
    }
    setBusy(false);
    client.invalidateQueries({ queryKey: ["autostart"] });
  };
  return (
    <section aria-label="Launch at login" className="launch-offer">
      <p>Open Brisvander when you sign in to this computer, so kept folders stay up to date? It starts in the background. You can change this in Settings.</p>
      {/* The offer's own answer leads, the page's one primary kept for Keep a folder: Not now is the quiet one. */}
      <div className="button-row">
        <button disabled={busy} onClick={() => choose(true)}>
          Open at sign-in
        </button>
        <button className="quiet" disabled={busy} onClick={() => choose(false)}>
          Not now
        </button>
      </div>
      {error ? <ErrorMessage>{`Couldn't change this: ${error}`}</ErrorMessage> : null}
    </section>
  );
}

export function KnowledgePage() {
  const shell = useShell();
  // The search's words also filter the notes, which the passage search
  // does not cover.
  const [search, setSearch] = useState("");
  const notes = useNotes(shell.workspaceId, shell.desktop);
  const holding = shell.desktop ? notesHolding(notes.data, search).length : 0;
  return (
    <div className="knowledge-page">
      <h1>Knowledge</h1>
      {shell.desktop ? (
        <>
          <AskBox onSearch={setSearch} notesHolding={holding} />
          <LocalFolders />
          <LaunchAtLoginOffer />
        </>
      ) : (
        <p>Kept folders live on your computer. Open the Brisvander desktop app to keep a folder and search it.</p>
      )}
      <SyncedBases />
      {shell.desktop ? <NotesPanel search={search} /> : null}
      <SessionFilesSection />
    </div>
  );
}

const TABS = [
  ["ask", "Ask"],
  ["search", "Search"],
];

export function offeredTabs(info) {
  const offers = info && Array.isArray(info.offers) ? info.offers : [];
  return TABS.filter(([t]) => offers.includes(t)).map(([t]) => t);
}

function BaseAsk({ id }) {
  const client = useQueryClient();
  const [question, setQuestion] = useState("");
  const [state, setState] = useState(null);
  return (
    <section aria-label="Ask">
      <form
        onSubmit={async (e) => {
          e.preventDefault();
          const q = question.trim();
          if (!q) return;
          setState({ step: "asking" });
          try {
            const a = await runMutation(client, () => accountPost(`/knowledge/knowledge-bases/${encodeURIComponent(id)}/ask`, { question: q }));
            setState({ step: "answer", text: a && typeof a.answer === "string" ? a.answer : "", passages: Array.isArray(a && a.passages) ? a.passages : [] });
          } catch (err) {
            setState({ step: "error", text: errorText(err) || "Something went wrong." });
          }
        }}
      >
        <input type="text" aria-label="Ask this knowledge base" value={question} onChange={(e) => setQuestion(e.target.value)} />
        <button type="submit">Ask</button>
      </form>
      {state && state.step === "asking" ? <p role="status">Asking...</p> : null}
      {state && state.step === "error" ? <ErrorMessage>{`Couldn't ask: ${state.text}`}</ErrorMessage> : null}
      {state && state.step === "answer" ? <p>{state.text || "This knowledge base holds no answer to that."}</p> : null}
      {state && state.step === "answer" && state.passages.length ? (
        <ReferenceList passages={state.passages.filter((p) => p && typeof p.text === "string" && typeof p.relative_path === "string")} />
      ) : null}
    </section>
  );
}

export function KnowledgeBasePage({ knowledgeBaseId, search = "" }) {
  const shell = useShell();
  const account = hasAccount();
  const info = useQuery({ queryKey: ["base", knowledgeBaseId], queryFn: () => accountGetOffered(`/knowledge/knowledge-bases/${encodeURIComponent(knowledgeBaseId)}`), enabled: account });
  const tabs = offeredTabs(info.data);
  const asked = new URLSearchParams(search).get("tab");
  const tab = tabs.includes(asked) ? asked : tabs[0];
  const name = info.data && typeof info.data.name === "string" && info.data.name.trim() ? info.data.name : knowledgeBaseId;
  return (
    <div className="knowledge-base-page">
      <h1>{name}</h1>
      {info.status === "error" ? <ErrorMessage>{`Couldn't load this knowledge base: ${errorText(info.error) || "Something went wrong."}`}</ErrorMessage> : null}
      {!account || (info.status !== "pending" && tabs.length === 0) ? <p>{NOT_AVAILABLE}</p> : null}
      {tabs.length > 1 ? (
        <div role="tablist" aria-label="Knowledge base">
          {tabs.map((t) => (
            <button
              key={t}
              role="tab"
              aria-selected={t === tab}
              onClick={() => navigate(`/knowledge/${encodeURIComponent(knowledgeBaseId)}?tab=${t}`, { replace: true })}
            >
              {TABS.find(([k]) => k === t)[1]}
            </button>
          ))}
        </div>
      ) : null}
      {tab === "ask" ? <BaseAsk id={knowledgeBaseId} /> : null}
      {tab === "search" && shell.desktop ? <AskBox label="Search this knowledge base" filter={(p) => p.source_id === knowledgeBaseId} /> : null}
      {tab === "search" && !shell.desktop ? <p>Searching a knowledge base's passages works in the Brisvander desktop app, where it is synced.</p> : null}
    </div>
  );
}
