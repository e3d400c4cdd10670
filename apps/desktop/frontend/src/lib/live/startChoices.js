// The start panel's kind of session and where the others are, per
// workspace in local storage, so the next page starts from them. Values
// outside their lists read as absent.
import { SESSION_TYPES } from "./texts.js";

export const START_CHOICES_PREFIX = "brisvander.liveChoices.";

const ALLOWED = {
  sessionType: SESSION_TYPES.map((t) => t.value),
  othersAre: ["on_call", "in_room"],
};

function stored(storage, workspaceId) {
  try {
    const v = JSON.parse(storage.getItem(START_CHOICES_PREFIX + workspaceId));
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

export function readStartChoices(storage, workspaceId) {
  if (!storage || !workspaceId) return {};
  const v = stored(storage, workspaceId);
  const out = {};
  for (const [field, values] of Object.entries(ALLOWED)) if (values.includes(v[field])) out[field] = v[field];
  return out;
}

// Keeps the listed fields of a choice; a storage that refuses keeps nothing.
export function writeStartChoices(storage, workspaceId, patch) {
  if (!storage || !workspaceId) return;
  const next = readStartChoices(storage, workspaceId);
  let changed = false;
  for (const [field, values] of Object.entries(ALLOWED)) {
    if (field in patch && values.includes(patch[field])) {
      next[field] = patch[field];
      changed = true;
    }
  }
  if (!changed) return;
  try {
    storage.setItem(START_CHOICES_PREFIX + workspaceId, JSON.stringify(next));
  } catch {
    // Not kept: the next page starts from the earlier choice.
  }
}
