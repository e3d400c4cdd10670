// What the back end's verdict on a passage from the user's material makes of
// a card, the one reading every road takes: a detected question's context, a
// question asked by hand, from the phone or a viewer, and a follow-up. A
// passage the back end marks as only the closest one (in a private session
// also one it is not confident of, and anywhere one it judged not relevant) is
// no answer: the card shows it apart, and no count, record or mirror takes it
// as answered.
import { isRecord, text } from "./values.js";

// The line the card, the compact window and the phone show such a passage under.
export const closestText = (passage) => `Closest in your material: ${passage}`;

// The passage an answer came from, for the card's source line.
export const passageOf = (ic) => ({ text: text(ic.passage), contextHeader: text(ic.contextHeader), relativePath: text(ic.relativePath), page: ic.page ?? null });

// The back end's own verdict decides: in a private session an answer it is
// not confident of is only the closest passage, however its ranking matched.
export function closestOnly(verdict, privateSession) {
  if (!isRecord(verdict)) return false;
  if (verdict.closestOnly === true || verdict.relevant === false) return true;
  return privateSession === true && verdict.closestOnlyInPrivate === true;
}

// verdict: the record holding the flags (an answer context, a best passage);
// found: its instant card (answer text, optional bridge sentence, passage).
// answer: what the card may show as an answer, or null; closest: the passage
// it shows apart instead, or null; passage: where either came from.
export function readFound(verdict, found, privateSession) {
  if (!isRecord(found)) return { answer: null, closest: null, passage: null };
  const bridge = isRecord(found.bridge) ? text(found.bridge.text) : "";
  const answer = [bridge, text(found.text)].filter((t) => t.trim()).join(" ") || null;
  if (!closestOnly(verdict, privateSession)) return { answer, closest: null, passage: passageOf(found) };
  const closest = text(found.passage).trim() || text(found.text).trim() || null;
  return { answer: null, closest, passage: closest ? passageOf(found) : null };
}
