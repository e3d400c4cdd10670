// A note written on the phone during a live session, kept on this computer
// as a note kept from a card is: its own tags with the ones the phone gave
// the session, the question last asked beside it, marked as the phone's.
import { memoryNotes, newNoteId, normaliseTags } from "../bindings/memoryNotes.js";

export const PHONE_NOTE_TEXTS = {
  kept: "Your phone added a note: ",
  notKept: "A note from your phone couldn't be kept on this computer.",
  tags: "Tags from your phone: ",
};

// True when the note is stored.
export async function keepPhoneNote({ workspaceId, note, question = null, sessionTags = [], notes = memoryNotes, newId = newNoteId }) {
  if (!workspaceId || !note || typeof note.text !== "string" || !note.text.trim()) return false;
  const tags = normaliseTags([...(Array.isArray(note.tags) ? note.tags : []), ...sessionTags]);
  return notes.put(workspaceId, newId(), { text: note.text, question, tags, source: "phone" });
}

// The session's tags with the phone's new ones, at most 8, in the order given.
export function withPhoneTags(sessionTags, tags) {
  return normaliseTags([...sessionTags, ...(Array.isArray(tags) ? tags : [])]);
}
