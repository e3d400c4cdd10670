// What a session's files are for: the purposes with their two slots, the
// slot that describes the user, the slot that is never kept, the limits,
// the purpose last chosen in each context and the summary line of a file.
export const LIMITS = Object.freeze({
  maxFileBytes: 5 * 1024 * 1024,
  maxFileMb: 5,
  pagesRead: 10,
  keptCharacters: 30000,
  keptPerSlot: 3,
  uploadsPerHour: 30,
  keptDays: 90,
  unkeptHours: 12,
  filesPerSession: 2,
  maskedCharacters: 120000,
});

export const ACCEPT = [
  ".pdf", ".docx", ".md", ".markdown", ".txt",
  "application/pdf", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "text/markdown", "text/plain",
].join(",");

export const PURPOSES = {
  job_interview: { label: "Job interview", slots: ["Your CV or resume", "Job description"], short: ["your CV", "the job description"], aboutYou: 1, neverKept: null },
  interviewing: { label: "Interviewing someone", slots: ["Candidate's CV", "Job description"], short: ["the candidate's CV", "the job description"], aboutYou: null, neverKept: 1 },
  meeting: { label: "Meeting", slots: ["Agenda or brief", "Background document"], short: ["the agenda or brief", "the background document"], aboutYou: null, neverKept: null },
  client_call: { label: "Client or sales call", slots: ["Client brief", "Your proposal or notes"], short: ["the client brief", "your proposal or notes"], aboutYou: null, neverKept: null },
  class: { label: "Class, exam or viva", slots: ["Syllabus or topic list", "Your notes"], short: ["the syllabus", "your notes"], aboutYou: null, neverKept: null },
  other: { label: "Other", slots: ["Document 1", "Document 2"], short: ["document 1", "document 2"], aboutYou: null, neverKept: null },
};

export const PURPOSE_IDS = Object.keys(PURPOSES);

export function isPurpose(p) {
  return typeof p === "string" && Object.hasOwn(PURPOSES, p);
}

// An unknown purpose counts as a job interview.
export function purposeOf(p) {
  return PURPOSES[isPurpose(p) ? p : "job_interview"];
}

export const slotLabel = (purpose, slot) => purposeOf(purpose).slots[slot - 1];
export const slotShortName = (purpose, slot) => purposeOf(purpose).short[slot - 1];
export const isNeverKeptSlot = (purpose, slot) => purposeOf(purpose).neverKept === slot;
export const isAboutYouSlot = (purpose, slot) => purposeOf(purpose).aboutYou === slot;

// Contexts whose sessions start with a purpose chosen for them.
const DEFAULT_PURPOSES = { mock_interview: "job_interview", practice: "job_interview" };
export const PURPOSE_MEMORY_KEY = "brisvander.sessionFilesPurpose";

function readMemory(storage) {
  try {
    const v = JSON.parse(storage.getItem(PURPOSE_MEMORY_KEY));
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

// The purpose last chosen in this context, else its default, else null.
export function rememberedPurpose(context, storage = globalThis.localStorage) {
  const stored = storage ? readMemory(storage)[context] : undefined;
  if (isPurpose(stored)) return stored;
  return DEFAULT_PURPOSES[context] ?? null;
}

export function rememberPurpose(context, purpose, storage = globalThis.localStorage) {
  if (!storage) return;
  const memory = readMemory(storage);
  if (isPurpose(purpose)) memory[context] = purpose;
  else delete memory[context];
  try {
    storage.setItem(PURPOSE_MEMORY_KEY, JSON.stringify(memory));
  } catch {
    // Not remembering the choice costs the user one click next time.
  }
}

// "First 10 of 14 pages used, First 30,000 characters used", or "3 pages".
export function summaryLine(file) {
  const parts = [];
  const total = file.pagesTotal;
  const used = file.pagesUsed;
  if (Number.isInteger(total) && Number.isInteger(used) && used < total) parts.push(`First ${used} of ${total} pages used`);
  else if (Number.isInteger(used ?? total)) {
    const n = used ?? total;
    parts.push(`${n} ${n === 1 ? "page" : "pages"}`);
  }
  if (file.truncated) parts.push(`First ${LIMITS.keptCharacters.toLocaleString("en-US")} characters used`);
  return parts.join(", ");
}

export const fileDisplayName = (file) => (file.fileName ? file.fileName : "Pasted text");

// What the files of a purpose allow to prepare: files is a list with slots.
export function preparationFor(purpose, files) {
  const slots = new Set((files || []).map((f) => f.slot));
  if (purpose === "job_interview") return slots.has(1) && slots.has(2) ? "fit_check" : null;
  if (purpose === "interviewing") return slots.has(1) && slots.has(2) ? "candidate_questions" : null;
  return slots.size > 0 ? "likely_questions" : null;
}
