// Stepping through an update: check, download, install, with a busy mark
// that views watch. Outside the shell every call fails plainly.
import { errorText, invoke as bridgeInvoke, isDesktop } from "../bridge.js";

export const MANUAL_MARKER = "update-manual:";
const MANUAL_KEY = "brisvander.updateManual";

function call(command, args) {
  if (!isDesktop()) return Promise.reject(new Error("not the desktop app"));
  return bridgeInvoke(command, args);
}

let busy = false;
const watchers = new Set();
function setBusy(value) {
  busy = value;
  for (const w of [...watchers]) w(value);
}

export function isUpdateBusy() {
  return busy;
}

// The watcher hears every change of the mark; the result unwatches.
export function watchUpdateBusy(watcher) {
  watchers.add(watcher);
  return () => watchers.delete(watcher);
}

// The version whose install needs the user's own hands, or null.
export function manualUpdateVersion() {
  try {
    const marker = localStorage.getItem(MANUAL_KEY);
    return marker && marker.startsWith(MANUAL_MARKER) ? marker.slice(MANUAL_MARKER.length) : null;
  } catch {
    return null;
  }
}

function failureOutcome(err) {
  return errorText(err).includes("live_session_running") ? "live_running" : "unavailable";
}

async function install(version) {
  const answer = await call("update_install");
  if (answer && answer.result === "needs_manual") {
    try {
      localStorage.setItem(MANUAL_KEY, MANUAL_MARKER + (version ?? ""));
    } catch {
      // Storage refused: the outcome still says a manual install is needed.
    }
    return "needs_manual";
  }
  return "started";
}

// One run of the update steps: "up_to_date", "unavailable", "needs_manual",
// "started" or "live_running". onProgress hears "checking", "downloading"
// and "installing".
export async function runUpdate(onProgress = () => {}) {
  setBusy(true);
  try {
    onProgress("checking");
    let step = await call("update_check");
    if (step && step.status === "available") {
      onProgress("downloading");
      step = await call("update_download");
    }
    const status = step ? step.status : undefined;
    if (status === "idle") return "up_to_date";
    if (status !== "ready") return "unavailable";
    onProgress("installing");
    return await install(step.version);
  } catch (err) {
    return failureOutcome(err);
  } finally {
    setBusy(false);
  }
}

// Installs an update that is already staged, with the same outcomes; the
// version names the marker of a manual install (asked when not given).
export async function installStagedUpdate(version) {
  try {
    if (version === undefined) {
      const staged = await readyUpdate();
      version = staged && typeof staged.version === "string" ? staged.version : null;
    }
    return await install(version);
  } catch (err) {
    return failureOutcome(err);
  }
}

// The staged update, or null (also on failure).
export function readyUpdate() {
  return call("update_ready").then((u) => u ?? null, () => null);
}

export const updatePrefs = {
  get: () => call("update_prefs_get"),
  set: (autoInstall) => call("update_prefs_set", { autoInstall: autoInstall === true }),
};
