// Times and lengths as the History pages show them.
import { dateTimeText, whenText } from "../../lib/time.js";
import { SESSION_TYPES } from "../../lib/live/texts.js";

// A private session's kind as History names it: the kind chosen at its
// start, or "Private session" for one kept before its kind was kept.
export function privateSessionKind(s) {
  const type = s && SESSION_TYPES.find((t) => t.value === s.sessionType);
  return type ? type.label : "Private session";
}

// "5 minutes ago", "yesterday, 4:58 PM" or the date and time.
export function when(ms) {
  return Number.isFinite(ms) ? whenText(ms) : "";
}

// A session's title: its kind and the date and time it started (or ended,
// when its start is not known), never a bare "just now" that names neither.
export function sessionTitle(kind, startedAtMs, endedAtMs) {
  const ms = Number.isFinite(startedAtMs) ? startedAtMs : endedAtMs;
  return Number.isFinite(ms) ? `${kind}, ${dateTimeText(ms)}` : kind;
}

export { durationText } from "../../lib/time.js";

export { plural } from "../../lib/numbers.js";
