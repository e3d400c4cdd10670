// The live page's sentences, kept in one place because several modules and
// the consent record's digests use them.
import { CODE_LANGUAGES } from "../liveSettings.js";
import { clockText, dateTimeText } from "../time.js";
import { keyChangedReason } from "../bindings/memoryNotes.js";
import { unreachedBy } from "./outcome.js";

export const SESSION_TYPES = [
  { value: "mock_interview", label: "Mock Interview", description: "Practice only, with a friend, coach or mock interviewer." },
  {
    value: "ai_permitted_session",
    label: "Live Assistance",
    description: "A class, meeting or call whose rules allow AI help, and where everyone taking part has agreed to it.",
  },
  { value: "accessibility_supported", label: "Accessibility Support", description: "Help following, understanding or taking part in a class, meeting or call." },
];

export const ANSWER_SOURCES = [
  { value: "private", label: "Only this computer", description: "Answers only from this computer; nothing goes to Cloud AI unless you ask for it on a card." },
  { value: "local_first_cloud", label: "Your material first", description: "The instant answer from your material, refined by Cloud AI when needed." },
  { value: "always_cloud", label: "Always Cloud AI", description: "Every answer refined by Cloud AI." },
];

export function sessionTypeLabel(value) {
  const t = SESSION_TYPES.find((s) => s.value === value);
  return t ? t.label : "Live session";
}

// The texts the user is shown before a session; the consent record holds their digests.
export const CONSENT_TEXTS = {
  responsibility: "You are responsible for using Brisvander only where the rules of the call allow it.",
  disclosure: [
    "Brisvander listens to your microphone and to this computer's sound while the session runs.",
    "Tell the other participants before you start live capture.",
  ],
  permission: "I confirm that AI help is allowed in this call.",
  practice: "I confirm that this is practice only.",
};

export const TEXT = {
  started: "Live capture started.",
  // The answers' column before its first card, here and in the compact window.
  answersEmpty: "Answers appear here as questions come up.",
  answersEmptyHint: "To ask one yourself, type it beside the transcript, or choose Answer this on a line.",
  stopped: "Live capture stopped.",
  deleteFailed: "Couldn't delete this session. Try again.",
  // The summary had closed when the delete it asked for failed.
  privateDeleteFailed: "Couldn't delete this private session. Delete it in History.",
  // Said on the sign-in page: the summary went with the sign-out.
  accountDeleteFailed: "Couldn't delete your last live session from your account. Sign in and delete it in History.",
  keptDeleteFailed: "Couldn't delete this conversation from this computer. Try again, or delete it in History.",
  keptDeleteFailedSignedOut: "Couldn't delete your last live session's conversation from this computer. Sign in and delete it in History.",
  paused: "Paused: nothing is being transcribed.",
  resumed: "Live capture resumed.",
  notConnected: "Connect this computer before starting a live session.",
  micDenied: ["Microphone access is off for Brisvander.", "Allow it in your system's privacy settings", ", then press Start again."],
  notNotified: "Confirm that you have told the other participants before starting live capture.",
  needPermission: "Confirm that AI help is allowed in this call before starting it.",
  needPractice: "Confirm that this is practice only before starting it.",
  speechStopped: "Speech to text stopped. You can still type a question, or end this session and start a new one.",
  reconnecting: "Reconnecting to cloud speech. Words said now are not captured. It comes back by itself.",
  clarified: "Stopped: a newer question came in.",
  unfinished: "That answer didn't finish. Ask the question again.",
  folderConsent: "Cloud AI could not use your folder on this computer for this answer. Turn it on again in Knowledge.",
  streamFailed: "The answer stream failed.",
  streamInterrupted: "The answer stream was interrupted.",
  unreachable: "Could not reach the server.",
  wrong: "Something went wrong.",
  privateScreenshots: "This is a private session. Screenshot questions need Cloud AI, so they are off.",
  noSession: "No live session is running.",
  captureFailed: "Could not capture the screen.",
  accountSessionsOff: "Your account can't keep live sessions that use Cloud AI. Choose \"Only this computer\" under Answers from to start a private session.",
  vadMissing:
    "The voice-activity model, which hears when someone speaks, isn't on this computer yet. It downloads when you press Start while this computer is online, as the button shows \"Starting...\". Connect to the internet, then press Start again.",
  keptFailed:
    "This conversation couldn't be kept on this computer (the disk may be full). The session carries on; free some space to keep the next one.",
};

export const END_LINES = {
  inactivity: "Ended automatically: no one spoke for 12 minutes.",
  consent: "Ended after 4 hours: the session was not confirmed again. Start a new session to keep going.",
  phone: "Ended from your phone.",
  objection: "Capture stopped because someone objected.",
};

