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
  // A control clicked where the engine gives a button no focus on a click
  // takes it here, before its own handler runs: Tab and Shift+Tab go on from
  // it, not from the start of the page. A click of the keyboard's (detail 0)
  // comes from the control that has the focus already.
  const onClick = (e) => {
    if (e.detail === 0 || !lost(doc) || !(e.target instanceof Element)) return;
    const control = e.target.closest(FOCUSABLE);
    if (control && content.contains(control) && !control.matches(":disabled")) control.focus({ preventScroll: true });
  };
  const watch = new MutationObserver(onDisabled);
  watch.observe(doc.body, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled"] });
  doc.addEventListener("focusin", onFocusIn);
  doc.addEventListener("click", onClick, true);
  return () => {
    watch.disconnect();
    doc.removeEventListener("focusin", onFocusIn);
    doc.removeEventListener("click", onClick, true);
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

// What Tab stops at inside `box`, in the page's order.
export function tabStops(box) {
  return [...box.querySelectorAll(FOCUSABLE)].filter((el) => el.tabIndex >= 0 && !el.closest("[inert]") && shown(el));
}

// The modal overlays open now, the one on top last: only it keeps the
// keyboard. One drawn above all (`above`, the background failure) stays on
// top of those that open after it.
const traps = [];

// A modal overlay takes the focus as it opens (to `initial`, else to the
// overlay itself, whose name is then read) and keeps Tab and Shift+Tab
// inside it, the last stop leading to the first; the focus sent behind it
// (the page's own heading after a jump) comes back to it. With useFocusReturn
// the focus goes back once it closes; the overlay under it, if any, takes
// the focus if it did not go there.
export function useFocusTrap(ref, initial = null, { above = false } = {}) {
  useEffect(() => {
    const box = ref.current;
    if (!box) return undefined;
    const doc = box.ownerDocument;
    const enter = () => {
      const start = (initial && initial.current) || box;
      if (start === box && !box.hasAttribute("tabindex")) box.setAttribute("tabindex", "-1");
      start.focus();
    };
    const trap = { box, above, enter };
    const under = above ? -1 : traps.findIndex((t) => t.above);
    traps.splice(under === -1 ? traps.length : under, 0, trap);
    const top = () => traps[traps.length - 1] === trap;
    if (top() && !box.contains(doc.activeElement)) enter();
    const onKey = (e) => {
      if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey || !top()) return;
      const stops = tabStops(box);
      const at = doc.activeElement;
      const inside = box.contains(at) && at !== box;
      if (stops.length === 0) {
        e.preventDefault();
        return;
      }
      const first = stops[0];
      const last = stops[stops.length - 1];
      if (e.shiftKey && (!inside || at === first)) {
        e.preventDefault();
        last.focus();
      } else if (!e.shiftKey && (!inside || at === last)) {
        e.preventDefault();
        first.focus();
      }
    };
    const onFocusIn = (e) => {
      if (top() && box.isConnected && !box.contains(e.target)) enter();
    };
    doc.addEventListener("keydown", onKey, true);
    doc.addEventListener("focusin", onFocusIn);
    return () => {
      const wasTop = top();
      traps.splice(traps.indexOf(trap), 1);
      doc.removeEventListener("keydown", onKey, true);
      doc.removeEventListener("focusin", onFocusIn);
      const next = traps[traps.length - 1];
      if (wasTop && next && next.box.isConnected && !next.box.contains(doc.activeElement)) next.enter();
    };
  }, [ref, initial, above]);
}
