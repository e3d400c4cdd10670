// How long this computer keeps private sessions and practice, per workspace:
// read by the live page as a session is kept, and set on the Privacy page.
import { invoke } from "./bridge.js";

export const RETENTION_PREFIX = "brisvander.practiceRetentionDays.";
export const RETENTION_CHOICES = [
  [0, "Keep everything"],
  [30, "30 days"],
  [90, "90 days"],
  [365, "1 year"],
];

export function readRetention(workspaceId) {
  try {
    const n = Number(localStorage.getItem(RETENTION_PREFIX + workspaceId));
    return RETENTION_CHOICES.some(([d]) => d === n) ? n : 0;
  } catch {
    return 0;
  }
}

// Applies at once: sessions and practice older than the period are deleted.
export async function setRetention(workspaceId, days) {
  if (!RETENTION_CHOICES.some(([d]) => d === days)) throw new Error("That is not one of the periods offered.");
  if (days > 0) await invoke("private_session_apply_retention", { retentionDays: days });
  localStorage.setItem(RETENTION_PREFIX + workspaceId, String(days));
}
