// Personal details removed from a session file before it is kept on this
// computer: addresses, labelled personal fields, tax numbers, e-mails,
// links, profile links, phone numbers and the name at the top of a CV.
// Every expression starts its matches only where a run begins, so a long
// run of digits or letters is read once, not once per position.
import { LIMITS } from "./purposes.js";

export const REMOVED = "[removed]";

const NAME_STOP_WORDS = /(?<![\p{L}\p{M}\p{N}])(?:resume|résumé|curriculum|vitae|cv|profile|summary|contact|objective|experience)(?![\p{L}\p{M}\p{N}])/iu;
const NAME_WORD = /^\p{Lu}[\p{L}\p{M}.'’-]*$/u;

// The person's name: the first non-empty line, when it looks like one.
export function findName(text) {
  const m = /^[ \t]*\S[^\r\n]*/m.exec(String(text ?? ""));
  if (!m) return null;
  const first = m[0];
  const line = first.replace(/^[#\s]+/, "").trim();
  if (line.length === 0 || line.length > 60 || NAME_STOP_WORDS.test(line)) return null;
  const words = line.split(/\s+/);
  if (words.length < 2 || words.length > 4 || !words.every((w) => NAME_WORD.test(w))) return null;
  return line;
}

const ADDRESS_LINE = /^[ \t]*(?:(?:permanent|current|present|postal|residential|home|correspondence|mailing)[ \t]+)?(?:address|addr\.?|residence|location)[ \t]*[:-].*$/gimu;

const LABELS = [
  "full[ \\t]+name", "name",
  "date[ \\t]+of[ \\t]+birth", "d\\.?[ \\t]?o\\.?[ \\t]?b\\.?", "birth[ \\t]+date", "born", "age",
  "(?:father|mother|spouse|husband|wife|guardian|parent)(?:'s|’s)?[ \\t]+name",
  "marital[ \\t]+status", "gender", "sex", "religion", "caste", "nationality", "citizenship", "blood[ \\t]+group",
  "passport[ \\t]*(?:no\\.?|number)",
  "a{1,2}dh?a{1,2}r(?:[ \\t]*(?:card|no\\.?|number))?",
  "pan(?:[ \\t]*(?:card|no\\.?|number))?",
];
// Prefix (line start, a separator or two spaces, an optional list mark), the label and its mark; then the value.
const LABELLED = new RegExp(
  `((?:^|[|;•·▪●]|[ \\t]{2})[ \\t]*(?:[-*•·▪●][ \\t]*)?)((?:${LABELS.join("|")})(?![\\p{L}\\p{N}])[ \\t]*[:\\-–][ \\t]*)([^|;•·▪●\\n]*?)(?=[ \\t]*(?:[|;•·▪●\\n]|[ \\t]{2}|$))`,
  "gimu",
);
const TAX_ID = /(?<![\p{L}\p{N}])[A-Z]{5}[0-9]{4}[A-Z](?![\p{L}\p{N}])/gu;
const EMAIL = /(?<![A-Za-z0-9._%+-])[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}/g;
// A link never ends in the punctuation of the sentence around it.
const LINK = /(?<![\p{L}\p{N}])(?:https?:\/\/|www\.)[^\s<>"'()[\]{}]*[^\s<>"'()[\]{}.,;:!?]/giu;
// The twelve profile, code-hosting and portfolio sites, written without a scheme.
export const PROFILE_SITES = [
  "linkedin.com", "github.com", "gitlab.com", "bitbucket.org", "stackoverflow.com", "behance.net",
  "dribbble.com", "medium.com", "kaggle.com", "leetcode.com", "hackerrank.com", "codepen.io",
];
const PROFILE_LINK = new RegExp(
  `(?<![\\p{L}\\p{N}.@-])(?:[a-z0-9-]+\\.)*(?:${PROFILE_SITES.map((s) => s.replace(/\./g, "\\.")).join("|")})\\/(?:[^\\s<>"'()[\\]{}]*[^\\s<>"'()[\\]{}.,;:!?])?`,
  "giu",
);
const PHONE_RUN = /(?<![\d+])\+?\d(?:[ ().-]{0,3}\d)*/g;

function maskName(text, name) {
  const words = [...new Set(name.split(/\s+/).map((w) => w.replace(/[^\p{L}\p{M}'’-]/gu, "")))]
    .filter((w) => (w.match(/\p{L}/gu) || []).length >= 2)
    .sort((a, b) => b.length - a.length);
  let out = text;
  for (const w of words) {
    // Only as written in the name line: "Will Hope" must not garble every "will" and "hope".
    const escaped = w.replace(/[.*+?^${}()|[\]\\-]/g, "\\$&");
    out = out.replace(new RegExp(`(?<![\\p{L}\\p{M}\\p{N}])${escaped}(?![\\p{L}\\p{M}\\p{N}])`, "gu"), REMOVED);
  }
  return out;
}

export function maskPersonalDetails(text, name = null) {
  let t = String(text ?? "");
  t = t.replace(/\s{3,}/g, (run) => (/[\n\r]/.test(run) ? "\n\n" : "  "));
  t = t.replace(ADDRESS_LINE, REMOVED);
  t = t.replace(LABELLED, (all, prefix, label, value) => (value.trim() === "" ? all : `${prefix}${label}${REMOVED}`));
  t = t.replace(TAX_ID, REMOVED);
  t = t.replace(EMAIL, REMOVED);
  t = t.replace(LINK, REMOVED);
  t = t.replace(PROFILE_LINK, REMOVED);
  t = t.replace(PHONE_RUN, (run) => {
    const digits = run.replace(/\D/g, "").length;
    return digits >= 10 && digits <= 15 ? REMOVED : run;
  });
  if (name) t = maskName(t, name);
  return t;
}

// Line breaks as "\n", single spaces, no spaces around line breaks, at most
// one blank line, trimmed, and cut at the kept length.
export function normaliseText(text) {
  let t = String(text ?? "")
    .replace(/\r\n?/g, "\n")
    .replace(/[ \t]+/g, " ")
    .replace(/ ?\n ?/g, "\n")
    .replace(/\n{3,}/g, "\n\n")
    .trim();
  let truncated = false;
  if (t.length > LIMITS.keptCharacters) {
    t = t.slice(0, LIMITS.keptCharacters).trimEnd();
    truncated = true;
  }
  return { text: t, truncated };
}

// The text as it is kept: name found when the slot asks for it, the first
// 120,000 characters masked, then normalised and cut.
export function prepareKeptText(text, { findTheName = false } = {}) {
  const source = String(text ?? "");
  const name = findTheName ? findName(source) : null;
  return { ...normaliseText(maskPersonalDetails(source.slice(0, LIMITS.maskedCharacters), name)), name };
}
