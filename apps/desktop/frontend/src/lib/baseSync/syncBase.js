// One sync of a knowledge base's index bundle: the service prepares it, the
// manifest and its parts come from object storage into the local index.
import { errorText, invoke } from "../bridge.js";
import { countedFetch } from "../apiClient.js";
import { accountGet, accountPost } from "../accountApi.js";

export const PARTS_MISMATCH = "The bundle does not list the parts the server sent.";
export const BAD_BUNDLE = "The bundle's details came back in a form this app does not read.";
export const TOO_LARGE = "The bundle is larger than this app accepts.";
export const MAX_BUNDLE_TEXT = 256 * 1024 * 1024;
export const MAX_PARTS = 10000;

export const basePath = (baseId) => `/knowledge/knowledge-bases/${encodeURIComponent(baseId)}`;

// Object-storage reads go through the request layer, so the ledger counts them.
export async function downloadText(url, { fetchImpl, failure, maxBytes = MAX_BUNDLE_TEXT, purpose }) {
  let got;
  try {
    got = await countedFetch(url, { fetchImpl, maxBytes, egress: { destination: "object-storage", purpose, category: "content" } });
  } catch (err) {
    if (err && err.code === "too_large") throw new Error(TOO_LARGE);
    throw new Error(`${failure} (network).`);
  }
  if (!got.res.ok) throw new Error(`${failure} (${got.res.status}).`);
  return new TextDecoder().decode(got.bytes);
}

const isUrl = (u) => typeof u === "string" && /^https?:\/\//.test(u);

// Resolves when the base is synced; rejects with the failure text.
export async function syncBase(base, { call = invoke, get = accountGet, post = accountPost, fetchImpl } = {}) {
  const path = `${basePath(base.id)}/index-bundle`;
  await post(path, { format: 2 });
  const bundle = await get(path);
  if (!bundle || !isUrl(bundle.downloadUrl) || !Array.isArray(bundle.partUrls) || bundle.partUrls.length > MAX_PARTS || !bundle.partUrls.every(isUrl)) {
    throw new Error(BAD_BUNDLE);
  }
  const failure = "Could not download the bundle";
  const manifestJson = await downloadText(bundle.downloadUrl, { fetchImpl, failure, purpose: "GET bundle manifest" });
  const listed = await call("index_bundle_begin", { knowledgeBaseId: base.id, manifestJson });
  if (listed !== bundle.partUrls.length) throw new Error(PARTS_MISMATCH);
  for (let ordinal = 0; ordinal < bundle.partUrls.length; ordinal++) {
    const partJson = await downloadText(bundle.partUrls[ordinal], { fetchImpl, failure, purpose: "GET bundle part" });
    await call("index_bundle_part", { knowledgeBaseId: base.id, ordinal, partJson });
  }
  await call("index_bundle_finish", { knowledgeBaseId: base.id, displayPath: base.name });
}

export function failureText(err) {
  return errorText(err) || "Something went wrong.";
}
