// Small helpers the live page's parts share.
export const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
export const text = (v) => (typeof v === "string" ? v : "");
export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A step that may fail without stopping what follows: its value, or undefined.
export async function step(fn) {
  try {
    return await fn();
  } catch {
    return undefined;
  }
}
