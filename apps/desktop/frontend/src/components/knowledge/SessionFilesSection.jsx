// Knowledge's "Session files": the documents kept for sessions, in this
// computer's store (private sessions and practice here) and the account
// service's (other sessions): what each holds, its text, removing one or
// all, and adding new ones through the session files picker.
import { useCallback, useEffect, useMemo, useState } from "react";
import { accountGetOffered, hasAccount } from "../../lib/accountApi.js";
import { errorText } from "../../lib/bridge.js";
import { useQuery } from "@tanstack/react-query";
import { createAccountSessionFileStore } from "../../lib/sessionFiles/accountStore.js";
import { createLocalSessionFileStore } from "../../lib/sessionFiles/localStore.js";
import { fileDisplayName, purposeOf, slotLabel, summaryLine } from "../../lib/sessionFiles/purposes.js";
import { readSession } from "../../lib/session.js";
import { SessionFilesPicker } from "../sessionFiles/SessionFilesPicker.jsx";
import { useShell } from "../shell/SignedInShell.jsx";
import { ConfirmDialog } from "./ConfirmDialog.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";

export const SESSION_FILES_TEXTS = {
  intro: "Up to two documents for a session, such as your CV and a job description. Answers and practice questions then fit you and the occasion.",
  here: "On this computer",
  hereExplain: "Used for private sessions and for practice on this computer. They never leave this computer.",
  account: "In your account",
  accountExplain: "Used for the other live sessions.",
  none: "No session files are kept here.",
  browser: "Session files for private sessions and practice are kept in the Brisvander desktop app.",
  kept: "Kept for next time",
  notKept: "Deleted 12 hours after its last use",
};

function FileRow({ file, store, onChanged }) {
  const [text, setText] = useState(null);
  const [error, setError] = useState(null);
  const where = `${purposeOf(file.purpose).label}: ${slotLabel(file.purpose, file.slot)}`;
  const summary = summaryLine(file);
  return (
    <li>
      <strong>{fileDisplayName(file)}</strong> <span>{where}</span>
      {summary ? <span>{` (${summary})`}</span> : null} <span>{file.keep ? SESSION_FILES_TEXTS.kept : SESSION_FILES_TEXTS.notKept}</span>{" "}
      <button
        type="button"
        onClick={async () => {
          if (text !== null) return setText(null);
          const r = await store.text(file.id);
          if (r.ok) setText(r.value);
          else setError(r.error.message);
        }}
      >
        {text === null ? "View text" : "Hide text"}
      </button>{" "}
      <button
        type="button"
        onClick={async () => {
          setError(null);
          const r = await store.remove(file.id);
          if (r.ok) onChanged();
          else setError(`Couldn't delete it: ${r.error.message}`);
        }}
      >
        Delete
      </button>
      {text !== null ? <pre className="session-file-text">{text}</pre> : null}
      {error ? <ErrorMessage>{error}</ErrorMessage> : null}
    </li>
  );
}

function StoreFiles({ title, explain, store, id }) {
  const [list, setList] = useState({ files: [], error: null, loaded: false });
  const [version, setVersion] = useState(0);
  const [confirming, setConfirming] = useState(false);
  const [removeError, setRemoveError] = useState(null);
  const refresh = useCallback(() => setVersion((v) => v + 1), []);
  useEffect(() => {
    let live = true;
    store.list().then((r) => {
      if (!live) return;
      setList(r.ok ? { files: r.value.files, error: null, loaded: true } : { files: [], error: r.error.message, loaded: true });
    });
    return () => {
      live = false;
    };
  }, [store, version]);
  // A file the picker adds shows in the list at once.
  const onPicked = useCallback(() => refresh(), [refresh]);
  return (
    <div role="group" aria-labelledby={`${id}-title`} className="session-files-store">
      <h3 id={`${id}-title`}>{title}</h3>
      <p>{explain}</p>
      {list.error ? <ErrorMessage>{`Couldn't list the session files: ${list.error}`}</ErrorMessage> : null}
      {list.loaded && !list.error && list.files.length === 0 ? <p>{SESSION_FILES_TEXTS.none}</p> : null}
      {list.files.length ? (
        <>
          <ul aria-label={`Session files ${title.toLowerCase()}`}>
            {list.files.map((f) => (
              <FileRow key={f.id} file={f} store={store} onChanged={refresh} />
            ))}
          </ul>
          <button type="button" onClick={() => setConfirming(true)}>
            Delete all
          </button>
        </>
      ) : null}
      <SessionFilesPicker store={store} context="knowledge" onChange={onPicked} />
      {confirming ? (
        <ConfirmDialog
          title={`Delete every session file ${title.toLowerCase()}?`}
          confirmLabel="Delete all"
          onCancel={() => {
            setConfirming(false);
            setRemoveError(null);
          }}
          onConfirm={async () => {
            const r = await store.removeAll();
            if (!r.ok) return setRemoveError(r.error.message);
            setConfirming(false);
            refresh();
          }}
        >
          <p>Kept files and the choices to keep them go. Your sessions stay.</p>
          {removeError ? <ErrorMessage>{`Couldn't delete them: ${removeError}`}</ErrorMessage> : null}
        </ConfirmDialog>
      ) : null}
    </div>
  );
}

export function SessionFilesSection() {
  const shell = useShell();
  const workspaceId = shell.workspaceId;
  const local = useMemo(() => (shell.desktop && workspaceId ? createLocalSessionFileStore({ workspaceId }) : null), [shell.desktop, workspaceId]);
  const account = hasAccount() && Boolean(workspaceId);
  // The account on this computer keeps no session files of its own: then
  // only this computer's store is shown.
  const offered = useQuery({ queryKey: ["session-files", "offered"], queryFn: () => accountGetOffered("/session-files"), enabled: account, retry: false });
  const accountStore = useMemo(
    () => (account && offered.data ? createAccountSessionFileStore({ workspaceId, session: readSession }) : null),
    [account, offered.data, workspaceId],
  );
  return (
    <section aria-labelledby="session-files-title">
      <h2 id="session-files-title">Session files</h2>
      <p>{SESSION_FILES_TEXTS.intro}</p>
      {local ? <StoreFiles id="session-files-here" title={SESSION_FILES_TEXTS.here} explain={SESSION_FILES_TEXTS.hereExplain} store={local} /> : null}
      {!shell.desktop ? <p>{SESSION_FILES_TEXTS.browser}</p> : null}
      {offered.status === "error" ? <ErrorMessage>{`Couldn't reach your account's session files: ${errorText(offered.error) || "Something went wrong."}`}</ErrorMessage> : null}
      {accountStore ? <StoreFiles id="session-files-account" title={SESSION_FILES_TEXTS.account} explain={SESSION_FILES_TEXTS.accountExplain} store={accountStore} /> : null}
    </section>
  );
}
