// A legal text read in a dialog, without leaving the form.
import { useEffect, useRef } from "react";
import { LEGAL } from "./content/legal.js";
import { Sections } from "./Prose.jsx";

export function LegalDocumentDialog({ slug, onClose }) {
  const ref = useRef(null);
  const doc = LEGAL.find((d) => d.slug === slug);
  useEffect(() => {
    const dialog = ref.current;
    if (dialog && !dialog.open && dialog.showModal) dialog.showModal();
  }, []);
  if (!doc) return null;
  return (
    <dialog ref={ref} className="site-dialog" aria-label={doc.title} onClose={onClose} onCancel={onClose}>
      <h2>{doc.title}</h2>
      <Sections sections={doc.sections} />
      <button type="button" onClick={onClose}>Close</button>
    </dialog>
  );
}
