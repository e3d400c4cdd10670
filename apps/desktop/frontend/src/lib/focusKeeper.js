// The keyboard's place is never lost to the page's body. When the control
// that had the focus goes (a form replaced by what it started, a dialog
// closed, a page left from the palette), the focus moves to where the page
// goes on: the entry point the view marks with data-focus-entry, else its
// first heading, in the nearest part of the page that is still there. A
// control turned off while the page works gets the focus back once it is on
// again, unless by then it has gone too.
import { useEffect } from "react";

const FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]';

function lost(doc) {
  const active = doc.activeElement;
  return !active || active === doc.body || active === doc.documentElement;
}

// Drawn on the page; a document laid out by no engine (the tests' DOM) draws everything.
function shown(el) {
  const doc = el.ownerDocument;
  if (doc.body.getClientRects().length === 0) return true;
  return el.getClientRects().length > 0;
}

// Where the page goes on within `scope`.
export function entryIn(scope) {
  const pick = (selector) => [...scope.querySelectorAll(selector)].find(shown) || null;
  return pick("[data-focus-entry]") || pick("h1, h2, h3") || pick(FOCUSABLE);
}

export function focusEntry(el) {
  if (!el) return false;
  if (!el.matches(FOCUSABLE) && !el.hasAttribute("tabindex")) el.setAttribute("tabindex", "-1");
  el.focus();
  return true;
}

// Watches `content` (the page's main part) for as long as it is shown;
// returns the stop.
export function keepFocus(content) {
  const doc = content.ownerDocument;
  // The element that had the focus last, and the parts of the page around it then.
  let last = null;
  let around = [];
  // The control that was turned off while it had the focus.
  let waited = null;
  const onFocusIn = (e) => {
    last = e.target;
    around = [];
    for (let el = last.parentElement; el; el = el.parentElement) around.push(el);
  };
  const mend = () => {
    if (!lost(doc) || !last) return;
    if (last.isConnected) {
      // Off for now: it takes the focus back once it is on again. On and
      // still there, it was left by the user's own click elsewhere.
      if (last.matches(":disabled")) return;
      if (waited === last && shown(last)) {
        waited = null;
        last.focus();
      }
      return;
    }
    const scope = around.find((el) => el.isConnected && content.contains(el)) || content;
    const target = entryIn(scope);
    if (target) focusEntry(target);
  };
  // A control turned off while it has the focus: marked, so that it alone is given it back.
  const onDisabled = (records) => {
    for (const r of records) if (r.type === "attributes" && r.target === last && r.target.matches(":disabled")) waited = last;
    mend();
  };
  const watch = new MutationObserver(onDisabled);
  watch.observe(doc.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled"] });
  doc.addEventListener("focusin", onFocusIn);
  return () => {
    watch.disconnect();
    doc.removeEventListener("focusin", onFocusIn);
  };
}

// An overlay (a dialog, the palette, a menu) gives the focus back to what
// had it when the overlay opened, once it closes, if that is still there.
// skip: a ref whose current is true when the overlay's own action moved on
// elsewhere (the palette's jump to a page), where the page takes the focus.
export function useFocusReturn(skip = null) {
  useEffect(() => {
    const doc = typeof document === "undefined" ? null : document;
    const opener = doc ? doc.activeElement : null;
    return () => {
      if (!doc || (skip && skip.current) || !lost(doc)) return;
      if (opener && opener !== doc.body && opener.isConnected && !opener.matches(":disabled")) opener.focus();
    };
  }, [skip]);
}
