// The home page's set-up checklist, worked out from what the back end and
// the stored records say.
import { modelsSummary } from "./bindings/models.js";

// Set to "1" once a sound check on this computer heard both sources.
export const SOUND_CHECK_KEY = "brisvander.soundCheckPassed";

export function soundCheckDone(storage = localStorage) {
  try {
    return storage.getItem(SOUND_CHECK_KEY) === "1";
  } catch {
    return false;
  }
}

export function markSoundCheckDone(storage = localStorage) {
  try {
    storage.setItem(SOUND_CHECK_KEY, "1");
  } catch {
    // Storage refused: Home asks for the check again, nothing else.
  }
}

// Where the sound check is: on Live, its own part of the page.
export const SOUND_CHECK_AT = "/live#sound-check";

// loaded: false until the folder list and the model state have answered
// (or failed); a failed read counts as not done.
export function checklist({ desktop, connected, folders, models, soundCheck }) {
  const settled = (q) => q.status === "success" || q.status === "error";
  if (!desktop) {
    return {
      loaded: true,
      items: [{ id: "desktop", label: "Get the desktop app to keep folders and run live sessions", done: false, to: "/help" }],
    };
  }
  const keptFolders = folders.status === "success" && Array.isArray(folders.data) && folders.data.length > 0;
  return {
    // Models still being checked at start are neither done nor missing yet.
    loaded: settled(folders) && settled(models) && modelsSummary(models.data) !== "checking",
    items: [
      { id: "connect", label: "Connect this computer", done: connected, to: "/settings/devices" },
      { id: "folder", label: "Keep a folder", done: keptFolders, to: "/knowledge" },
      { id: "models", label: "Download the on-device models", done: modelsSummary(models.data) === "ready", to: "/settings/computer#models-title" },
      { id: "sound", label: "Run a sound check", done: soundCheck, to: SOUND_CHECK_AT },
    ],
  };
}
