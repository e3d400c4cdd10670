// The words of what the user types to find something: its runs of letters
// and digits, so "standup?" or "offsite, Lisbon" look for the words and not
// for the punctuation beside them.
export function searchWords(query) {
  return String(query || "")
    .toLocaleLowerCase()
    .match(/[\p{L}\p{N}]+/gu) || [];
}

// Whether a text holds every one of the words.
export function holdsWords(text, words) {
  const hay = String(text || "").toLocaleLowerCase();
  return words.every((w) => hay.includes(w));
}
