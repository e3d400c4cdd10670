// This computer's account data: the local data wipe and which workspace
// owns the account data kept here (the removal itself is the signed-in
// bindings' account.removeData).
import { invoke } from "./bridge.js";
import { dropEnrollment, forgetKeptRecords, GENERATION_KEY, readEnrollment } from "./session.js";

export const OWNER_KEY = "brisvander.accountDataOwner";
// Per workspace, the knowledge bases whose copies it synced to this computer
// (a JSON array of their identifiers), written by the knowledge sync.
export const SYNC_RECORDS_PREFIX = "brisvander.syncedBases.";

// Every browser-storage key of the app, in both stores, and the inbox, but
// the count of sign-in changes, which goes one up. Resolves once the secret
// store's copy of the sign-in records is cleared too; a copy that could not
// be is of an earlier count and is never taken, so a wipe the back end could
// not finish never signs the next start in.
export function clearBrowserStorage() {
  for (const store of [localStorage, sessionStorage]) {
    try {
      const keys = [];
      for (let i = 0; i < store.length; i++) keys.push(store.key(i));
      for (const k of keys) if (k && k !== GENERATION_KEY && (k.startsWith("brisvander.") || k === "brisvander-inbox")) store.removeItem(k);
    } catch {
      // A store that refuses access holds nothing to clear.
    }
  }
  return forgetKeptRecords();
}

// The wipe of everything the app kept here; the page's own storage follows.
export async function wipeLocalData() {
  try {
    await invoke("desktop_wipe_local_data");
  } finally {
    await clearBrowserStorage();
  }
}

function syncRecords(workspaceId) {
  try {
    const ids = JSON.parse(localStorage.getItem(SYNC_RECORDS_PREFIX + workspaceId));
    return new Set(Array.isArray(ids) ? ids.filter((x) => typeof x === "string") : []);
  } catch {
    return new Set();
  }
}

// Makes the session's workspace the owner of this computer's account data:
// an enrollment of another workspace goes first; another owner's data is
// removed before the owner changes; with no owner yet, synced copies that
// this workspace has no record of are forgotten. A failed removal keeps the
// old owner so the next signed-in page tries again.
export async function settleAccountData(session, call = invoke) {
  const workspaceId = session && session.workspaceId;
  if (!workspaceId) return "skipped";
  const enrollment = readEnrollment();
  if (enrollment && enrollment.workspaceId !== workspaceId) await dropEnrollment();
  let owner = null;
  try {
    owner = localStorage.getItem(OWNER_KEY);
  } catch {
    owner = null;
  }
  if (owner === workspaceId) return "kept";
  if (owner) {
    await call("desktop_remove_account_data", { alsoThisComputer: false });
  } else {
    const synced = await call("index_bundle_synced_list").catch(() => []);
    const known = syncRecords(workspaceId);
    for (const id of Array.isArray(synced) ? synced : []) {
      if (typeof id === "string" && !known.has(id)) await call("index_bundle_forget", { knowledgeBaseId: id }).catch(() => undefined);
    }
  }
  try {
    localStorage.setItem(OWNER_KEY, workspaceId);
  } catch {
    // Without storage the owner is settled again on the next page.
  }
  return owner ? "removed" : "claimed";
}
