// Home: what is left to set up, starting a session, this computer's state
// and the latest sessions.
import { errorText } from "../lib/bridge.js";
import { accountGetOffered, hasAccount } from "../lib/accountApi.js";
import { folders } from "../lib/bindings/signedIn.js";
import { downloadFailedText, modelsSummary, REQUIRED_MODELS } from "../lib/bindings/models.js";
import { privateSessionsFirstPage } from "../lib/bindings/recentSessions.js";
import { useQuery } from "@tanstack/react-query";
import { checklist, soundCheckDone } from "../lib/setupChecklist.js";
import { isolatedPath } from "../lib/names.js";
import { AppLink } from "../components/shell/AppLink.jsx";
import { LOW_MEMORY_LEVEL, useShell } from "../components/shell/SignedInShell.jsx";
import { ErrorMessage } from "../components/ErrorMessage.jsx";
import { AccountSessionRows, PrivateSessionRows } from "../components/history/SessionRows.jsx";
import { FOLDERS_EVERY_MS } from "../components/knowledge/LocalFolders.jsx";
import { plural } from "../lib/numbers.js";

export const RECENT_SHOWN = 5;

function Checklist({ list }) {
  const done = list.items.filter((i) => i.done).length;
  if (list.loaded && done === list.items.length) return null;
  return (
    <section aria-labelledby="setup-title" className="checklist">
      <div className="section-head">
        <h2 id="setup-title">Finish setting up</h2>
        {list.loaded ? <p className="checklist-count">{`${done} of ${list.items.length} done`}</p> : <p role="status">Checking...</p>}
      </div>
      {/* The steps as a progress: the bar, then each step with its state and, until done, its one action. */}
      <progress className="progress checklist-progress" aria-labelledby="setup-title" max={list.items.length} value={list.loaded ? done : undefined} />
      <ul>
        {list.items.map((item) => (
          <li key={item.id} data-done={item.done ? "" : undefined}>
            <span className="checklist-state" aria-label={item.done ? "Done" : "To do"} role="img">
              {item.done ? "✓ " : null}
            </span>
            {item.done ? <span className="checklist-label">{item.label}</span> : <AppLink className="button" to={item.to}>{item.label}</AppLink>}
          </li>
        ))}
      </ul>
    </section>
  );
}

function modelsText(state) {
  const summary = modelsSummary(state.data);
  if (state.status === "error") return "Couldn't read the models' state.";
  if (summary === "ready") return "Ready";
  if (summary === "downloading") {
    const list = state.data.models.filter((m) => m && (m.id === "embedder" || m.id === "reranker"));
    const size = list.reduce((a, m) => a + (Number(m.sizeBytes) || 0), 0);
    const done = list.reduce((a, m) => a + Math.min(Number(m.doneBytes) || 0, Number(m.sizeBytes) || 0), 0);
    return size > 0 ? `Downloading (${Math.round((done / size) * 100)}%)` : "Downloading";
  }
  // Each model named with its own next try, as the banner above says it.
  if (summary === "failed") return downloadFailedText(state.data.models.filter((m) => m && REQUIRED_MODELS.includes(m.id)), { named: true });
  if (summary === "missing") return "Not downloaded yet";
  return "Checking...";
}

function indexText(list) {
  if (list.status === "error") return `Couldn't read the kept folders: ${errorText(list.error) || "Something went wrong."}`;
  if (list.status !== "success" || !Array.isArray(list.data)) return "Checking...";
  const rows = list.data.filter((f) => f && typeof f === "object");
  if (rows.length === 0) return "No folder kept yet";
  // A folder that can't be reached gives no answers until it is back: its passages are not counted.
  const passages = rows.filter((f) => f.unreachable !== true).reduce((a, f) => a + (Number.isFinite(f.chunk_count) ? f.chunk_count : 0), 0);
  // Changed files waiting to be indexed again, and scanned pages waiting to be read, apart.
  const sum = (key) => rows.reduce((a, f) => a + (f[key] && Number.isFinite(f[key].files) ? f[key].files : 0), 0);
  const changed = sum("waiting");
  const reading = sum("reading");
  let text = `${plural(rows.length, "folder", "folders")}, ${plural(passages, "passage", "passages")}`;
  if (changed > 0) text += `; ${plural(changed, "changed file waits", "changed files wait")} to be taken in`;
  if (reading > 0) text += `; ${plural(reading, "file waits", "files wait")} for text recognition`;
  return text;
}

