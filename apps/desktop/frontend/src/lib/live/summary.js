// The figures and lines of the summary after a session.
import { DEBRIEF_LABELS, END_LINES, SUMMARY_LINES, sessionTypeLabel } from "./texts.js";
import { normaliseQuestion } from "./questionIds.js";
import { durationText } from "../time.js";
import { cardSourceText } from "./cardSources.js";

// Skipped questions that the counts leave out.
const UNCOUNTED = new Set(["source_not_eligible", "duplicate", "rhetorical"]);

// The summary says a session's length as History does.
export { durationText };

// A card cut short (by the end, or a newer question) is no answer, whatever text it had.
export const finishedCard = (c) => c.done && !c.error && !c.stopped;
const answeredCard = (c) => finishedCard(c) && typeof c.text === "string" && c.text.trim() !== "";

// A private session's questions as it keeps them, each once: answered with
// its answer (and the line naming the file it came from, where the card
// names one) when one of its cards finished with one. The same question
// heard again (skipped as a repeat, or asked by hand once more) is that
// question, not a second one without an answer.
export function keptQuestions({ cards, suppressed }) {
  const byQuestion = new Map();
  const entry = (question) => {
    const key = normaliseQuestion(question) || question;
    if (!byQuestion.has(key)) byQuestion.set(key, { question, answer: null, source: null });
    return byQuestion.get(key);
  };
  for (const c of cards) {
    const e = entry(c.question);
    if (e.answer === null && answeredCard(c)) {
      e.answer = c.text;
      e.source = cardSourceText(c);
    }
  }
  for (const q of suppressed) if (!UNCOUNTED.has(q.reason)) entry(q.text);
  return [...byQuestion.values()].map((e) => ({
    kind: e.answer === null ? "skipped" : "answered",
    question: e.question,
    answer: e.answer,
    ...(e.source ? { source: e.source } : {}),
  }));
}

// onAccount: the session has a live session on the account that kept its turns.
export function summaryCounts({ detected, suppressed, cards, privateSession }) {
  const skipped = suppressed.filter((s) => !UNCOUNTED.has(s.reason)).length;
  let answered;
  let unanswered;
  if (privateSession) {
    const kept = keptQuestions({ cards, suppressed });
    answered = kept.filter((q) => q.kind === "answered").length;
    unanswered = kept.length - answered;
  } else {
    const turns = new Set(detected.map((q) => q.id));
    const shown = new Set(cards.filter(answeredCard).map((c) => c.questionId));
    answered = [...turns].filter((id) => shown.has(id)).length;
    unanswered = turns.size - answered + skipped;
  }
  return { questions: answered + unanswered, answered, unanswered };
}

// savedToAccount: the account took the session it was asked to save, else
// saveFailed says why not; keptHere: the conversation was kept on this
// computer; transcriptKept: the account took lines of its transcript for
// notes, and transcriptLost says why it didn't take the rest; keptLost: why
// the last save of the conversation kept here failed (keptHere: an earlier
// one worked, and the copy on disk stops there); keptRefusedForKey: that
// save was refused for the keyring's key, which the summary offers a way out of.
export function buildSummary({
  reason,
  sessionType,
  startedAt,
  endedAt,
  privateSession,
  savedToAccount,
  saveFailed = null,
  keptHere,
  keptLost = null,
  keptRefusedForKey = false,
  transcriptKept = false,
  transcriptLost = null,
  endOwed = false,
  liveSessionId,
  ...lists
}) {
  const lines = [];
  if (reason !== "user" && END_LINES[reason]) lines.push(END_LINES[reason]);
  const seconds = startedAt && endedAt ? (endedAt - startedAt) / 1000 : NaN;
  const counts = summaryCounts({ ...lists, privateSession });
  return {
    title: "Session ended",
    typeLabel: sessionTypeLabel(sessionType),
    sessionType,
    startedAt: privateSession ? null : startedAt,
    endedAt,
    reason,
    reasonLines: lines,
    duration: durationText(seconds),
    durationSeconds: Number.isFinite(seconds) ? Math.round(seconds) : null,
    ...counts,
    // A private session's questions as History keeps them, shown under the figures.
    items: privateSession ? keptQuestions({ cards: lists.cards || [], suppressed: lists.suppressed || [] }) : [],
    privateSession,
    // "keeping", "kept" or "failed" for a private session.
    privateKept: privateSession ? "keeping" : null,
    savedToAccount,
    saveFailed,
    keptHere,
    keptLost,
    keptRefusedForKey,
    transcriptKept,
    transcriptLost,
    // The end didn't reach the account: a later start makes it.
    endOwed,
    // A private session's failed save: why, in the user's words, and whether its record so far stays for the next start.
    privateSaveFailed: null,
    keptSoFar: false,
    endUnrecorded: false,
    folderGone: false,
    liveSessionId,
    offerDelete: reason === "objection",
    deleteTicked: reason === "objection",
    deleteError: null,
  };
}

// The lines under the figures, from the summary's current state.
export function summaryLines(s) {
  const out = [];
  // Ended unexpectedly: its end call was made at this start.
  if (s.accountEnd === "ended") return [SUMMARY_LINES.endedOnAccount];
  if (s.accountEnd === "owed") return [SUMMARY_LINES.endOwed];
  if (typeof s.accountEnd === "string" && s.accountEnd) return [SUMMARY_LINES.endRefused(s.accountEnd)];
  if (s.privateSession) {
    if (s.privateKept === "failed")
      out.push(SUMMARY_LINES.privateSaveFailed(s.privateSaveFailed, s.keptSoFar === true, s.endUnrecorded === true, s.folderGone === true));
    else out.push(s.privateKept === "kept" ? SUMMARY_LINES.privateKept : SUMMARY_LINES.privateKeeping);
    return out;
  }
  // "wasn't saved" only when nothing of the session was kept anywhere.
  if (s.endOwed) out.push(s.saveFailed ? SUMMARY_LINES.notSavedYet(s.saveFailed) : s.transcriptKept ? SUMMARY_LINES.transcriptOnly : s.keptHere ? SUMMARY_LINES.nothingToAccount : SUMMARY_LINES.notSaved);
  else if (s.saveFailed) out.push(SUMMARY_LINES.saveFailed(s.saveFailed));
  else if (!s.savedToAccount) out.push(s.transcriptKept ? SUMMARY_LINES.transcriptOnly : s.keptHere ? SUMMARY_LINES.nothingToAccount : SUMMARY_LINES.notSaved);
  if (s.endOwed) out.push(SUMMARY_LINES.endOwed);
  else if (s.endNotKept) out.push(SUMMARY_LINES.endNotKept);
  if (s.transcriptLost) out.push(SUMMARY_LINES.transcriptLost(s.transcriptLost, s.transcriptKept));
  if (s.keptLost) out.push(SUMMARY_LINES.keptLost(s.keptLost, s.keptHere));
  return out;
}

export function summaryButtons(s) {
  const out = [];
  if (s.savedToAccount && s.liveSessionId) out.push({ label: DEBRIEF_LABELS[s.sessionType] || "Debrief this session", to: `/history/${encodeURIComponent(s.liveSessionId)}` });
  if (s.privateSession && s.privateKept === "kept" && s.questions > 0) out.push({ label: "Practice these questions", to: "/practice?source=local" });
  return out;
}
