// Original copies and kept files as bytes: reading them, and handing them to
// another program or a saved copy.
import { invoke, toBytes } from "../bridge.js";

function base64Utf8(text) {
  const bytes = new TextEncoder().encode(text);
  let bin = "";
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin);
}

function asBytes(value) {
  return value === null || value === undefined ? new Uint8Array(0) : toBytes(value);
}

export const originals = {
  // Zero bytes: no copy is cached.
  get: async (workspaceId, documentId) => asBytes(await invoke("originals_get", { workspaceId, documentId })),
  // Whether openInApp takes a file of this name: the kinds are the back end's.
  opensInApp: (fileName) => invoke("originals_opens_in_app", { fileName }),
  openInApp: (bytes, fileName) => invoke("originals_open_in_app", bytes, { headers: { "x-file-name": base64Utf8(fileName) } }),
  saveCopy: (bytes, fileName) => invoke("originals_save_copy", bytes, { headers: { "x-file-name": base64Utf8(fileName) } }),
  forgetBase: (workspaceId, knowledgeBaseId) => invoke("originals_forget_base", { workspaceId, knowledgeBaseId }),
};

// The export of the user's data: the path it was saved to, null when the
// save was cancelled.
export const exportFile = {
  save: (bytes, fileName) => invoke("export_save", bytes, { headers: { "x-file-name": base64Utf8(fileName) } }),
};

export const keptFiles = {
  read: async (sourceId, relativePath) => asBytes(await invoke("kept_file_read", { sourceId, relativePath })),
};
