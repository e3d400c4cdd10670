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

// Words too common to point at in a passage: marking them marks everything.
const UNMARKED = new Set(["and", "are", "can", "did", "does", "for", "from", "had", "has", "have", "how", "its", "not", "our", "the", "that", "this", "was", "were", "what", "when", "where", "which", "who", "why", "with", "you", "your"]);

// The parts of a text with the search's words marked: a word of the text
// that begins with one of them ("refund" marks "Refunds"), at most 200 marks.
// Gives [{text, mark}] in order; the texts joined are the text.
export function markedParts(text, words) {
  const source = String(text ?? "");
  const wanted = [...new Set(words)].filter((w) => (/^\p{N}+$/u.test(w) ? w.length >= 2 : w.length >= 3 && !UNMARKED.has(w)));
  if (!wanted.length) return [{ text: source, mark: false }];
  wanted.sort((a, b) => b.length - a.length);
  const find = new RegExp(`(?<![\\p{L}\\p{N}])(?:${wanted.join("|")})[\\p{L}\\p{N}]*`, "giu");
  const parts = [];
  let at = 0;
  for (const m of source.matchAll(find)) {
    if (parts.length >= 400) break;
    if (m.index > at) parts.push({ text: source.slice(at, m.index), mark: false });
    parts.push({ text: m[0], mark: true });
    at = m.index + m[0].length;
  }
  if (at < source.length) parts.push({ text: source.slice(at), mark: false });
  return parts;
}
