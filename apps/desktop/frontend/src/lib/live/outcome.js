// What became of a live session, as its kept record says it: the one list of
// outcomes, written here and read by the end (keeping.js) and by the next
// start's recovery (recovery.js).
//
//   running     the session runs; a later start finds it ended unexpectedly
//   ending      its end began, for its reason: a later start keeps it as
//               ended so (an ordinary one is ended on the account with that
//               reason); "page_gone": its page stopped while it ran
//   ended       it ended and all of it is done: no record is left
//   saveFailed  a private session ended and its save in History failed: its
//               record so far is put in History at the next start, as one that
//               ended as the user ended it
//   endOwed     an ordinary session ended and its end did not reach the
//               account: the next start makes it, with the end's own reason
import { isRecord } from "./values.js";

// What a record may say: "ended" is never kept, its record goes.
export const RECORDED_OUTCOMES = ["running", "ending", "saveFailed", "endOwed"];

// The reason of an end its page did not make: it stopped while the session ran.
export const PAGE_GONE = "page_gone";

// Whether a recovered record's session stopped with its page.
export function pageStopped(u) {
  return recordOutcome(u) === "ending" && u.endReason === PAGE_GONE;
}

// An end's reason as a record keeps it: a short word, "user" where none.
export function endReasonOf(v) {
  return typeof v === "string" && /^[a-z_]{1,32}$/.test(v) ? v : "user";
}

// A recovered record's outcome; one written before records had one runs.
export function recordOutcome(u) {
  return isRecord(u) && RECORDED_OUTCOMES.includes(u.outcome) ? u.outcome : "running";
}

// Whether the account's end is still owed after the end call failed with
// `err`: it could not be reached, timed out, was busy or failing, or did not
// take the sign-in (the next start signs in afresh). An answer that refused
// the call itself (the session unknown, already ended) is not asked again.
export function endStillOwed(err) {
  if (unreachedBy(err)) return true;
  const status = err && Number.isInteger(err.status) ? err.status : 0;
  return status === 0 || status >= 500;
}

// Why the account was not reached, as its error's code says: "network_error",
// "timeout", "rate_limited", "auth" (it did not take the sign-in), or null.
// The one list of those codes: what is owed and what the page says of it.
export function unreachedBy(err) {
  const code = err && typeof err.code === "string" ? err.code : "";
  if (code === "network_error" || code === "timeout" || code === "rate_limited") return code;
  return code.startsWith("auth.") ? "auth" : null;
}