// The kept folders that can't be reached now, said under the count with the way to them.
function UnreachableFolders({ list }) {
  const rows = list.status === "success" && Array.isArray(list.data) ? list.data.filter((f) => f && f.unreachable === true) : [];
  if (!rows.length) return null;
  const silent = rows.filter((f) => f.not_answering === true);
  const missing = rows.filter((f) => f.not_answering !== true);
  const say = (group, one, many) =>
    group.length === 1 ? `${isolatedPath(String(group[0].display_path ?? ""))} ${one}` : `${group.length} folders ${many}`;
  const parts = [];
  if (missing.length) parts.push(say(missing, "can't be found", "can't be found"));
  if (silent.length) parts.push(say(silent, "is on a drive that isn't answering", "are on drives that aren't answering"));
  return (
    <span className="home-folders-out">
      {/* In Knowledge's words for the same folders. */}
      {`${parts.join(", and ")}, so ${rows.length === 1 ? "its passages are" : "their passages are"} left out of answers and searches. `}
      <AppLink to="/knowledge">{rows.length === 1 ? "See it in Knowledge" : "See them in Knowledge"}</AppLink>
    </span>
  );
}

function memoryText(level) {
  if (level === null) return "Normal";
  if (level >= LOW_MEMORY_LEVEL) return "Low: Brisvander is using less memory for now";
  if (level > 0) return "Getting tight";
  return "Normal";
}

function RecentSessions({ desktop }) {
  const account = hasAccount();
  const local = useQuery({ queryKey: ["recent", "here"], queryFn: () => privateSessionsFirstPage(), enabled: desktop, retry: false });
  const remote = useQuery({ queryKey: ["recent", "account"], queryFn: () => accountGetOffered("/sessions", { limit: String(RECENT_SHOWN) }), enabled: account });
  const here = local.data ? local.data.sessions.slice(0, RECENT_SHOWN) : [];
  const theirs = remote.data && Array.isArray(remote.data.sessions) ? remote.data.sessions.filter((s) => s && typeof s.id === "string").slice(0, RECENT_SHOWN) : [];
  return (
    <section aria-labelledby="recent-title">
      <h2 id="recent-title">Recent sessions</h2>
      {desktop ? (
        <>
          <h3>Private sessions on this computer</h3>
          {local.status === "error" ? <ErrorMessage>{`Couldn't read the private sessions: ${errorText(local.error) || "Something went wrong."}`}</ErrorMessage> : null}
          {local.status === "success" && here.length === 0 ? <p>No private session yet.</p> : null}
          {here.length ? <PrivateSessionRows sessions={here} label="Recent private sessions" /> : null}
        </>
      ) : null}
      {account && remote.data !== null ? (
        <>
          <h3>On your account</h3>
          {remote.status === "error" ? <ErrorMessage>{`Couldn't load your account's sessions: ${errorText(remote.error) || "Something went wrong."}`}</ErrorMessage> : null}
          {remote.status === "success" && theirs.length === 0 ? <p>No session on your account yet.</p> : null}
          {theirs.length ? <AccountSessionRows sessions={theirs} label="Recent sessions on your account" /> : null}
        </>
      ) : null}
      <AppLink to="/history">All sessions</AppLink>
    </section>
  );
}

export function HomePage() {
  const shell = useShell();
  const desktop = shell.desktop;
  // Read again while shown, as Knowledge does: a folder moved, deleted or on
  // a drive taken out meanwhile is told by no event.
  const folderList = useQuery({ queryKey: ["folders"], queryFn: () => folders.list(), enabled: desktop, retry: false, refetchInterval: FOLDERS_EVERY_MS });
  const list = checklist({
    desktop,
    connected: shell.connected,
    folders: folderList,
    models: shell.status.modelState,
    soundCheck: soundCheckDone(),
  });
  const keeping = shell.keeping && !shell.keeping.result && !shell.keeping.error ? shell.keeping : null;
  return (
    <div className="home-page">
      <h1>Home</h1>
      <Checklist list={list} />
      <section aria-labelledby="start-title">
        <h2 id="start-title">Start</h2>
        <p className="button-row">
          <AppLink to="/live" className="button primary">
            Start a live session
          </AppLink>
          <AppLink to="/practice" className="button">
            Practise
          </AppLink>
        </p>
      </section>
      {desktop ? (
        <section aria-labelledby="status-title">
          <h2 id="status-title">This computer</h2>
          <dl>
            <dt>On-device models</dt>
            <dd>{modelsText(shell.status.modelState)}</dd>
            <dt>Kept folders</dt>
            <dd>
              {indexText(folderList)}
              {keeping
                ? keeping.waiting
                  ? `; ${isolatedPath(keeping.displayPath)} waits for the search model`
                  : `; indexing ${isolatedPath(keeping.displayPath)}${keeping.progress ? ` (${keeping.progress.percent}%)` : ""}`
                : ""}
              <UnreachableFolders list={folderList} />
            </dd>
            <dt>Memory</dt>
            <dd>{memoryText(shell.status.memoryLevel)}</dd>
          </dl>
        </section>
      ) : null}
      <RecentSessions desktop={desktop} />
    </div>
  );
}
