// Where new items are refused because the workspace holds items sealed with
// a key the keyring no longer holds: the way out that restoring the keyring
// is not. It lists what would go and asks first; `onRemoved` runs once it
// went (or once nothing was left to remove).
import { useState } from "react";
import { sealedElsewhere, sealedElsewhereLines } from "../lib/bindings/sealedElsewhere.js";
import { ConfirmDialog } from "./knowledge/ConfirmDialog.jsx";
import { ErrorMessage } from "./ErrorMessage.jsx";

export const REMOVE_WHAT_CANT_BE_OPENED = "Remove what can't be opened";

export function RemoveWhatCantBeOpened({ workspaceId, onRemoved = () => {} }) {
  // The lines of what would go, while the user is asked.
  const [asking, setAsking] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [removed, setRemoved] = useState(false);
  const unblocked = () => {
    setRemoved(true);
    onRemoved();
  };
  const ask = async () => {
    setError(null);
    setBusy(true);
    const count = await sealedElsewhere.count(workspaceId);
    setBusy(false);
    if (!count) return setError("Couldn't find what can't be opened. Try again.");
    const lines = sealedElsewhereLines(count);
    // Nothing of the old key left (gone meanwhile, or none ever kept here):
    // the removal takes the keyring's key as the workspace's, asking nothing.
    if (lines.length === 0) return remove();
    setAsking(lines);
  };
  async function remove() {
    setBusy(true);
    const ok = await sealedElsewhere.remove(workspaceId);
    setBusy(false);
    setAsking(null);
    if (ok) unblocked();
    else setError("Couldn't remove what can't be opened. Try again.");
  }
  // Where it stays once done (a summary), it says so.
  if (removed)
    return (
      <p role="status" className="remove-cant-be-opened">
        Removed. New notes and conversations are kept on this computer again.
      </p>
    );
  return (
    <div className="remove-cant-be-opened">
      <button type="button" className="destructive" onClick={ask} disabled={busy || !workspaceId}>
        {REMOVE_WHAT_CANT_BE_OPENED}
      </button>
      {error ? <ErrorMessage>{error}</ErrorMessage> : null}
      {asking ? (
        <ConfirmDialog title="Remove what can't be opened?" confirmLabel="Remove" busy={busy} onConfirm={remove} onCancel={() => setAsking(null)}>
          <p>This computer's keyring no longer holds the key that opens these, or they are damaged:</p>
          <ul>
            {asking.map((line) => (
              <li key={line}>{line}</li>
            ))}
          </ul>
          <p>Removing them can't be undone: restoring the keyring won't bring them back.</p>
        </ConfirmDialog>
      ) : null}
    </div>
  );
}
