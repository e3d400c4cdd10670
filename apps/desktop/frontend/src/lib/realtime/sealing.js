// Sealing of a private session's relay traffic: AES-256-GCM under a key made
// for the session that reaches the phone only in the fragment of the link
// the page shows as a QR code. The relay sees padded ciphertext; the label
// and the relay session's id bind each seal to its kind and its session.

// The fixed labels of the scheme; the desktop and the phone use the same.
export const EVENT_LABEL = "brisvander.relay-seal.v1.event";
export const QUESTION_LABEL = "brisvander.relay-seal.v1.question";
export const MEMORY_TAGS_LABEL = "brisvander.relay-seal.v1.memory-tags";
export const MEMORY_NOTE_LABEL = "brisvander.relay-seal.v1.memory-note";
export const SESSION_CONTROL_LABEL = "brisvander.relay-seal.v1.session-control";

export const SEALED_TYPE = "session.sealed";
// The events of a private session that go to the relay only sealed.
export const SEALED_EVENT_TYPES = new Set([
  "question.detected",
  "question.suppressed",
  "answer.started",
  "answer.delta",
  "answer.completed",
  "session.memory_tags",
]);
export const MAX_RECORD_BYTES = 16384;
export const PAD_BLOCK = 512;
export const MAX_QUESTION_BYTES = 4096;
const IV_BYTES = 12;
const KEY_CHARS = 43;
const FRAGMENT_PREFIX = "#k=";
export const FRAGMENT_PATH = "/live";

const B64URL = /^[A-Za-z0-9_-]*$/;

