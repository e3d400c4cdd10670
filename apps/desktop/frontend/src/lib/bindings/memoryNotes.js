// Notes kept on this computer: the note text record, its tags, and the note
// commands. Reads and writes never throw: a failed list reads as empty, a
// failed write as not done, so the views decide what to say.
import { errorText, invoke } from "../bridge.js";
import { NOTE_TEXT_CHARS } from "../realtime/sealing.js";
import { isolated } from "../names.js";
import { dataFolderRefusal } from "../dataFolder.js";
import { telling } from "../queryCache.js";

// Every limit of a note counts UTF-16 code units, as a text field counts its
// length: the form, the phone's gate and the stored record count alike.
export const NOTE_TEXT_MAX = NOTE_TEXT_CHARS;
export const LINK_MAX = 2048;
// The back end lists notes a page at a time; a shorter page is the last.
export const NOTE_LIST_PAGE = 200;
export const TAGS_MAX = 8;
const SOURCES = ["card", "paste", "phone"];

const tagPieces = (input) => (Array.isArray(input) ? input.map(String) : String(input ?? "").split(/[\s,]+/)).map((p) => p.trim()).filter(Boolean);
const tagOf = (piece) => piece.replace(/^#+/, "").replace(/[.,;:!?]+$/, "").toLowerCase();
const isTag = (tag) => /^[a-z0-9_-]{1,32}$/.test(tag);

export function normaliseTags(input) {
  const out = [];
  for (const piece of tagPieces(input)) {
    if (out.length >= TAGS_MAX) break;
    const tag = tagOf(piece);
    if (isTag(tag) && !out.includes(tag)) out.push(tag);
  }
  return out;
}

function normalLink(link) {
  if (typeof link !== "string" || link.trim() === "") return null;
  try {
    const url = new URL(link.trim());
    if (url.protocol !== "http:" && url.protocol !== "https:") return null;
    return url.href.length <= LINK_MAX ? url.href : null;
  } catch {
    return null;
  }
}

const number = (n) => n.toLocaleString("en-US");
const blank = (v) => String(v ?? "").trim() === "";

export const NOTE_REFUSED = {
  text: (n) => `This note is ${number(n)} characters long; a note holds up to ${number(NOTE_TEXT_MAX)}.`,
  question: `The question kept with a note holds up to ${number(NOTE_TEXT_MAX)} characters.`,
  link: `The link must be a web address (http:// or https://) of at most ${number(LINK_MAX)} characters.`,
  tags: (n) => `This note has ${n} tags; a note holds up to ${TAGS_MAX}.`,
  tag: (pieces) =>
    `${pieces.map((p) => `"${isolated(p)}"`).join(", ")} can't be ${pieces.length === 1 ? "a tag" : "tags"}: a tag is up to 32 letters a to z, digits, hyphens or underscores.`,
};

// Tags typed that would not be kept as typed: pieces that are no tag, or more
// tags than a note holds.
function tagRefusal(input) {
  const pieces = tagPieces(input);
  const bad = pieces.filter((p) => !isTag(tagOf(p)));
  if (bad.length) return NOTE_REFUSED.tag([...new Set(bad)]);
  const count = new Set(pieces.map(tagOf)).size;
  return count > TAGS_MAX ? NOTE_REFUSED.tags(count) : null;
}

// Why a note can't be kept as it is, in the words the pages show; null when
// it can. Its text, question, link and tags are never cut or dropped to fit.
export function noteRefusal({ text, link = null, question = null, tags = [] }) {
  const length = String(text ?? "").trim().length;
  if (length > NOTE_TEXT_MAX) return NOTE_REFUSED.text(length);
  if (String(question ?? "").trim().length > NOTE_TEXT_MAX) return NOTE_REFUSED.question;
  if (!blank(link) && normalLink(link) === null) return NOTE_REFUSED.link;
  return tagRefusal(tags);
}

// The stored text of a note; null when its text is blank or noteRefusal
// refuses it.
export function composeNote({ text, link = null, question = null, tags = [], source = "card" }) {
  const body = String(text ?? "").trim();
  if (body === "" || noteRefusal({ text, link, question, tags }) !== null) return null;
  const q = String(question ?? "").trim();
  return JSON.stringify({
    v: 1,
    text: body,
    link: normalLink(link),
    question: q === "" ? null : q,
    tags: normaliseTags(tags),
    source: SOURCES.includes(source) ? source : "card",
  });
}

// A stored note text read back; null when it does not parse or is blank.
export function parseNote(noteText) {
  let n;
  try {
    n = JSON.parse(noteText);
  } catch {
    return null;
  }
  if (!n || typeof n !== "object" || n.v !== 1 || typeof n.text !== "string" || n.text.trim() === "") return null;
  return {
    text: n.text,
    // Stored notes also come from other devices: only web links are shown.
    link: normalLink(n.link),
    question: typeof n.question === "string" ? n.question : null,
    tags: Array.isArray(n.tags) ? n.tags.filter((t) => typeof t === "string") : [],
    source: SOURCES.includes(n.source) ? n.source : "card",
  };
}

// `at`, or one before it when that would cut between the halves of a
// character written in two code units.
function wholeCut(text, at) {
  const code = text.charCodeAt(at - 1);
  return code >= 0xd800 && code <= 0xdbff ? at - 1 : at;
}

// The first `max` code units of a text to show, never half a character.
export function textStart(text, max) {
  return text.slice(0, wholeCut(text, max));
}

// A text longer than one note, cut into notes of at most `max` characters
// each: at a paragraph, else a line, else a word break near the end of each
// piece; every character is kept, in order, and nothing but the white space
// at a cut is left out.
export function splitNoteText(text, max = NOTE_TEXT_MAX) {
  const pieces = [];
  let rest = String(text ?? "").trim();
  while (rest.length > max) {
    const window = rest.slice(0, max + 1);
    // The last break in the latter half of the window, so pieces stay long.
    const at = (re) => {
      let found = -1;
      for (const m of window.matchAll(re)) if (m.index >= max / 2 && m.index <= max) found = m.index;
      return found;
    };
    let cut = at(/\n\s*\n/g);
    if (cut < 0) cut = at(/\n/g);
    if (cut < 0) cut = at(/\s/g);
    if (cut <= 0) cut = wholeCut(rest, max);
    pieces.push(rest.slice(0, cut).trimEnd());
    rest = rest.slice(cut).trimStart();
  }
  if (rest) pieces.push(rest);
  return pieces;
}

export function newNoteId() {
  return `note-${crypto.randomUUID()}`;
}

export const memoryNotes = {
  // Pinned first, then newest first; a failed list reads as empty.
  async list(workspaceId) {
    return memoryNotes.listOrThrow(workspaceId).catch(() => []);
  },
  // The same list for a view that says when the notes can't be read: every
  // page of it, each asked after the last note of the one before.
  async listOrThrow(workspaceId) {
    const notes = new Map();
    let after = null;
    for (;;) {
      const rows = await invoke("note_list", after === null ? { workspaceId } : { workspaceId, after: `${after.keptAtMs}|${after.id}` });
      if (!Array.isArray(rows)) break;
      for (const row of rows) {
        if (!row || typeof row.id !== "string" || typeof row.note !== "string") continue;
        const note = parseNote(row.note);
        if (note) notes.set(row.id, { id: row.id, keptAtMs: Number(row.kept_at_ms) || 0, pinned: row.pinned === true, ...note });
      }
      const last = rows[rows.length - 1];
      if (rows.length < NOTE_LIST_PAGE || !last || typeof last.id !== "string" || !Number.isSafeInteger(last.kept_at_ms)) break;
      // Pages run newest first, equal times by id: one that does not move on
      // in that order would be asked for ever.
      if (after !== null && !(last.kept_at_ms < after.keptAtMs || (last.kept_at_ms === after.keptAtMs && last.id > after.id))) break;
      after = { keptAtMs: last.kept_at_ms, id: last.id };
    }
    return [...notes.values()].sort((a, b) => Number(b.pinned) - Number(a.pinned) || b.keptAtMs - a.keptAtMs);
  },
  // True when stored; a blank note, or one noteRefusal refuses, is never sent.
  async put(workspaceId, id, fields) {
    return (await memoryNotes.save(workspaceId, id, fields)) === true;
  },
  // The same, answering a refusal that says why in the user's words with
  // that sentence instead of false: the data folder's reason while it is
  // away or its drive does not answer, or the keyring's missing key.
  async save(workspaceId, id, fields) {
    const note = composeNote(fields);
    if (note === null) return false;
    try {
      return (await invoke("note_put", { workspaceId, id, note })) === true;
    } catch (err) {
      return dataFolderRefusal(errorText(err)) ?? keyChangedReason(errorText(err)) ?? false;
    }
  },
  // True when done, else the data folder's reason while it is away or its
  // drive does not answer, or false.
  async pin(workspaceId, id, pinned) {
    try {
      return (await invoke("note_pin", { workspaceId, id, pinned })) === true;
    } catch (err) {
      return dataFolderRefusal(errorText(err)) ?? false;
    }
  },
  async remove(workspaceId, id) {
    try {
      await invoke("note_remove", { workspaceId, id });
      return true;
    } catch (err) {
      return dataFolderRefusal(errorText(err)) ?? false;
    }
  },
  // The notes sealed with a key this computer's secure storage no longer
  // holds: kept, left out of the list; 0 when it can't be told.
  async unreadable(workspaceId) {
    try {
      const n = await invoke("note_unreadable", { workspaceId });
      return Number.isSafeInteger(n) && n > 0 ? n : 0;
    } catch {
      return 0;
    }
  },
  // Their removal, as the user asks; true when it was done, else as remove.
  async removeUnreadable(workspaceId) {
    try {
      await invoke("note_remove_unreadable", { workspaceId });
      return true;
    } catch (err) {
      return dataFolderRefusal(errorText(err)) ?? false;
    }
  },
};
// Every page that lists the notes hears of a change, wherever it was made.
for (const name of ["save", "pin", "remove", "removeUnreadable"]) memoryNotes[name] = telling("notes", memoryNotes[name]);

// The back end refuses a new note, conversation or session record while
// the workspace holds items sealed under a key the keyring no longer has:
// its text is this code and the sentence to show. The sentence, or null.
const KEY_CHANGED = "key_changed: ";
export function keyChangedReason(detail) {
  return typeof detail === "string" && detail.startsWith(KEY_CHANGED) ? detail.slice(KEY_CHANGED.length) : null;
}

// What the notes panel says of them.
export function unreadableNotesText(n) {
  return n === 1
    ? "1 note can't be opened: the key that seals it is missing from this computer's secure storage."
    : `${n.toLocaleString("en-US")} notes can't be opened: the key that seals them is missing from this computer's secure storage.`;
}
