// What of a workspace this computer can't open any more: its notes, kept
// conversations and screenshots, and the records of sessions that ended
// unexpectedly, sealed with a key the keyring no longer holds (or damaged).
// While any is there, nothing new is kept; they go only when the user asks.
import { invoke } from "../bridge.js";

const KINDS = [
  ["notes", "note", "notes"],
  ["conversations", "kept conversation", "kept conversations"],
  ["screenshots", "kept screenshot", "kept screenshots"],
  ["records", "session that ended unexpectedly", "sessions that ended unexpectedly"],
];

// The answer's counts, each a whole number; null for any other answer.
function counts(answer) {
  if (!answer || typeof answer !== "object") return null;
  const out = {};
  for (const [kind] of KINDS) {
    if (!Number.isSafeInteger(answer[kind]) || answer[kind] < 0) return null;
    out[kind] = answer[kind];
  }
  return out;
}

export const sealedElsewhere = {
  // How many of each kind; null when it couldn't be read.
  async count(workspaceId) {
    try {
      return counts(await invoke("sealed_elsewhere", { workspaceId }));
    } catch {
      return null;
    }
  },
  // Their removal, as the user asked; true when it was done.
  async remove(workspaceId) {
    try {
      return counts(await invoke("sealed_elsewhere_remove", { workspaceId })) !== null;
    } catch {
      return false;
    }
  },
};

// One line per kind there is, in the user's words ("2 notes").
export function sealedElsewhereLines(count) {
  if (!count) return [];
  return KINDS.filter(([kind]) => count[kind] > 0).map(([kind, one, many]) =>
    count[kind] === 1 ? `1 ${one}` : `${count[kind].toLocaleString("en-US")} ${many}`,
  );
}
