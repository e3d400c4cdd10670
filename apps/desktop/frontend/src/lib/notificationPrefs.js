// Which events notify the user, kept in this computer's storage. Every event
// notifies until the user turns it off; a broken record reads as all on.
export const NOTIFY_KEY = "brisvander.notifyEvents";

export const NOTIFY_EVENTS = [
  ["folders", "A kept folder is ready to search, or couldn't be kept"],
  ["models", "The on-device models finish downloading, or the download fails"],
  ["updates", "An update of Brisvander is ready to install"],
  ["sessions", "A live session ends by itself (no one spoke, or its consent ran out)"],
];

export function readNotifyPrefs() {
  let stored = {};
  try {
    const v = JSON.parse(localStorage.getItem(NOTIFY_KEY));
    if (v && typeof v === "object" && !Array.isArray(v)) stored = v;
  } catch {
    stored = {};
  }
  return Object.fromEntries(NOTIFY_EVENTS.map(([id]) => [id, stored[id] !== false]));
}

export function setNotifyPref(event, on) {
  if (!NOTIFY_EVENTS.some(([id]) => id === event)) throw new Error(`Unknown event ${event}.`);
  const next = { ...readNotifyPrefs(), [event]: on === true };
  localStorage.setItem(NOTIFY_KEY, JSON.stringify(next));
  return next;
}

export function notificationWanted(event) {
  return readNotifyPrefs()[event] !== false;
}
