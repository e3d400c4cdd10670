// The thin bar at the top of the window while data or a page loads. It shows
// only when some loading lasts 150 ms, leaves 400 ms after the last one ends,
// and a loading mark that is never ended stops counting after 35 s.
export const SHOW_AFTER_MS = 150;
export const HIDE_AFTER_MS = 400;
export const MARK_EXPIRY_MS = 35000;

export function createProgressBar({ doc = document, timers = globalThis } = {}) {
  const active = new Set();
  let el = null;
  let showTimer = null;
  let hideTimer = null;

  const setState = (state) => el && el.setAttribute("data-state", state);

  function show() {
    showTimer = null;
    if (active.size === 0 || el) return;
    el = doc.createElement("div");
    el.className = "app-progress";
    el.setAttribute("role", "progressbar");
    el.setAttribute("aria-label", "Loading");
    setState("start");
    doc.body.appendChild(el);
    // One turn later, so a transition from the start state can run.
    timers.setTimeout(() => active.size > 0 && setState("waiting"), 0);
  }

  function remove() {
    hideTimer = null;
    if (el) el.remove();
    el = null;
  }

  function settle() {
    if (active.size > 0) return;
    if (showTimer !== null) {
      timers.clearTimeout(showTimer);
      showTimer = null;
    }
    if (el && hideTimer === null) {
      setState("done");
      hideTimer = timers.setTimeout(remove, HIDE_AFTER_MS);
    }
  }

  return {
    // Starts one loading mark; the returned function ends it (once).
    begin() {
      const mark = {};
      active.add(mark);
      if (hideTimer !== null) {
        timers.clearTimeout(hideTimer);
        hideTimer = null;
        setState("waiting");
      }
      if (!el && showTimer === null) showTimer = timers.setTimeout(show, SHOW_AFTER_MS);
      const expiry = timers.setTimeout(() => end(), MARK_EXPIRY_MS);
      function end() {
        if (!active.delete(mark)) return;
        timers.clearTimeout(expiry);
        settle();
      }
      return end;
    },
    get element() {
      return el;
    },
    get pending() {
      return active.size;
    },
  };
}

let shared;
export function appProgress() {
  if (!shared) shared = createProgressBar();
  return shared;
}