// The summary of a session that ended without its end: Brisvander or its
// window closed while it ran, or (pageStopped) its page stopped and was
// loaded again while Brisvander went on. A private one says how far it is
// kept, up to its last record.
export function unexpectedEndLines(keptUntil, privateSession, now = Date.now(), pageStopped = false) {
  const lines = [pageStopped ? PAGE_STOPPED_LINE : "This session ended unexpectedly: Brisvander or its window closed while it ran."];
  if (!privateSession) return lines;
  const sameDay = new Date(keptUntil).toDateString() === new Date(now).toDateString();
  lines.push(`Its questions and answers until ${sameDay ? clockText(keptUntil) : dateTimeText(keptUntil)} are kept.`);
  return lines;
}

// Said of a session whose page stopped while it ran (its web process ended):
// Brisvander went on and loaded the page again.
export const PAGE_STOPPED_LINE = "This session stopped when Brisvander's page stopped working, and the page was loaded again.";

export const SUMMARY_LINES = {
  nothingToAccount: "Nothing from this call was saved to your account, so there's no debrief or practice for it.",
  privateKeeping: "Private session: keeping it on this computer...",
  privateKept: "Private session: it is kept only on this computer, in History. Nothing was saved to your account.",
  endedOnAccount: "It was ended on your account with what the account had taken of it.",
  // The end didn't reach the account (offline, say): the next start makes it, with the end's own reason.
  endOwed: "Its end reaches your account once it can be reached.",
  // The end didn't reach the account, and this computer couldn't keep it to make later.
  endNotKept: "Its end didn't reach your account, and it couldn't be kept on this computer to make later.",
  endRefused: (why) => `Its end couldn't be made on your account. ${why}`,
  notSavedYet: (why) => `This session didn't reach your account, so there's no debrief or practice for it. ${why}`,
  // A private session whose save in History failed: what did happen, why, and
  // what will. folderGone: the data folder went with its record, so nothing
  // is promised but what putting the folder back allows.
  privateSaveFailed: (why, keptSoFar, endUnrecorded, folderGone = false) =>
    `Private session: it couldn't be saved in History just now: ${why}. ${folderGone ? "Put the data folder back where it was, then Try again: if it was deleted, this session can't be kept." : keptSoFar ? (endUnrecorded ? "It will be in History as far as it was kept, as a session that ended unexpectedly: how it ended couldn't be recorded." : "It will be in History as far as it was kept.") : "Try again to keep it in History."} Nothing was saved to your account.`,
  // Said under the summary's own figures: what is missing is the debrief and the practice.
  notSaved: "This session wasn't saved anywhere, so there's no debrief or practice for it.",
  transcriptOnly: "Only the transcript was kept on your account, for notes, so there's no debrief or practice for it.",
  saveFailed: (why) => `This session couldn't be saved to your account, so there's no debrief or practice for it. ${why}`,
  transcriptLost: (why, part) => `${part ? "Part of the transcript" : "The transcript"} couldn't be kept for notes. ${why}`,
  deleteFailed: "Couldn't delete this session. Try again.",
  keptLost: (why, part) =>
    `${part ? "Only part of this conversation is kept on this computer, up to its last save: the rest couldn't be kept." : "This conversation couldn't be kept on this computer."} ${why}`,
};

// Why the conversation kept on this computer missed its last save; detail:
// what the store said, when it said anything. A refusal that says why in
// the user's words is said as it is.
export function keptFailureText(detail) {
  const why = keyChangedReason(detail);
  if (why) return why;
  return `The disk may be full: free some space before your next session.${detail ? ` (${detail})` : ""}`;
}

// The notices of a keep refused for the keyring's key begin so: the page
// offers the removal of what can't be opened beside them.
const KEPT_REFUSED = "This conversation can't be kept on this computer: ";
const RECORD_REFUSED = "This session can't be kept on this computer as it goes: ";
export const isKeyRefusalNotice = (notice) => typeof notice === "string" && (notice.startsWith(KEPT_REFUSED) || notice.startsWith(RECORD_REFUSED));

// Said on the Live page as soon as the conversation missed a save.
export function keptFailedNotice(detail) {
  const why = keyChangedReason(detail);
  return why ? `${KEPT_REFUSED}${why}` : TEXT.keptFailed;
}