export function toBase64url(bytes) {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// Unpadded base64url only; anything else is no bytes.
export function fromBase64url(text) {
  if (typeof text !== "string" || !B64URL.test(text) || text.length % 4 === 1) return null;
  const bin = atob(text.replace(/-/g, "+").replace(/_/g, "/") + "==".slice(0, (4 - (text.length % 4)) % 4));
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const encoder = new TextEncoder();

// Spaces up to a multiple of 512 bytes, at least 512, so that the relay
// learns little from a record's length.
export function padded(bytes) {
  const size = Math.max(PAD_BLOCK, Math.ceil(bytes.length / PAD_BLOCK) * PAD_BLOCK);
  const out = new Uint8Array(size).fill(32);
  out.set(bytes);
  return out;
}

function additionalData(label, sessionId) {
  return encoder.encode(`${label}|${sessionId}`);
}

export async function createSessionKey() {
  return crypto.subtle.generateKey({ name: "AES-GCM", length: 256 }, true, ["encrypt", "decrypt"]);
}

// "#k=" and the key's 32 bytes, for the link that the QR code carries.
export async function keyFragment(key) {
  const raw = new Uint8Array(await crypto.subtle.exportKey("raw", key));
  return FRAGMENT_PREFIX + toBase64url(raw);
}

// The key text of a fragment, only on the live page's path and only when it
// is exactly the 43 characters of a 32-byte key.
export function fragmentKeyText(pathname, hash) {
  if (pathname !== FRAGMENT_PATH || typeof hash !== "string" || !hash.startsWith(FRAGMENT_PREFIX)) return null;
  const text = hash.slice(FRAGMENT_PREFIX.length);
  return text.length === KEY_CHARS && B64URL.test(text) ? text : null;
}

export async function importKeyText(text) {
  const raw = fromBase64url(text);
  if (!raw || raw.length !== 32) return null;
  return crypto.subtle.importKey("raw", raw, { name: "AES-GCM" }, false, ["encrypt", "decrypt"]);
}

// Takes the key out of the page's address: the fragment leaves the address
// at once, before the key is imported, so it is not kept in the history.
export async function takeKeyFragment(win = window) {
  const text = fragmentKeyText(win.location.pathname, win.location.hash);
  if (!text) return null;
  win.history.replaceState(win.history.state, "", win.location.pathname + win.location.search);
  return importKeyText(text);
}

// A record sealed under the label; null when its JSON is longer than the
// limit, so it is not sent.
export async function sealRecord(key, label, sessionId, record, limit = MAX_RECORD_BYTES) {
  const bytes = encoder.encode(JSON.stringify(record));
  if (bytes.length > limit) return null;
  const iv = crypto.getRandomValues(new Uint8Array(IV_BYTES));
  const sealed = await crypto.subtle.encrypt(
    { name: "AES-GCM", iv, additionalData: additionalData(label, sessionId) },
    key,
    padded(bytes),
  );
  return { v: 1, iv: toBase64url(iv), ciphertext: toBase64url(new Uint8Array(sealed)) };
}

function isRecord(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// The base64url length of the largest seal of a record of at most `limit`
// bytes: padded, with the 16-byte tag.
function sealedChars(limit) {
  return Math.ceil(((Math.ceil(limit / PAD_BLOCK) * PAD_BLOCK + 16) * 4) / 3);
}

// The object inside a seal with the byte length of its JSON (the padding
// left out), or null for anything that is not a version-1 seal of strict
// UTF-8 JSON under this key, label and session. A ciphertext longer than a
// record of `limit` bytes can seal to is not decrypted at all.
export async function openRecord(key, label, sessionId, sealed, limit = MAX_RECORD_BYTES) {
  if (!isRecord(sealed) || sealed.v !== 1) return null;
  if (typeof sealed.ciphertext !== "string" || sealed.ciphertext.length > sealedChars(limit)) return null;
  const iv = fromBase64url(sealed.iv);
  const data = fromBase64url(sealed.ciphertext);
  if (!iv || iv.length !== IV_BYTES || !data) return null;
  let plain;
  try {
    plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv, additionalData: additionalData(label, sessionId) }, key, data);
  } catch {
    return null;
  }
  let text;
  let record;
  try {
    text = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(plain);
    record = JSON.parse(text);
  } catch {
    return null;
  }
  return isRecord(record) ? { record, bytes: encoder.encode(text.replace(/ +$/, "")).length } : null;
}

export async function sealEvent(key, sessionId, n, type, payload) {
  return sealRecord(key, EVENT_LABEL, sessionId, { n, type, payload });
}

// The receiver of a private session's events: opens seals, drops a record
// whose n it has already opened, and drops the sealed kinds sent in clear.
// onRefused hears of each seal that would not open under this key (not of
// replays or of unsealed kinds), so a page can say its key is wrong.
export function createEventOpener(key, sessionId, { onRefused = () => {} } = {}) {
  const seen = new Set();
  return async function open(event) {
    if (!isRecord(event) || typeof event.type !== "string") return null;
    if (SEALED_EVENT_TYPES.has(event.type)) return null;
    if (event.type !== SEALED_TYPE) return { type: event.type, payload: event.payload };
    const opened = await openRecord(key, EVENT_LABEL, sessionId, event.payload);
    const { n, type, payload } = opened ? opened.record : {};
    if (!opened || !Number.isSafeInteger(n) || n < 0 || !SEALED_EVENT_TYPES.has(type) || !isRecord(payload)) {
      onRefused();
      return null;
    }
    if (seen.has(n)) return null;
    seen.add(n);
    return { n, type, payload };
  };
}

const ID = /^[A-Za-z0-9_-]{16,64}$/;
const TAG = /^[a-z0-9_-]{1,32}$/;
const chars = (s) => [...s].length;

export const QUESTION_CHARS = 500;

// A question typed, corrected or followed up on the phone, as the desktop
// accepts it: a correction names the question it replaces, a follow-up the
// answer it follows (never both).
export function checkQuestion(record) {
  if (!isRecord(record) || typeof record.id !== "string" || !ID.test(record.id)) return null;
  const { questionText } = record;
  if (typeof questionText !== "string" || questionText.trim() === "" || chars(questionText) > QUESTION_CHARS) return null;
  const question = { id: record.id, questionText };
  for (const field of ["replacesQuestionId", "followUpOf"]) {
    const v = record[field];
    if (v === undefined) continue;
    if (typeof v !== "string" || chars(v) < 1 || chars(v) > 100) return null;
    question[field] = v;
  }
  return question.replacesQuestionId && question.followUpOf ? null : question;
}

export function checkMemoryTags(record) {
  if (!isRecord(record) || typeof record.id !== "string" || !ID.test(record.id)) return null;
  const { tags } = record;
  if (!Array.isArray(tags) || tags.length < 1 || tags.length > 8) return null;
  if (!tags.every((t) => typeof t === "string" && TAG.test(t))) return null;
  return { id: record.id, tags: [...tags] };
}

// Sealing and opening of one kind of the phone's records: checked before it
// is sealed and after it is opened, under the kind's own label. `unseal`
// tells a seal that does not open (null) from one that opens to a record
// that fails the kind's rules ({record: null}): only the key's holder can
// have sent the second.
function phoneRecords(label, check, limit = MAX_RECORD_BYTES) {
  async function unseal(key, sessionId, sealed) {
    const opened = await openRecord(key, label, sessionId, sealed, limit);
    if (!opened) return null;
    return { record: opened.bytes <= limit ? check(opened.record) : null };
  }
  return {
    async seal(key, sessionId, record) {
      const checked = check(record);
      return checked ? sealRecord(key, label, sessionId, checked, limit) : null;
    },
    unseal,
    async open(key, sessionId, sealed) {
      const opened = await unseal(key, sessionId, sealed);
      return opened && opened.record;
    },
  };
}

const questions = phoneRecords(QUESTION_LABEL, checkQuestion, MAX_QUESTION_BYTES);
export const sealQuestion = questions.seal;
export const openQuestion = questions.open;
export const unsealQuestion = questions.unseal;
const memoryTags = phoneRecords(MEMORY_TAGS_LABEL, checkMemoryTags);
export const sealMemoryTags = memoryTags.seal;
export const openMemoryTags = memoryTags.open;
export const unsealMemoryTags = memoryTags.unseal;

// A note's limit in UTF-16 code units, as the computer's notes count it
// (a character beyond the Basic Multilingual Plane counts two).
export const NOTE_TEXT_CHARS = 4000;

// A note written on the phone for the computer to keep: its text (not
// blank, at most 4,000 UTF-16 code units) and 0 to 8 tags.
export function checkNote(record) {
  if (!isRecord(record) || typeof record.id !== "string" || !ID.test(record.id)) return null;
  const { text, tags = [] } = record;
  if (typeof text !== "string" || text.trim() === "" || text.length > NOTE_TEXT_CHARS) return null;
  if (!Array.isArray(tags) || tags.length > 8 || !tags.every((t) => typeof t === "string" && TAG.test(t))) return null;
  return { id: record.id, text, tags: [...tags] };
}

const notes = phoneRecords(MEMORY_NOTE_LABEL, checkNote);
export const sealNote = notes.seal;
export const openNote = notes.open;
export const unsealNote = notes.unseal;

// The controls that extend or end a session. A private session's phone sends
// them sealed, so that the relay, which the sealing keeps out, cannot keep a
// session going (or end one) on its own.
export const SESSION_CONTROL_TYPES = ["session.end_requested", "session.objection_requested", "session.keep_going_requested", "session.consent_renewed"];

export function checkSessionControl(record) {
  if (!isRecord(record) || typeof record.id !== "string" || !ID.test(record.id)) return null;
  return SESSION_CONTROL_TYPES.includes(record.type) ? { id: record.id, type: record.type } : null;
}

// A control is a few bytes: a seal longer than one block is not opened.
const sessionControls = phoneRecords(SESSION_CONTROL_LABEL, checkSessionControl, PAD_BLOCK);
export const sealSessionControl = sessionControls.seal;
export const unsealSessionControl = sessionControls.unseal;
