// Inside the shell the web view's menu opens only over an editable field or
// a selection; everywhere else it is suppressed.
const TEXT_INPUTS = ["", "text", "search", "email", "url", "tel", "password", "number"];

export function isEditable(el) {
  if (!el || el.nodeType !== 1) return false;
  if (el.isContentEditable || el.getAttribute("contenteditable") === "true") return true;
  const tag = el.tagName;
  if (tag === "TEXTAREA") return true;
  if (tag === "INPUT") return TEXT_INPUTS.includes((el.getAttribute("type") || "").toLowerCase());
  return false;
}

export function installContextMenuPolicy(doc) {
  doc.addEventListener("contextmenu", (event) => {
    if (isEditable(event.target)) return;
    const sel = doc.getSelection && doc.getSelection();
    if (sel && !sel.isCollapsed && String(sel).trim() !== "" && event.target && sel.containsNode(event.target, true)) return;
    event.preventDefault();
  });
}
