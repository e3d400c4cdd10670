// What this computer remembers of each synced knowledge base: its last
// synced signature and time, and the workspace's list of synced bases.
import { SYNC_RECORDS_PREFIX } from "../deviceAccount.js";

export const SYNC_RECORD_PREFIX = "brisvander.knowledgeSync.";

const recordKey = (workspaceId, baseId) => `${SYNC_RECORD_PREFIX}${workspaceId}.${baseId}`;

// documentCount, lastDocumentAt (0 when missing) and indexVersion.
export function baseSignature(base) {
  const last = base.lastDocumentAt === undefined || base.lastDocumentAt === null ? 0 : base.lastDocumentAt;
  return `${base.documentCount}:${last}:${base.indexVersion}`;
}

export function readSyncRecord(workspaceId, baseId) {
  try {
    const r = JSON.parse(localStorage.getItem(recordKey(workspaceId, baseId)));
    return r && typeof r.signature === "string" && typeof r.syncedAt === "number" ? r : null;
  } catch {
    return null;
  }
}

function updateList(workspaceId, change) {
  try {
    const key = SYNC_RECORDS_PREFIX + workspaceId;
    const ids = JSON.parse(localStorage.getItem(key));
    localStorage.setItem(key, JSON.stringify(change(Array.isArray(ids) ? ids.filter((x) => typeof x === "string") : [])));
  } catch {
    // Storage refused: the record is asked for again next time.
  }
}

export function writeSyncRecord(workspaceId, baseId, signature, syncedAt) {
  try {
    localStorage.setItem(recordKey(workspaceId, baseId), JSON.stringify({ signature, syncedAt }));
  } catch {
    // Storage refused: the next page syncs again, which is harmless.
  }
  updateList(workspaceId, (ids) => (ids.includes(baseId) ? ids : [...ids, baseId]));
}

export function dropSyncRecord(workspaceId, baseId) {
  try {
    localStorage.removeItem(recordKey(workspaceId, baseId));
  } catch {
    // Nothing stored.
  }
  updateList(workspaceId, (ids) => ids.filter((x) => x !== baseId));
}
