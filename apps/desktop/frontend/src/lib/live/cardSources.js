// The files a card's shown answer came from. An answer from this computer
// came from its one passage; an answer written by Cloud AI is matched
// sentence by sentence against the passages it was given, so a card names
// the files its sentences stand on, not every file that was searched.
import { isolated } from "../names.js";
import { fromText } from "../passageSource.js";

// Words too common to tie a sentence to a passage.
const COMMON = new Set(
  "the and for are but not you your with this that from have has had was were will would can could should its it's they them their there what when where which who how why into onto than then also just only such very more most some any all each our out about over under after before been being does did done".split(" "),
);

// A sentence stands on a passage when at least this share of its words is in it.
const SHARED = 0.5;
// Sentences with fewer words say too little to match.
const FEWEST_WORDS = 3;

function words(text) {
  const out = new Set();
  for (const w of String(text ?? "").toLowerCase().match(/[\p{L}\p{N}]+/gu) || []) {
    if (w.length < 3 || COMMON.has(w)) continue;
    out.add(w.length > 3 && w.endsWith("s") ? w.slice(0, -1) : w);
  }
  return out;
}

function sentences(text) {
  return String(text ?? "")
    .split(/(?<=[.!?])\s+|\n+/u)
    .map((s) => s.trim())
    .filter(Boolean);
}

const named = (p) => p && typeof p.relativePath === "string" && p.relativePath !== "";

function unique(passages) {
  const seen = new Set();
  return passages.filter((p) => !seen.has(p.relativePath) && seen.add(p.relativePath));
}

// The passages the card's service answer says it used, when it says so.
function referenced(card, pool) {
  const refs = Array.isArray(card.references) ? card.references : [];
  const out = [];
  for (const r of refs) {
    const byChunk = typeof r.chunkId === "string" ? pool.find((p) => p.chunkId === r.chunkId) : null;
    if (byChunk) out.push(byChunk);
    else if (named(r)) out.push({ relativePath: r.relativePath, contextHeader: r.contextHeader ?? null, page: r.page ?? null });
  }
  return out;
}

function matched(shown, pool) {
  const candidates = pool.map((p) => ({ p, words: words(p.text) }));
  const out = [];
  for (const sentence of sentences(shown)) {
    const own = words(sentence);
    if (own.size < FEWEST_WORDS) continue;
    let best = null;
    let bestShare = 0;
    for (const c of candidates) {
      let shared = 0;
      for (const w of own) if (c.words.has(w)) shared += 1;
      const share = shared / own.size;
      if (share > bestShare) {
        best = c.p;
        bestShare = share;
      }
    }
    if (best && bestShare >= SHARED) out.push(best);
  }
  return out;
}

// The passages behind what the card shows, in the order its sentences use
// them, one a file.
export function cardSources(card) {
  const shown = card.text || card.instantText;
  const instant = named(card.instantPassage) ? card.instantPassage : null;
  // Only the closest passage is shown: the file it is in.
  if (!shown) return card.closest && instant ? [instant] : [];
  // The closest passage was no answer: an answer asked for instead stands
  // only on the passages it was given.
  const own = card.closest ? null : instant;
  // The answer on the card is the instant answer from that passage.
  if (own && (card.mode === "kept_local" || card.mode === "grounded" || shown === card.instantText)) return [own];
  const pool = [...(own ? [own] : []), ...(Array.isArray(card.evidence) ? card.evidence.filter(named) : [])];
  const used = referenced(card, pool);
  if (used.length) return unique(used);
  return unique(matched(shown, pool));
}

// "From ops/deploys.md: Schedule" for one file, "From a.md, b.pdf" for
// several, names isolated; null when no file is known.
export function cardSourceText(card) {
  const files = cardSources(card);
  if (files.length === 0) return null;
  if (files.length === 1) return fromText(files[0]);
  return `From ${files.map((f) => isolated(f.relativePath)).join(", ")}`;
}
