// A link's page starts loading when the user shows an intent to open it:
// hovering it for 65 ms, focusing or touching it; never when the browser
// asks to save data.
export const HOVER_PRELOAD_MS = 65;

export function savesData() {
  const c = typeof navigator !== "undefined" ? navigator.connection : undefined;
  return !!(c && c.saveData === true);
}

export function preloadHandlers(preload, { timers = globalThis, saveData = savesData } = {}) {
  let timer = null;
  const now = () => {
    if (timer !== null) timers.clearTimeout(timer);
    timer = null;
    if (!saveData()) preload();
  };
  return {
    onMouseEnter() {
      if (timer === null && !saveData()) timer = timers.setTimeout(now, HOVER_PRELOAD_MS);
    },
    onMouseLeave() {
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
    },
    onFocus: now,
    onTouchStart: now,
  };
}
