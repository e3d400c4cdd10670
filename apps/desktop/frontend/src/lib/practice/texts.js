// What the practice page says about a question, a check and a failure.
import { isSessionFileQuestion } from "./queue.js";
import { isolated } from "../names.js";
import { fromText } from "../passageSource.js";
import { countText } from "../numbers.js";

export const TEXTS = {
  heading: "Practice on this computer",
  intro:
    "Questions from your Private sessions and your notes. Your answer is checked against your notes on this computer: what it covers, not a grade. Nothing leaves this computer.",
  scope: "Questions from",
  everything: "Everything on this computer",
  filesNote:
    "Questions from your files are written here with no Cloud AI, and your answer is checked against the file. Nothing is uploaded, and no progress is kept for these questions.",
  answer: "Your answer",
  check: "Check against my notes",
  checking: "Checking...",
  skip: "Skip",
  next: "Next question",
  finishedTitle: "You've practiced every question here",
  finishedBody: "Start again to go through them once more, or add notes in Knowledge for new questions.",
  startAgain: "Start again",
  toKnowledge: "Go to Knowledge",
  emptyTitle: "Nothing to practice on this computer yet",
  emptyBody: "Keep a folder of notes on this computer, add a file below, or run a Private session: their questions come here.",
  // A folder is kept, yet its notes gave no question: say where questions come from.
  emptyKeptBody:
    'Your kept folders gave no questions: questions come from a note\'s headings (lines that start with "# ") and from sentences that say what something is ("A queue is a ..."). Add headings to your notes, add a file below, or run a Private session.',
  // The search model is not here, so no kept note is indexed yet: say what it waits for.
  emptyWaitingBody: (waiting) =>
    `Questions from your kept notes come once they are indexed, and that needs the on-device models. ${waiting}. A file added below or a Private session gives questions meanwhile.`,
  // The files chosen gave no question: say why, and what helps.
  emptyFromFilesTitle: (labels) => `No questions could be written from ${labels.map((l) => `"${l}"`).join(" or ")}`,
  emptyFromFilesBody:
    'Questions on this computer come from a file\'s headings (lines that start with "# ") and from sentences that say what something is ("A queue is a ..."), and these files have none. Add headings to the text, or keep a folder of notes in Knowledge.',
  readAloud: "Read questions aloud",
  stopReading: "Stop reading",
  readAgain: "Read again",
  reading: "Reading the question aloud...",
  noVoice: "This device has no voice for reading questions aloud.",
  record: "Record answer (mic)",
  stop: "Stop",
  recording: "Recording... speak your answer, then Stop. Only your microphone is recorded.",
  spokenNote: "Spoken answers: English, turned into text on this computer.",
  spokenWhileRecording: " Stop recording to check your answer.",
  loadFailed: "Couldn't read your questions. ",
  checkFailed: "Couldn't check your answer. ",
  answerKept: " Your answer is still here.",
  loadMore: "More questions from your notes",
  loadingMore: "Finding more questions...",
  // n: the new questions the page brought.
  moreAdded: (n) => (n === 0 ? "No new questions came from your notes." : `${countText(n)} more ${n === 1 ? "question comes" : "questions come"} after this one.`),
};

export function percent(fraction) {
  const n = typeof fraction === "number" && Number.isFinite(fraction) ? Math.round(fraction * 100) : 0;
  return Math.min(100, Math.max(0, n));
}

export function originLine(q) {
  if (q.origin === "asked") return "Asked before in a Private session";
  const file = q.relativePath ? isolated(q.relativePath) : null;
  if (isSessionFileQuestion(q)) return "From " + (file || "your session files");
  if (q.origin === "symbol") return "From your code: " + (file || "");
  return "From your notes: " + (file || "your notes");
}

export function weakSpotBadge(q) {
  return q.lastCoverage === null ? null : `Weak spot: ${percent(q.lastCoverage)}% last time`;
}

// A feedback record as the page shows it, or null when it is not one.
export function normaliseFeedback(raw) {
  if (!raw || typeof raw !== "object" || typeof raw.noAnswer !== "boolean") return null;
  const list = (v) => (Array.isArray(v) ? v.filter((s) => typeof s === "string") : null);
  const covered = list(raw.covered ?? []);
  const notMentioned = list(raw.notMentioned ?? []);
  const notInNotes = list(raw.notInNotes ?? []);
  if (!covered || !notMentioned || !notInNotes) return null;
  if (!raw.noAnswer && (typeof raw.coverage !== "number" || !Number.isFinite(raw.coverage))) return null;
  let source = null;
  if (raw.source && typeof raw.source === "object" && typeof raw.source.relativePath === "string") {
    source = {
      relativePath: raw.source.relativePath,
      contextHeader: typeof raw.source.contextHeader === "string" && raw.source.contextHeader ? raw.source.contextHeader : null,
      page: typeof raw.source.page === "number" ? raw.source.page : null,
    };
  }
  return { noAnswer: raw.noAnswer, coverage: raw.coverage ?? 0, covered, notMentioned, notInNotes, source };
}

// The feedback view's lines: a summary, the shown lists and the source line.
export function feedbackView(q, fb) {
  const file = isSessionFileQuestion(q);
  if (fb.noAnswer) {
    return {
      summary: file ? "Your file has no answer to this question." : "Your notes have no answer to this question, so it won't be asked again.",
      lists: [],
      source: null,
    };
  }
  const summary = file
    ? `You covered ${percent(fb.coverage)}% of what ${q.relativePath ? isolated(q.relativePath) : "your file"} says.`
    : `You covered ${percent(fb.coverage)}% of your notes' answer.`;
  const lists = [
    ["Covered", fb.covered],
    ["Not mentioned", fb.notMentioned],
    [file ? "Not found in " + (q.relativePath ? isolated(q.relativePath) : "your file") : "Not found in your notes", fb.notInNotes],
  ]
    .filter(([, items]) => items.length > 0)
    .map(([title, items]) => ({ title, items }));
  const source = fb.source ? fromText(fb.source) : null;
  return { summary, lists, source };
}

const MODEL_FAILED = "the model on this computer could not be loaded. Try again, or restart Brisvander.";
const ABSOLUTE_PATH =
  /(?:\b[A-Za-z]:[\\/][^\s"'`,;:)]*|(?:^|(?<=[\s"'`(=]))\/(?:Users|home|private|var|tmp|opt|Applications|Volumes)(?:\/[^\s"'`,;:)]*)?)/g;

// A failure's reason as the user reads it: no file paths of this computer,
// and a model that failed to load said plainly.
export function failureReason(err) {
  const text = typeof err === "string" ? err : err && typeof err.message === "string" ? err.message : "";
  if (/embedding model/i.test(text) && /load/i.test(text)) return MODEL_FAILED;
  return text.replace(ABSOLUTE_PATH, "a file on this computer");
}
