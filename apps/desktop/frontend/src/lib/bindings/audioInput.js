// The live shortcuts and the microphone's names.
import { invoke } from "../bridge.js";
import { limitDismissed, SHORTCUTS_LIMIT, shortcutsUnavailableText } from "./desktopLimits.js";

export const SHORTCUTS_KEY = "brisvander.liveShortcuts";
export const SHORTCUT_ACTIONS = ["screenshot", "answer", "click_through"];
export const DEFAULT_SHORTCUTS = { screenshot: "Ctrl+Alt+S", answer: "Ctrl+Alt+A", click_through: "Ctrl+Alt+T" };
const MODIFIERS = ["Ctrl", "Alt", "Shift", "Super"];
const SYSTEM_COMBINATIONS = new Set([
  "Shift+Super+S", "Ctrl+Shift+S", "Shift+Super+3", "Shift+Super+4", "Shift+Super+5", "Ctrl+Alt+Delete", "Ctrl+Shift+Escape",
]);
const KEY = /^(?:[A-Z]|[0-9]|F(?:[1-9]|1[0-2]))$/;

// Why a binding can't be used, or null when it can. `others`: the keys of
// the other actions.
export function shortcutProblem(keys, others = []) {
  if (typeof keys !== "string") return "not_a_binding";
  const parts = keys.split("+");
  const key = parts.pop();
  let last = -1;
  for (const m of parts) {
    const at = MODIFIERS.indexOf(m);
    if (at <= last) return "not_a_binding";
    last = at;
  }
  if (!KEY.test(key || "")) return "not_a_binding";
  if (parts.length < 2) return "too_few_modifiers";
  if (SYSTEM_COMBINATIONS.has(keys)) return "system";
  if (others.includes(keys)) return "taken";
  return null;
}

// The stored bindings, each action falling back to its default when its
// stored keys are missing or can't be used.
export function readShortcuts(storage = globalThis.localStorage) {
  let stored = {};
  try {
    const v = JSON.parse(storage.getItem(SHORTCUTS_KEY));
    if (v && typeof v === "object" && !Array.isArray(v)) stored = v;
  } catch {
    stored = {};
  }
  const out = {};
  for (const action of SHORTCUT_ACTIONS) {
    const keys = stored[action];
    out[action] = shortcutProblem(keys, Object.values(out)) === null ? keys : DEFAULT_SHORTCUTS[action];
  }
  return out;
}

// The bindings to take: an action without keys takes none.
export function shortcutBindings(shortcuts) {
  return SHORTCUT_ACTIONS.filter((action) => typeof shortcuts[action] === "string").map((action) => ({ action, keys: shortcuts[action] }));
}

export const audioInput = {
  // The actions whose keys another application holds.
  async setShortcuts(shortcuts) {
    const taken = await invoke("live_shortcuts_set", { bindings: shortcutBindings(shortcuts) });
    return Array.isArray(taken) ? taken.filter((a) => SHORTCUT_ACTIONS.includes(a)) : [];
  },
  releaseShortcuts: () => invoke("live_shortcuts_release"),
  shortcutAvailable: async (keys) => (await invoke("live_shortcut_available", { keys })) === true,
  raiseMain: () => invoke("live_shortcut_raise_main"),
  micName: () => invoke("capture_session_mic_name"),
  defaultInputName: () => invoke("audio_default_input_name"),
};

// "Ctrl+Alt+S is in use by another app. ..." for the taken actions; where
// the desktop has no global shortcuts at all (`unavailable`, the back end's
// reason) nothing is taken by another app, and the page says why instead,
// unless the user dismissed that once already.
export function takenShortcutsText(taken, shortcuts, unavailable = null) {
  if (!taken.length) return null;
  if (unavailable) return limitDismissed(SHORTCUTS_LIMIT) ? null : shortcutsUnavailableText(unavailable);
  const keys = taken.map((a) => shortcuts[a]);
  return `${keys.join(", ")} ${keys.length === 1 ? "is" : "are"} in use by another app. Change it in Settings, This computer.`;
}

// The live page's notice of that line: its text, and the name of the
// desktop's limit it says (a dismissal is kept by that name), or null.
export function takenShortcutsNotice(taken, shortcuts, unavailable = null) {
  const notice = takenShortcutsText(taken, shortcuts, unavailable);
  return notice ? { notice, noticeLimit: unavailable ? SHORTCUTS_LIMIT : null } : null;
}
