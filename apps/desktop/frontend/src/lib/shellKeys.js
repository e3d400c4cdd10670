// The signed-in shell's keyboard shortcuts. All but the palette key are
// ignored while the focus is in a text field.
export const G_WINDOW_MS = 900;
export const G_TARGETS = { h: "/home", l: "/live", p: "/practice", k: "/knowledge", y: "/history" };

const NOT_TEXT = ["button", "checkbox", "radio", "submit", "reset", "range", "color", "file", "image", "hidden"];

export function isTextField(el) {
  if (!el || el.nodeType !== 1) return false;
  if (el.isContentEditable || el.getAttribute("contenteditable") === "true") return true;
  const tag = el.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag === "INPUT") return !NOT_TEXT.includes((el.getAttribute("type") || "text").toLowerCase());
  return false;
}

export function createShellKeys({ openPalette, toggleSidebar, openSettings, focusAsk, go, closeTop, isMac = false, now = () => Date.now() }) {
  let gAt = null;
  return function onKeyDown(event) {
    const key = event.key;
    const mod = isMac ? event.metaKey : event.ctrlKey;
    if (mod && !event.altKey && (key === "k" || key === "K")) {
      event.preventDefault();
      openPalette();
      return;
    }
    if (event.defaultPrevented || isTextField(event.target)) {
      gAt = null;
      return;
    }
    if (key === "Escape") {
      if (closeTop()) event.preventDefault();
      gAt = null;
      return;
    }
    if (mod && !event.altKey && key === "\\") {
      event.preventDefault();
      toggleSidebar();
      return;
    }
    if (mod && !event.altKey && key === ",") {
      event.preventDefault();
      openSettings();
      return;
    }
    if (event.ctrlKey || event.metaKey || event.altKey) {
      gAt = null;
      return;
    }
    const lower = key.length === 1 ? key.toLowerCase() : key;
    if (gAt !== null && now() - gAt <= G_WINDOW_MS && G_TARGETS[lower]) {
      gAt = null;
      event.preventDefault();
      go(G_TARGETS[lower]);
      return;
    }
    if (key === "/") {
      gAt = null;
      event.preventDefault();
      focusAsk();
      return;
    }
    gAt = lower === "g" ? now() : null;
  };
}
