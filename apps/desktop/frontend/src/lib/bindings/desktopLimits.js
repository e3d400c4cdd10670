// What this desktop cannot do for a live session, as the back end says
// (desktop_limits), and how the pages say it. Each limit is the back end's
// reason, or null where the desktop can.
import { invoke, isDesktop } from "../bridge.js";

export const WAYLAND_SHORTCUTS_REASON = "global shortcuts are not available on Wayland";
export const WAYLAND_KEEP_ON_TOP_REASON = "windows cannot be kept on top of others on Wayland";

const NONE = Object.freeze({ shortcuts: null, keepOnTop: null });

function reason(v) {
  return typeof v === "string" && v.trim() ? v : null;
}

// Outside the desktop app, or when the back end cannot say, nothing is known to be missing.
export async function desktopLimits() {
  if (!isDesktop()) return NONE;
  try {
    const l = await invoke("desktop_limits");
    if (!l || typeof l !== "object") return NONE;
    return { shortcuts: reason(l.shortcuts), keepOnTop: reason(l.keepOnTop) };
  } catch {
    return NONE;
  }
}

// A desktop's limit is said once where the user meets it: a banner about
// it that the user dismissed stays dismissed at the next session, kept with
// the settings, by the limit's name, the name the back end gives it: the
// notice that says it carries that name, whatever its words.
export const SHORTCUTS_LIMIT = "shortcuts";
export const DISMISSED_LIMITS_KEY = "brisvander.dismissedDesktopLimits";

function dismissedLimits(storage) {
  try {
    const list = JSON.parse(storage.getItem(DISMISSED_LIMITS_KEY) ?? "[]");
    return Array.isArray(list) ? list.filter((l) => typeof l === "string") : [];
  } catch {
    return [];
  }
}

export function limitDismissed(limit, storage = globalThis.localStorage) {
  return dismissedLimits(storage).includes(limit);
}

export function dismissLimit(limit, storage = globalThis.localStorage) {
  const list = dismissedLimits(storage);
  if (list.includes(limit)) return;
  try {
    storage.setItem(DISMISSED_LIMITS_KEY, JSON.stringify([...list, limit]));
  } catch {
    // A full storage leaves the banner to come again.
  }
}

// The live page's line where no key can be bound.
export function shortcutsUnavailableText(why) {
  if (!why) return null;
  if (why === WAYLAND_SHORTCUTS_REASON) return "Global shortcuts are not available on Wayland sessions, so these keys do nothing here.";
  return "Global shortcuts are not available on this desktop, so these keys do nothing here.";
}

// Settings' line where no key can be bound: it lists no keys, so it names none.
export function shortcutsUnavailableSettingsText(why) {
  if (!why) return null;
  if (why === WAYLAND_SHORTCUTS_REASON) return "Global shortcuts are not available on Wayland sessions, so no keys can be set for live sessions here.";
  return "Global shortcuts are not available on this desktop, so no keys can be set for live sessions here.";
}

// The compact window's line where it cannot stay on top (and so cannot let clicks pass through).
export function keepOnTopUnavailableText(why) {
  if (!why) return null;
  if (why === WAYLAND_KEEP_ON_TOP_REASON)
    return "Keep on top and letting clicks pass through are not available on Wayland sessions: Wayland lets no app keep its window above the others.";
  return "Keep on top and letting clicks pass through are not available on this desktop.";
}
