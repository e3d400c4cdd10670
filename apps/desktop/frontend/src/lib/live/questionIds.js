// Question ids: the same normalised text seen again within 30 s keeps the
// id it had; entries older than that are forgotten.
export const QUESTION_ID_WINDOW_MS = 30000;

export function normaliseQuestion(text) {
  return String(text ?? "")
    .toLowerCase()
    .replace(/[^\p{L}\p{N}\s]/gu, " ")
    .replace(/\s+/g, " ")
    .trim();
}

export function createQuestionIds(newId = () => `q-${crypto.randomUUID()}`) {
  const seen = new Map();
  return {
    idFor(text, now) {
      for (const [k, v] of seen) if (now - v.at > QUESTION_ID_WINDOW_MS) seen.delete(k);
      const key = normaliseQuestion(text);
      const hit = seen.get(key);
      if (hit) return hit.id;
      const id = newId();
      seen.set(key, { id, at: now });
      return id;
    },
  };
}
