// The signed-in application's commands: kept folders, passage search, synced
// knowledge bases, account data and the machine probe.
import { invoke, listen } from "../bridge.js";

export const DEFAULT_TOP_K = 6;

export const folders = {
  // The canonical path, or null when the user closed the chooser.
  pick: () => invoke("folder_pick"),
  dryRun: (rootPath) => invoke("folder_grant_dry_run", { rootPath }),
  list: () => invoke("folder_grant_list"),
  revoke: (sourceId) => invoke("folder_grant_revoke", { sourceId }),
  setCloudRead: (sourceId, consentId) => invoke("folder_grant_set_cloud_read", { sourceId, consentId }),
};

// Folders kept while the search model is not on this computer: the back end
// holds them across a quit or a sign-out until they are kept.
export const foldersLater = {
  list: () => invoke("folder_later_list"),
  hold: (rootPath, displayPath) => invoke("folder_later_hold", { rootPath, displayPath }),
  cancel: (rootPath) => invoke("folder_later_cancel", { rootPath }),
};

// Keeps a folder. The progress listeners exist only while the call runs:
// they are registered before it starts and removed once it settles, also
// when a registration resolves after the call ended.
export async function createFolderGrant(rootPath, displayPath, { onProgress, onPaused } = {}) {
  const pending = [
    listen("folder-index-progress-event", (p) => onProgress && onProgress(p)),
    listen("folder-index-paused-event", (p) => onPaused && onPaused(p)),
  ];
  const registered = await Promise.allSettled(pending);
  try {
    return await invoke("folder_grant_create", { rootPath, displayPath });
  } finally {
    for (const r of registered) if (r.status === "fulfilled" && typeof r.value === "function") r.value();
  }
}

export const search = {
  passages: (query, topK = DEFAULT_TOP_K) => invoke("local_retrieval_search", { query, topK }),
  best: (query, recentQuestion) =>
    invoke("local_best_passage", recentQuestion ? { query, recentQuestion } : { query }),
};

export const bundles = {
  syncedList: () => invoke("index_bundle_synced_list"),
  syncedFiles: (knowledgeBaseId) => invoke("index_bundle_synced_files", { knowledgeBaseId }),
  forget: (knowledgeBaseId) => invoke("index_bundle_forget", { knowledgeBaseId }),
};

export const account = {
  setRetrievalAccount: (userId) => invoke("retrieval_set_account", { userId }),
  dataBytes: () => invoke("desktop_account_data_bytes"),
  removeData: (alsoThisComputer) => invoke("desktop_remove_account_data", { alsoThisComputer }),
};

export const machine = {
  probe: () => invoke("capability_probe"),
};

// Registers a listener for the life of a view: the returned function removes
// it, also when the registration resolves only after the view went away.
export function listenWhileMounted(event, handler) {
  let stopped = false;
  let unlisten = null;
  listen(event, handler).then(
    (fn) => {
      if (stopped) fn();
      else unlisten = fn;
    },
    () => {},
  );
  return () => {
    stopped = true;
    if (unlisten) unlisten();
    unlisten = null;
  };
}

// --- Lean rendering, as the account service's health answer asks -----------

export const HEALTH_PATH = "/health";

// Asks the service's health answer once and sets this computer's lean
// rendering flag for the next start: on only when the answer asks for it
// (`linuxLeanRender` exactly true). A failed ask or a failed set changes
// nothing.
export async function applyLeanRendering({ request, call = invoke }) {
  let answer;
  try {
    answer = await request(HEALTH_PATH, { egress: { purpose: `GET ${HEALTH_PATH}`, category: "account" } });
  } catch {
    return null;
  }
  const on = answer !== null && typeof answer === "object" && answer.linuxLeanRender === true;
  try {
    await call("linux_lean_flag", { on });
  } catch {
    // The flag stays as it was; the next start renders as before.
  }
  return on;
}
