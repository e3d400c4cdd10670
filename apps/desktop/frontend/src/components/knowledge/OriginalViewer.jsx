// Shows a passage's original: the kept file's text when it is text; offers
// to save a copy, and to open it in another program where the desktop can.
import { useEffect, useRef, useState } from "react";
import { errorText } from "../../lib/bridge.js";
import { keptFiles, originals } from "../../lib/bindings/originals.js";
import { folders } from "../../lib/bindings/signedIn.js";
import { savedText, visibleName } from "../../lib/names.js";
import { useQuery } from "@tanstack/react-query";
import { useEscapeLayer } from "../shell/SignedInShell.jsx";
import { useFocusReturn, useFocusTrap } from "../../lib/focusKeeper.js";
import { ErrorMessage } from "../ErrorMessage.jsx";
import { Name } from "../Name.jsx";

export const SHOWN_TEXT_MAX = 200000;

// Documents whose bytes may all be plain ASCII (a PDF written without binary
// streams, an RTF file, a zipped document's names) yet read as their source
// code, not as what they say: they open in another program.
const DOCUMENT_SIGNATURES = ["%PDF-", "PK\x03\x04", "{\\rtf"].map((s) => Array.from(s, (c) => c.charCodeAt(0)));

function isDocument(bytes) {
  let start = 0;
  // Readers take a signature after leading white space.
  while (start < bytes.length && start < 1024 && (bytes[start] === 0x20 || bytes[start] === 0x0a || bytes[start] === 0x0d || bytes[start] === 0x09)) start++;
  return DOCUMENT_SIGNATURES.some((sig) => sig.every((b, i) => bytes[start + i] === b));
}

// The text of a file's bytes, or null when they are not UTF-8 text or are a
// document that another program shows.
export function textOf(bytes) {
  if (bytes.includes(0) || isDocument(bytes)) return null;
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

function fileName(relativePath) {
  const parts = String(relativePath).split("/");
  return parts[parts.length - 1] || "file";
}

// The back end says a folder is no longer kept also when it is kept but its
// root can't be found; a folder the list still holds is missing instead.
export const FOLDER_GONE = "this folder is no longer kept on this computer";
export const FOLDER_MISSING =
  "its folder isn't where it was: it was moved or deleted, or it is on a drive that isn't connected. Put it back, or connect the drive, and try again.";

export function openFailureText(text, passage, keptFolders) {
  const kept = Array.isArray(keptFolders) && keptFolders.some((f) => f && f.source_id === passage.source_id);
  return text === FOLDER_GONE && kept ? FOLDER_MISSING : text;
}

export function OriginalViewer({ passage, workspaceId, onClose }) {
  useEscapeLayer(true, onClose);
  useFocusReturn();
  const box = useRef(null);
  useFocusTrap(box);
  const [state, setState] = useState({ step: "loading" });
  const [action, setAction] = useState(null);
  const synced = passage.origin === "synced_bundle";
  const kept = useQuery({ queryKey: ["folders"], queryFn: () => folders.list(), enabled: !synced, retry: false });
  const name = fileName(passage.relative_path);
  const opens = useQuery({ queryKey: ["opensInApp", name], queryFn: () => originals.opensInApp(name), retry: false });
  const opensElsewhere = opens.data === true;
  useEffect(() => {
    let live = true;
    const load = synced ? originals.get(workspaceId, passage.relative_path) : keptFiles.read(passage.source_id, passage.relative_path);
    load.then(
      (bytes) => live && setState({ step: "ready", bytes, text: bytes.length ? textOf(bytes) : null }),
      (e) => live && setState({ step: "error", text: errorText(e) || "Something went wrong." }),
    );
    return () => {
      live = false;
    };
  }, [passage, synced, workspaceId]);

  // What came of the last hand-over: a failure, or where a copy was saved.
  const hand = async (how) => {
    setAction(null);
    try {
      if (how === "open") await originals.openInApp(state.bytes, name);
      else setAction({ done: true, text: savedText(await originals.saveCopy(state.bytes, name), "The copy was not saved.") });
    } catch (e) {
      setAction({ done: false, text: `${how === "open" ? "Couldn't open the file" : "Couldn't save a copy"}: ${errorText(e) || "Something went wrong."}` });
    }
  };

  return (
    <div className="dialog-backdrop">
      <div ref={box} role="dialog" aria-modal="true" aria-label={visibleName(passage.relative_path)} className="dialog original-viewer">
        <h2>
          <Name value={passage.relative_path} />
        </h2>
        {state.step === "loading" ? <p role="status">Opening...</p> : null}
        {state.step === "error" ? <ErrorMessage>{`Couldn't open the file: ${openFailureText(state.text, passage, kept.data)}`}</ErrorMessage> : null}
        {state.step === "ready" && state.bytes.length === 0 ? (
          <p>{synced ? "No copy of the original is kept on this computer." : "The file is empty."}</p>
        ) : null}
        {state.step === "ready" && state.text !== null && state.bytes.length > 0 ? (
          <pre className="original-text">
            {state.text.length > SHOWN_TEXT_MAX ? `${state.text.slice(0, SHOWN_TEXT_MAX)}\n...` : state.text}
          </pre>
        ) : null}
        {state.step === "ready" && state.text === null && state.bytes.length > 0 ? (
          <p>{opensElsewhere ? "This file opens in another program." : "This file isn't shown here. Save a copy to open it."}</p>
        ) : null}
        {action && action.done ? <p role="status">{action.text}</p> : null}
        {action && !action.done ? <ErrorMessage>{action.text}</ErrorMessage> : null}
        <div className="dialog-buttons">
          {state.step === "ready" && state.bytes.length > 0 ? (
            <>
              {opensElsewhere ? <button onClick={() => hand("open")}>Open in another app</button> : null}
              <button onClick={() => hand("save")}>Save a copy</button>
            </>
          ) : null}
          <button onClick={onClose}>Close</button>
        </div>
      </div>
    </div>
  );
}
