// Whether the microphone hears the other side: a microphone line echoes when
// an other-side line within four lines of it says much the same.
export const ECHO_WINDOW = 4;

export function reduceText(text) {
  return String(text ?? "")
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, "");
}

// The Dice coefficient of the two texts' two-character pieces (counted with repeats).
export function dice(a, b) {
  if (a.length < 2 || b.length < 2) return a === b && a.length > 0 ? 1 : 0;
  const pieces = new Map();
  for (let i = 0; i < a.length - 1; i++) {
    const p = a.slice(i, i + 2);
    pieces.set(p, (pieces.get(p) || 0) + 1);
  }
  let shared = 0;
  for (let i = 0; i < b.length - 1; i++) {
    const p = b.slice(i, i + 2);
    const n = pieces.get(p);
    if (n) {
      shared++;
      pieces.set(p, n - 1);
    }
  }
  return (2 * shared) / (a.length - 1 + b.length - 1);
}

function spansOverlap(x, y) {
  const ok = (l) => Number.isFinite(l.startMs) && Number.isFinite(l.endMs);
  return ok(x) && ok(y) && x.startMs <= y.endMs && y.startMs <= x.endMs;
}

export function similarLines(x, y) {
  const a = reduceText(x.text);
  const b = reduceText(y.text);
  if (a === "" || b === "") return false;
  const ratio = Math.min(a.length, b.length) / Math.max(a.length, b.length);
  const d = dice(a, b);
  if (ratio >= 0.6 && d >= 0.5) return true;
  return spansOverlap(x, y) && ratio >= 0.3 && d >= 0.35;
}

// lines: the transcript in order, each {source: "mic" | "loopback", text, startMs?, endMs?}.
export function echoesAt(lines, i) {
  const line = lines[i];
  if (!line || line.source !== "mic") return false;
  const from = Math.max(0, i - ECHO_WINDOW);
  const to = Math.min(lines.length - 1, i + ECHO_WINDOW);
  for (let j = from; j <= to; j++) {
    if (j !== i && lines[j].source === "loopback" && similarLines(line, lines[j])) return true;
  }
  return false;
}

export function hasEcho(lines) {
  return lines.some((_, i) => echoesAt(lines, i));
}