// Why a save on this computer failed, in the user's words. The back end
// starts the texts of a full, read-only or gone data folder with their code;
// the system's own words are read too, as SQLite and the file system give
// them. "disk_full", "read_only", "folder_gone", or null for any other failure.
export function saveFailureKind(detail) {
  const raw = typeof detail === "string" ? detail : "";
  if (/^disk_full:|No space left on device|Disk quota exceeded|database or disk is full/i.test(raw)) return "disk_full";
  if (/^read_only:|Read-only file system|readonly database/i.test(raw)) return "read_only";
  if (/^folder_gone:/.test(raw)) return "folder_gone";
  return null;
}

const SAVE_FAILURES = {
  disk_full: ["the disk is full", "free some space"],
  read_only: ["the data folder is read-only", "make the data folder writable again"],
  folder_gone: ["Brisvander's data folder was deleted or moved while it ran", "put the data folder back where it was"],
};

export function saveFailureText(detail) {
  const kind = saveFailureKind(detail);
  return kind ? SAVE_FAILURES[kind][0] : "this computer couldn't save it";
}

// Said on the Live page when a private session's save failed after its
// summary had closed: why, and what becomes of it.
export function unsavedClosedNotice(detail, keptSoFar) {
  const kind = saveFailureKind(detail);
  const then = kind
    ? `Brisvander tries again while it runs: ${SAVE_FAILURES[kind][1]}.`
    : keptSoFar
      ? "It will be in History as far as it was kept."
      : "Nothing of it is kept on this computer.";
  return `Your last private session couldn't be saved in History: ${saveFailureText(detail)}. ${then}`;
}

// Said on the Live page as soon as a running session's record could not be
// kept for a full, read-only or gone data folder, or for the keyring's key;
// null for another failure.
export function keepFailedNotice(detail) {
  // Refused for the key: said at the start, not found out at the end.
  const refused = keyChangedReason(detail);
  if (refused) return `${RECORD_REFUSED}${refused}`;
  const kind = saveFailureKind(detail);
  if (!kind) return null;
  const [why, what] = SAVE_FAILURES[kind];
  return `This session can't be kept on this computer just now: ${why}. It carries on and is kept as soon as it can be: ${what}.`;
}

// Why the account service didn't take what the end of a session sent, and
// what the user can do about it.
const UNREACHED = {
  network_error: "Brisvander couldn't reach the account service. Check your internet connection before your next session.",
  timeout: "The account service took too long to answer. Check your internet connection before your next session.",
  auth: "The account service didn't accept your sign-in. Sign out and in again before your next session.",
  rate_limited: "The account service was too busy to answer. Wait a few minutes before your next session.",
};

export function accountFailureText(err) {
  return UNREACHED[unreachedBy(err)] || "The account service couldn't take it just now.";
}

// An end the account refused for good: it is not asked again.
export const END_REFUSED = "The account service refused it.";

export const DEBRIEF_LABELS = {
  mock_interview: "Debrief this interview",
  ai_permitted_session: "Debrief this call",
  accessibility_supported: "Debrief this session",
};

export const MEMORY_SCREENS = {
  floor: ["Not enough free memory on this computer", "A session that runs on this computer could stop during your call."],
  advisory: ["This computer is low on free memory", "A session that runs on this computer may be slow or stop. We recommend Cloud AI for this one."],
  disk: ["This computer is low on free disk space", ""],
};

// The inactivity warning: how long it has been quiet, when the back end said.
export function inactivityWarningText(silentSeconds, endsAt) {
  const at = clockText(endsAt);
  if (!Number.isInteger(silentSeconds) || silentSeconds < 0) return `No one has spoken for a while. The session ends at ${at}.`;
  const minutes = Math.floor(silentSeconds / 60);
  const quiet = minutes >= 1 ? `${minutes} ${minutes === 1 ? "minute" : "minutes"}` : `${silentSeconds} ${silentSeconds === 1 ? "second" : "seconds"}`;
  return `No one has spoken for ${quiet}. The session ends at ${at}.`;
}

// A reshaping of a finished card that failed, said beside the answer it kept.
export function reshapeFailedText({ style = null, codeLanguage = null, cloud = false } = {}, reason) {
  const language = codeLanguage && CODE_LANGUAGES.find(([v]) => v === codeLanguage);
  const what = cloud
    ? "ask Cloud AI"
    : language
    ? `show the code in ${language[1]}`
    : style === "brief"
      ? "make it shorter"
      : style === "detailed"
        ? "add more detail"
        : "answer it again";
  // "Could not reach the server." reads on as "could not reach the server."
  const why = reason ? (/^[A-Z][a-z]/.test(reason) ? reason[0].toLowerCase() + reason.slice(1) : reason) : "the answer stopped before it finished.";
  return `Couldn't ${what}: ${why}`;
}
