// The practice queue: which question comes next, from the four lists the
// page loads, the scope and what was already answered in this visit.

export const NOTE_PAGE_LIMIT = 20;
export const NOTE_QUESTION_TARGET = 30;
export const WEAK_SPOT_BELOW = 0.8;
export const SESSION_FILE_PREFIX = "session-file:";

const str = (v) => (typeof v === "string" ? v : null);
const fraction = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);

// A question record as the page holds it, or null when the record lacks the
// keys the page needs: a bad record is dropped instead of breaking the view.
export function normaliseQuestion(raw) {
  if (!raw || typeof raw !== "object") return null;
  if (typeof raw.id !== "string" || raw.id === "" || typeof raw.text !== "string" || typeof raw.origin !== "string") return null;
  const attempts = typeof raw.attempts === "number" && Number.isFinite(raw.attempts) && raw.attempts > 0 ? Math.floor(raw.attempts) : 0;
  return {
    id: raw.id,
    text: raw.text,
    origin: raw.origin,
    sourceId: str(raw.sourceId),
    relativePath: str(raw.relativePath),
    topic: str(raw.topic),
    attempts,
    lastCoverage: fraction(raw.lastCoverage),
    lastPractisedAtMs: fraction(raw.lastPractisedAtMs),
  };
}

export function normaliseQuestions(list) {
  return Array.isArray(list) ? list.map(normaliseQuestion).filter(Boolean) : [];
}

export const isSessionFileQuestion = (q) => typeof q.sourceId === "string" && q.sourceId.startsWith(SESSION_FILE_PREFIX);

// Session-file questions belong to no folder, so a chosen folder keeps them.
export function allowed(q, scope) {
  return !scope || !q.sourceId || q.sourceId === scope || isSessionFileQuestion(q);
}

// The five steps, in order; `excluded` holds identifiers never to add.
export function buildQueue({ sessionFile = [], weak = [], asked = [], notes = [], scope = "", excluded = new Set() }) {
  const out = [];
  const seen = new Set(excluded);
  const add = (q) => {
    if (seen.has(q.id) || !allowed(q, scope)) return;
    seen.add(q.id);
    out.push(q);
  };
  sessionFile.forEach(add);
  weak.filter((q) => q.lastCoverage !== null && q.lastCoverage < WEAK_SPOT_BELOW).forEach(add);
  asked.filter((q) => q.attempts === 0).forEach(add);
  notes.filter((q) => q.attempts === 0).forEach(add);
  [...asked, ...notes]
    .filter((q) => q.attempts > 0 && (q.lastCoverage !== null || q.origin === "heading"))
    .map((q, i) => ({ q, i }))
    .sort((a, b) => (a.q.lastCoverage ?? 0) - (b.q.lastCoverage ?? 0) || a.i - b.i)
    .forEach(({ q }) => add(q));
  return out;
}

// "question", "loading" (more note pages to come), "finished" or "empty".
export function queueView({ lists, scope, done, noAnswer, hasNext }) {
  const queue = buildQueue({ ...lists, scope, excluded: new Set([...done, ...noAnswer]) });
  if (queue.length > 0) return { kind: "question", queue };
  if (hasNext) return { kind: "loading", queue };
  const again = buildQueue({ ...lists, scope, excluded: new Set(noAnswer) });
  return { kind: again.length > 0 ? "finished" : "empty", queue };
}

// Note pages one after another from `after`, until the end, 30 questions or
// 20 pages.
export async function loadNotePages(fetchPage, { sourceId = null, after = null } = {}) {
  const questions = [];
  let next = after;
  for (let page = 0; page < NOTE_PAGE_LIMIT; page++) {
    const result = await fetchPage({ sourceId, after: next });
    questions.push(...normaliseQuestions(result && result.questions));
    next = result && result.next && typeof result.next === "object" ? result.next : null;
    if (next === null || questions.length >= NOTE_QUESTION_TARGET) break;
  }
  return { questions, next };
}

// A session-file question carries no history of its own.
export function sessionFileQuestions(list) {
  return normaliseQuestions(list).map((q) => ({ ...q, attempts: 0, lastCoverage: null, lastPractisedAtMs: null }));
}

export function textHash(text) {
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return h;
}

// The session-file query's key: a file's slot, label, about-you flag, length
// and text hash, so a change of any refetches without the text in the key.
export function sessionFilesKey(files) {
  return files.map((f) => [f.slot, f.label, f.aboutYou === true, f.text.length, textHash(f.text)]);
}
