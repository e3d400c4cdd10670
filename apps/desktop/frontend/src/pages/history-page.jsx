// History: past sessions on this computer (private sessions, kept
// conversations) and, with an online account, on the account.
import { useState } from "react";
import { accountGetOffered, hasAccount } from "../lib/accountApi.js";
import { isDesktop } from "../lib/bridge.js";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useSession } from "../lib/useSession.js";
import { AppLink } from "../components/shell/AppLink.jsx";
import { Failure, Section, useConfirmation } from "../components/settings/common.jsx";
import { keptCalls, privateSessionCalls } from "../components/history/historyCalls.js";
import { plural, sessionTitle } from "../components/history/format.js";
import { AccountSessionRows, PrivateSessionRows } from "../components/history/SessionRows.jsx";
import { LoadingFromDataFolder } from "../components/DataFolderWait.jsx";

function PrivateSessions() {
  const [more, setMore] = useState({ busy: false, error: null, pages: [], of: null });
  const first = useQuery({ queryKey: ["history", "private"], queryFn: () => privateSessionCalls.page(null), retry: false });
  if (first.status === "error") return <Failure what="Couldn't read the private sessions" error={first.error} />;
  if (first.status !== "success") return <LoadingFromDataFolder />;
  // The pages after the first follow from its last row: read again (a
  // session kept or deleted meanwhile), the first starts the list anew.
  const pages = more.of === first.data ? more.pages : [];
  const rows = [first.data, ...pages].flatMap((p) => p.sessions);
  const total = first.data.total;
  const last = rows[rows.length - 1];
  const lastPage = pages.length ? pages[pages.length - 1] : first.data;
  if (rows.length === 0) return <p>No private session on this computer yet.</p>;
  return (
    <>
      <p>{`${plural(total, "private session", "private sessions")}, kept only on this computer.`}</p>
      <PrivateSessionRows sessions={rows} />
      {rows.length < total && lastPage.sessions.length > 0 ? (
        <button
          disabled={more.busy}
          onClick={async () => {
            const of = first.data;
            setMore({ busy: true, error: null, pages, of });
            try {
              const next = await privateSessionCalls.page(last);
              setMore((m) => (m.of === of ? { busy: false, error: null, pages: [...m.pages, next], of } : { ...m, busy: false }));
            } catch (e) {
              setMore((m) => ({ ...m, busy: false, error: e }));
            }
          }}
        >
          Show more
        </button>
      ) : null}
      {more.error ? <Failure what="Couldn't read more sessions" error={more.error} /> : null}
    </>
  );
}

function KeptConversation({ workspaceId, row }) {
  const turns = useQuery({ queryKey: ["history", "kept", row.id], queryFn: () => keptCalls.get(workspaceId, row.id), retry: false });
  if (turns.status === "error") return <Failure what="Couldn't read this conversation" error={turns.error} />;
  if (turns.status !== "success") return <p role="status">Loading...</p>;
  if (turns.data.length === 0) return <p>This conversation has nothing left to show.</p>;
  return (
    <ol aria-label="Questions and answers">
      {turns.data.map((t, i) => (
        <li key={i}>
          <p className="kept-question">{t.q}</p>
          <p className="kept-answer">{t.a}</p>
        </li>
      ))}
    </ol>
  );
}

function KeptConversations({ workspaceId }) {
  const client = useQueryClient();
  const [open, setOpen] = useState(null);
  const confirm = useConfirmation();
  const list = useQuery({ queryKey: ["history", "kept", workspaceId], queryFn: () => keptCalls.list(workspaceId), enabled: !!workspaceId, retry: false });
  if (list.status === "error") return <Failure what="Couldn't read the kept conversations" error={list.error} />;
  if (list.status !== "success") return <LoadingFromDataFolder />;
  if (list.data.length === 0) return <p>No conversation is kept on this computer.</p>;
  return (
    <>
      <ul aria-label="Kept conversations" className="rows">
        {list.data.map((row) => (
          <li key={row.id} className="row-item">
            <span className="row-label">
              {sessionTitle("Kept conversation", row.kept_at_ms)}
              <span className="visually-hidden">, </span>
            </span>
            <span className="row-value">{plural(row.turns, "answer", "answers")}</span>
            <span className="row-action">
              <button aria-expanded={open === row.id} onClick={() => setOpen(open === row.id ? null : row.id)}>
                {open === row.id ? "Hide" : "Show"}
              </button>
              <button
                className="destructive"
                onClick={() =>
                  confirm.ask({
                    title: "Delete this conversation?",
                    body: "Its questions and answers are removed from this computer.",
                    confirmLabel: "Delete",
                    run: async () => {
                      await keptCalls.remove(workspaceId, row.id);
                      if (open === row.id) setOpen(null);
                      client.invalidateQueries({ queryKey: ["history", "kept", workspaceId] });
                    },
                  })
                }
              >
                Delete
              </button>
            </span>
            {open === row.id ? (
              <div className="row-more">
                <KeptConversation workspaceId={workspaceId} row={row} />
              </div>
            ) : null}
          </li>
        ))}
      </ul>
      {confirm.dialog}
    </>
  );
}

function AccountSessions() {
  const list = useQuery({ queryKey: ["history", "account"], queryFn: () => accountGetOffered("/sessions"), retry: false });
  if (list.status === "success" && list.data === null) return null;
  const rows = list.data && Array.isArray(list.data.sessions) ? list.data.sessions.filter((s) => s && typeof s.id === "string") : [];
  return (
    <Section id="account-sessions" title="On your account">
      {list.status === "error" ? <Failure what="Couldn't load your account's sessions" error={list.error} /> : null}
      {list.status === "pending" ? <p role="status">Loading...</p> : null}
      {list.status === "success" && rows.length === 0 ? <p>No session on your account yet.</p> : null}
      {rows.length ? <AccountSessionRows sessions={rows} /> : null}
    </Section>
  );
}

// Nothing on this computer yet: one empty page with its one action, in
// place of two empty lists. The lists' own queries say so.
function useNothingHere(workspaceId, desktop) {
  const first = useQuery({ queryKey: ["history", "private"], queryFn: () => privateSessionCalls.page(null), retry: false, enabled: desktop });
  const kept = useQuery({ queryKey: ["history", "kept", workspaceId], queryFn: () => keptCalls.list(workspaceId), enabled: desktop && !!workspaceId, retry: false });
  return desktop && first.status === "success" && first.data.sessions.length === 0 && kept.status === "success" && kept.data.length === 0;
}

export function HistoryPage() {
  const { session } = useSession();
  const workspaceId = session && session.workspaceId;
  const desktop = isDesktop();
  const nothing = useNothingHere(workspaceId, desktop);
  return (
    <div className="history-page">
      <h1>History</h1>
      {nothing ? (
        <div className="empty-state">
          <p>No private session on this computer yet.</p>
          <p className="muted">No conversation is kept on this computer.</p>
          <AppLink className="button primary" to="/live">
            Start a live session
          </AppLink>
        </div>
      ) : desktop ? (
        <>
          <Section id="private-sessions" title="Private sessions on this computer">
            <PrivateSessions />
          </Section>
          <Section id="kept-conversations" title="Conversations kept on this computer">
            <KeptConversations workspaceId={workspaceId} />
          </Section>
        </>
      ) : (
        <p>Private sessions stay on the computer they ran on. Open Brisvander there to see them.</p>
      )}
      {hasAccount() ? <AccountSessions /> : null}
    </div>
  );
}
