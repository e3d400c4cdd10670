// Which uncaught errors the background-failure overlay shows: each distinct
// error once, at most five per page life, and never the browser's noise.
const IGNORED_EXACT = ["Script error", "Script error."];
const IGNORED_PREFIX = ["ResizeObserver loop"];
const NETWORK = ["Failed to fetch", "Load failed", "NetworkError", "Network request failed"];
export const MAX_SHOWN = 5;

function firstLine(text) {
  return String(text || "").split("\n")[0].slice(0, 200);
}

export function createErrorGate(ownOrigin) {
  const seen = new Set();
  return function shouldShow(error) {
    const name = (error && error.name) || "Error";
    const message = error && typeof error.message === "string" ? error.message : String(error ?? "");
    if (IGNORED_EXACT.includes(message) || IGNORED_PREFIX.some((p) => message.startsWith(p))) return false;
    if (NETWORK.some((n) => message.includes(n))) return false;
    if (name === "AbortError") return false;
    const stack = error && typeof error.stack === "string" ? error.stack : "";
    if (!stack.includes(ownOrigin)) return false;
    const key = `${name}: ${firstLine(message)}`;
    if (seen.has(key) || seen.size >= MAX_SHOWN) return false;
    seen.add(key);
    return true;
  };
}
