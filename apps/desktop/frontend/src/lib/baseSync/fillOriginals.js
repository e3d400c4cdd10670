// Keeping the original copies of a synced base's documents on this
// computer, one document at a time, held back while a live session runs or
// on a low battery. Fills run one after another.
import { ApiError, countedFetch } from "../apiClient.js";
import { accountGet } from "../accountApi.js";
import { invoke } from "../bridge.js";
import { basePath } from "./syncBase.js";

export const MAX_ORIGINAL_BYTES = 512 * 1024 * 1024;
const MAX_LIST_PAGES = 1000;
const GONE = new Set(["knowledge.original_unavailable", "knowledge.document_not_found"]);

async function listIngested(baseId, get) {
  const docs = [];
  let before = null;
  const seen = new Set();
  for (let page = 0; page < MAX_LIST_PAGES; page++) {
    const answer = await get(`${basePath(baseId)}/documents`, before ? { before } : {});
    const list = answer && Array.isArray(answer.documents) ? answer.documents : [];
    for (const d of list) if (d && typeof d.id === "string" && d.status === "ingested") docs.push(d);
    const next = answer && typeof answer.nextCursor === "string" && answer.nextCursor ? answer.nextCursor : null;
    // A cursor met twice would loop for ever.
    if (!next || seen.has(next)) break;
    seen.add(next);
    before = next;
  }
  return docs;
}

async function held(call) {
  if ((await call("live_session_runs")) === true) return true;
  return (await call("power_low_battery")) === true;
}

async function fetchOriginal(workspaceId, baseId, doc, { get, fetchImpl }) {
  const info = await get(`${basePath(baseId)}/documents/${encodeURIComponent(doc.id)}/original`);
  if (!info || typeof info.downloadUrl !== "string" || !/^https?:\/\//.test(info.downloadUrl)) {
    throw new ApiError("bad_answer", "The original's details came back in a form this app does not read.");
  }
  const got = await countedFetch(info.downloadUrl, {
    fetchImpl,
    maxBytes: MAX_ORIGINAL_BYTES,
    egress: { destination: "object-storage", purpose: "GET original", category: "content" },
  });
  if (!got.res.ok) throw new ApiError("download_failed", `Could not download the file (${got.res.status}).`);
  const size = Number.isInteger(info.byteCount) && info.byteCount >= 0 ? info.byteCount : got.bytes.byteLength;
  if (size !== got.bytes.byteLength) throw new ApiError("download_failed", "Could not download the file (incomplete).");
  const headers = {
    "x-workspace-id": workspaceId,
    "x-knowledge-base-id": baseId,
    "x-document-id": doc.id,
    "x-bytes": String(size),
  };
  if (typeof info.sha256 === "string" && /^[0-9a-f]{64}$/i.test(info.sha256)) headers["x-file-sha256"] = info.sha256.toLowerCase();
  return { bytes: got.bytes, headers };
}

// Answers the final progress {kept, total, state}; onProgress hears each step.
export async function fillOriginals(workspaceId, baseId, { call = invoke, get = accountGet, fetchImpl, onProgress = () => {} } = {}) {
  const docs = await listIngested(baseId, get);
  const pinnedList = await call("originals_pinned", { workspaceId }).catch(() => []);
  const pinned = Array.isArray(pinnedList) && pinnedList.includes(baseId);
  const cachedList = docs.length ? await call("originals_cached", { workspaceId, documentIds: docs.map((d) => d.id) }) : [];
  const cached = new Set(Array.isArray(cachedList) ? cachedList : []);
  const progress = { kept: docs.filter((d) => cached.has(d.id)).length, total: docs.length, state: "filling" };
  const tell = (state) => {
    progress.state = state;
    onProgress({ ...progress });
    return { ...progress };
  };
  tell("filling");
  for (const doc of docs) {
    if (cached.has(doc.id)) continue;
    if (await held(call)) return tell("waiting");
    let original;
    try {
      original = await fetchOriginal(workspaceId, baseId, doc, { get, fetchImpl });
    } catch (err) {
      if (err && GONE.has(err.code)) {
        progress.total -= 1;
        tell("filling");
        continue;
      }
      return tell("waiting");
    }
    const answer = await call("originals_put", original.bytes, { headers: original.headers });
    const kept = answer && typeof answer === "object" ? answer.kept : undefined;
    const evicted = answer && Array.isArray(answer.evicted) ? answer.evicted.length : answer && Number.isInteger(answer.evicted) ? answer.evicted : 0;
    if (kept === "kept") progress.kept += 1;
    if (kept === "no_secure_store") return tell("waiting");
    if (kept === "full" || (evicted > 0 && !pinned)) return tell("full");
    tell("filling");
  }
  return tell(progress.kept === progress.total ? "done" : "full");
}

let fills = Promise.resolve();
// Queues a fill behind the ones before it; each is followed by the cache's size.
export function queueFill(workspaceId, baseId, options = {}) {
  const call = options.call ?? invoke;
  const run = fills.then(async () => {
    try {
      return await fillOriginals(workspaceId, baseId, options);
    } finally {
      const bytes = await call("originals_cached_bytes", { workspaceId }).catch(() => null);
      if (options.onCachedBytes) options.onCachedBytes(bytes);
    }
  });
  fills = run.catch(() => undefined);
  return run;
}
