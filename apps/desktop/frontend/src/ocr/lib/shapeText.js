// Shaping a recognised page: tall short lines become headings, and a
// paragraph the engine broke with a blank line is joined again.

const MIN_LINES = 6;
const MAX_HEADING_WORDS = 12;
const LEVEL2_RATIO = 1.06;
const LEVEL1_RATIO = 1.25;

const blank = (line) => line.trim() === "";

function headingLevel(line, height, median) {
  const t = line.trim();
  if (t === "") return 0;
  const ratio = height / median;
  if (
    ratio < LEVEL2_RATIO ||
    !/\p{L}/u.test(t) ||
    t.startsWith("#") ||
    /[.,;]$/.test(t) ||
    t.split(/\s+/).length > MAX_HEADING_WORDS
  ) {
    return 0;
  }
  return ratio >= LEVEL1_RATIO ? 1 : 2;
}

// lines: the engine's recognised lines, {text, height}, in reading order.
export function markHeadings(text, lines) {
  if (!Array.isArray(lines) || lines.length < MIN_LINES) return text;
  const textLines = text.split("\n");
  const filled = textLines.filter((l) => !blank(l));
  if (filled.length !== lines.length) return text;
  for (let i = 0; i < lines.length; i++) if (filled[i].trim() !== String(lines[i].text).trim()) return text;
  const heights = lines.map((l) => l.height).sort((a, b) => a - b);
  const median = heights[Math.floor(heights.length / 2)];
  if (!(median > 0)) return text;
  const out = [];
  let previous = 0;
  let k = 0;
  for (const line of textLines) {
    const level = blank(line) ? 0 : headingLevel(line, lines[k++].height, median);
    if (level > 0 && level === previous && out.length > 0) {
      out[out.length - 1] += " " + line.trim();
      continue;
    }
    out.push(level === 1 ? "# " + line.trim() : level === 2 ? "## " + line.trim() : line);
    previous = level;
  }
  return out.join("\n");
}

export function joinBrokenParagraphs(text) {
  const lines = text.split("\n");
  const out = [];
  for (let i = 0; i < lines.length; i++) {
    if (blank(lines[i]) && out.length > 0) {
      let j = i;
      while (j < lines.length && blank(lines[j])) j++;
      const p = out[out.length - 1].trim();
      const n = j < lines.length ? lines[j].trim() : "";
      if (p !== "" && !p.startsWith("#") && !/[.!?:;]$/.test(p) && /^[\p{Ll}(]/u.test(n)) {
        i = j - 1;
        continue;
      }
    }
    out.push(lines[i]);
  }
  return out.join("\n");
}

// read: {text, lines} as the engine gave it.
export function shapeText(read) {
  return joinBrokenParagraphs(markHeadings(read.text, read.lines));
}
