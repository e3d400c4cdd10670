// A question the user answers before something is removed: its confirm
// button is drawn as the destructive action it is, unless `destructive` is
// false (a confirmation that removes nothing).
import { useRef } from "react";
import { useEscapeLayer } from "../shell/SignedInShell.jsx";
import { useFocusReturn, useFocusTrap } from "../../lib/focusKeeper.js";

// title: the dialog's name, as text; heading: what it shows as its heading
// when that holds more than text (a file's isolated name), else the title.
export function ConfirmDialog({ title, heading = null, children, confirmLabel, onConfirm, onCancel, busy = false, destructive = true }) {
  useEscapeLayer(true, onCancel);
  useFocusReturn();
  const box = useRef(null);
  const cancel = useRef(null);
  useFocusTrap(box, cancel);
  return (
    <div className="dialog-backdrop">
      <div ref={box} role="alertdialog" aria-modal="true" aria-label={title} className="dialog">
        <h2>{heading ?? title}</h2>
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
