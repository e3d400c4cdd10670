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

// The band the back end's ranking gave this passage, if it gave one.
function bandOf(verdict, chunkId) {
  const bands = Array.isArray(verdict.matchBands) ? verdict.matchBands : [];
  const own = typeof chunkId === "string" && chunkId ? bands.find((b) => isRecord(b) && b.chunkId === chunkId) : null;
  return own ? own.band : null;
}

// The back end is not confident of a private answer below a bar that exact
// answers from short notes miss too: one whose own passage it ranked a
// strong or good match stays an answer; the others are the closest passage.
export function closestOnly(verdict, found, privateSession) {
  if (!isRecord(verdict)) return false;
  if (verdict.closestOnly === true || verdict.relevant === false) return true;
  if (privateSession !== true || verdict.closestOnlyInPrivate !== true) return false;
  const band = bandOf(verdict, isRecord(found) ? found.chunkId : null);
  return band !== "strong" && band !== "good";
}

// verdict: the record holding the flags (an answer context, a best passage);
// found: its instant card (answer text, optional bridge sentence, passage).
// answer: what the card may show as an answer, or null; closest: the passage
// it shows apart instead, or null; passage: where either came from.
export function readFound(verdict, found, privateSession) {
  if (!isRecord(found)) return { answer: null, closest: null, passage: null };
  const bridge = isRecord(found.bridge) ? text(found.bridge.text) : "";
  const answer = [bridge, text(found.text)].filter((t) => t.trim()).join(" ") || null;
  if (!closestOnly(verdict, found, privateSession)) return { answer, closest: null, passage: passageOf(found) };
  const closest = text(found.passage).trim() || text(found.text).trim() || null;
  return { answer: null, closest, passage: closest ? passageOf(found) : null };
}
