// What the data folder can do, known in one place: whether it is away
// (deleted or moved under the running program, as the program says with
// "data-folder-event"), and the one reason every refusal gives while it is
// away or its drive does not answer.
import { isDesktop, listen } from "./bridge.js";

export const DATA_FOLDER_EVENT = "data-folder-event";

// The folder's path while it is away ("" when the program named none), or null.
let away = null;
const watchers = new Set();

// The program's word on the folder: {gone, folder}. Anything else changes nothing.
export function tellDataFolder(payload) {
  if (!payload || typeof payload.gone !== "boolean") return;
  const next = payload.gone ? (typeof payload.folder === "string" ? payload.folder : "") : null;
  if (next === away) return;
  away = next;
  watchers.forEach((fn) => fn(away));
}

export const dataFolderAway = () => away;

// Heard for the page's whole life once begun, not only while a signed-in
// page shows: the program says the folder is back only once, and a word
// missed meanwhile (signed out, on Help) would keep it away for good.
let hearing = null;
export function hearDataFolder() {
  if (!hearing && isDesktop()) hearing = listen(DATA_FOLDER_EVENT, tellDataFolder).catch(() => () => {});
}

export function watchDataFolder(fn) {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

// The words of the drive's lane when it is full of calls the drive has not
// answered, and the code the stores start their refusal with once the folder went.
const NOT_ANSWERING = "Brisvander's data folder isn't answering";
const FOLDER_GONE = "folder_gone:";

export const DATA_FOLDER_GONE_REFUSAL =
  "Brisvander's data folder was deleted or moved while it ran, so nothing can be kept on this computer now. Put the folder back where it was, then try again.";

// Said where a page waits on the data folder longer than a read takes.
export const DATA_FOLDER_WAITING = "Still waiting for Brisvander's data folder: the drive it is on may be slow or not answering. This shows once the drive answers.";
// How long a read of the data folder may take before the page says it waits for the drive.
export const DATA_FOLDER_WAIT_MS = 3000;

// The folder's reason for a refusal whose own words were `detail`, or null
// where the folder is there and answering: any refusal while it is away is
// the folder's, and one the drive's lane gave says so in its own words.
export function dataFolderRefusal(detail = "") {
  const raw = typeof detail === "string" ? detail : "";
  if (raw.startsWith(NOT_ANSWERING)) return raw;
  if (away !== null || raw.startsWith(FOLDER_GONE)) return DATA_FOLDER_GONE_REFUSAL;
  return null;
}

// Whether a page's sentence is the folder's reason (dataFolderRefusal's).
export const isDataFolderRefusal = (text) => text === DATA_FOLDER_GONE_REFUSAL || (typeof text === "string" && text.startsWith(NOT_ANSWERING));

// For the tests: the folder is back.
export function forgetDataFolderForTests() {
  away = null;
  watchers.clear();
  if (hearing) hearing.then((stop) => stop());
  hearing = null;
}
