// Transcript lines per source: at most one open line a source; a "turn"
// closes it, an interim or final updates it or opens a new one.
export const SOURCES = ["mic", "loopback"];

export function openLineOf(lines, source) {
  for (let i = lines.length - 1; i >= 0; i--) if (lines[i].source === source && lines[i].open) return i;
  return -1;
}

// The new lines, and the line that became final (or null).
export function applyTranscript(lines, event, { now, newId }) {
  const { kind, source } = event;
  if (!SOURCES.includes(source)) return { lines, finalLine: null };
  const at = openLineOf(lines, source);
  if (kind === "turn") {
    if (at < 0) return { lines, finalLine: null };
    const next = lines.slice();
    next[at] = { ...next[at], open: false };
    return { lines: next, finalLine: null };
  }
  if (kind !== "interim" && kind !== "final") return { lines, finalLine: null };
  if (typeof event.text !== "string") return { lines, finalLine: null };
  const final = kind === "final";
  const line = at >= 0 ? { ...lines[at] } : { id: newId(), source, text: "", final: false, open: true };
  line.text = event.text;
  if (final) {
    line.final = true;
    line.open = false;
    line.endedAt = now;
    if (Number.isFinite(event.spanStartMicros)) line.spanStartMicros = event.spanStartMicros;
    if (Number.isFinite(event.spanEndMicros)) line.spanEndMicros = event.spanEndMicros;
  }
  const next = lines.slice();
  if (at >= 0) next[at] = line;
  else next.push(line);
  return { lines: next, finalLine: final ? line : null };
}

// What the speech tier shows after a "tier" event; undefined leaves it.
export function tierAfterEvent({ cloudSpeech, cloudOnly, speechDegraded }, payloadTier) {
  if (!cloudSpeech) return undefined;
  if (cloudOnly) return { tier: "cloud", reason: null };
  if (payloadTier === "cloud") return { tier: "cloud", reason: null };
  return { tier: "local", reason: speechDegraded ? "degraded" : "unavailable" };
}
