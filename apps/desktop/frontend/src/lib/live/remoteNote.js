// A note written on the phone during a live session, kept on this computer
// as a note kept from a card is: its own tags with the ones the phone gave
// the session, the question last asked beside it, marked as the phone's.
import { memoryNotes, newNoteId, normaliseTags, noteRefusal } from "../bindings/memoryNotes.js";

export const PHONE_NOTE_TEXTS = {
  kept: "Your phone added a note: ",
  notKept: "A note from your phone couldn't be kept on this computer.",
  tags: "Tags from your phone: ",
};

const phoneNoteTags = (note, sessionTags) => [...(Array.isArray(note.tags) ? note.tags : []), ...sessionTags];

// Why the phone's note can't be kept with all its tags and the session's, as
// the Knowledge form words it; null when it can.
export function phoneNoteRefusal(note, sessionTags = []) {
  return noteRefusal({ text: note.text, tags: phoneNoteTags(note, sessionTags) });
}

// True when the note is stored. newId may answer with a promise. The
// phone's text and tags are kept whole or not at all; a question too long
// to keep beside it is left out rather than the note.
export async function keepPhoneNote({ workspaceId, note, question = null, sessionTags = [], notes = memoryNotes, newId = newNoteId }) {
  if (!workspaceId || !note || typeof note.text !== "string" || !note.text.trim()) return false;
  if (phoneNoteRefusal(note, sessionTags) !== null) return false;
  const tags = normaliseTags(phoneNoteTags(note, sessionTags));
  const beside = noteRefusal({ question }) === null ? question : null;
  return notes.put(workspaceId, await newId(), { text: note.text, question: beside, tags, source: "phone" });
}

// The note id of a note the phone sent under this record id in this live
// session: the same for every delivery of it, and another in any other
// session, so that a record id met again later (sent anew, or replayed by
// the relay) never rewrites a note kept before. Shaped as a note id is
// ("note-" and a UUID, its version nibble marking it as made from a digest).
export async function phoneNoteId(liveSessionId, recordId) {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(`brisvander.phone-note|${liveSessionId}|${recordId}`));
  const b = new Uint8Array(digest).slice(0, 16);
  b[6] = (b[6] & 0x0f) | 0x80;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `note-${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// The session's tags with the phone's new ones, at most 8, in the order given.
export function withPhoneTags(sessionTags, tags) {
  return normaliseTags([...sessionTags, ...(Array.isArray(tags) ? tags : [])]);
}
