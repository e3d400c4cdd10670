// A question the user answers before something is removed: its confirm
// button is drawn as the destructive action it is, unless `destructive` is
// false (a confirmation that removes nothing).
import { useEffect, useRef } from "react";
import { useEscapeLayer } from "../shell/SignedInShell.jsx";

export function ConfirmDialog({ title, children, confirmLabel, onConfirm, onCancel, busy = false, destructive = true }) {
  useEscapeLayer(true, onCancel);
  const cancel = useRef(null);
  useEffect(() => {
    if (cancel.current) cancel.current.focus();
  }, []);
  return (
    <div className="dialog-backdrop">
      <div role="alertdialog" aria-modal="true" aria-label={title} className="dialog">
        <h2>{title}</h2>
        {children}
        <div className="dialog-buttons">
          <button ref={cancel} onClick={onCancel} disabled={busy}>
            Cancel
          </button>
          <button className={destructive ? "danger" : "primary"} onClick={onConfirm} disabled={busy} aria-busy={busy ? "true" : undefined}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
