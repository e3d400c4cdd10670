// The ticks a form asks for before it is sent; each names its document,
// which opens in a dialog.
import { useState } from "react";
import { LegalDocumentDialog } from "./LegalDocumentDialog.jsx";

export function LegalTicks({ ticks, value, onChange }) {
  const [open, setOpen] = useState(null);
  return (
    <fieldset className="site-ticks">
      {ticks.map(({ id, text, doc, docTitle }) => (
        <label key={id}>
          <input type="checkbox" checked={!!value[id]} onChange={(e) => onChange({ ...value, [id]: e.target.checked })} />{" "}
          {text}{" "}
          <button type="button" className="site-link" onClick={() => setOpen(doc)}>{docTitle}</button>
        </label>
      ))}
      {open ? <LegalDocumentDialog slug={open} onClose={() => setOpen(null)} /> : null}
    </fieldset>
  );
}
