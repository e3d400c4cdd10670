// Reading a session file on this computer: the back end extracts its text.
import { invoke } from "../bridge.js";
import { READ_CODES, sessionFileFailure } from "../sessionFiles/messages.js";

export const MAX_FILE_BYTES = 5 * 1024 * 1024;
const PIECE = 32768;

// Standard base64 of the bytes. They become characters a piece at a time, so
// a large file never goes through one huge argument list, and are encoded
// once, so no padding lands between pieces.
export function bytesToBase64(bytes) {
  const parts = [];
  for (let i = 0; i < bytes.length; i += PIECE) parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + PIECE)));
  return btoa(parts.join(""));
}

async function fileBytes(file) {
  if (file instanceof Uint8Array) return file;
  if (typeof file.arrayBuffer === "function") return new Uint8Array(await file.arrayBuffer());
  // Older blob implementations read only through a FileReader.
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(new Uint8Array(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(file);
  });
}

export const sessionFilesBackend = {
  // {ok: true, value: {text, pagesTotal, pagesUsed}} or {ok: false, error: {code, message}}.
  async read(file, fileName = file.name) {
    const size = typeof file.size === "number" ? file.size : file.length;
    if (size > MAX_FILE_BYTES) return { ok: false, error: sessionFileFailure("session_files.too_large") };
    let answer;
    try {
      const bytesBase64 = bytesToBase64(await fileBytes(file));
      answer = await invoke("session_file_read", { fileName: String(fileName ?? ""), bytesBase64 });
    } catch (err) {
      const code = err && typeof err === "object" && READ_CODES.includes(err.code) ? err.code : "session_files.unreadable";
      return { ok: false, error: sessionFileFailure(code) };
    }
    if (!answer || typeof answer.text !== "string") return { ok: false, error: sessionFileFailure("session_files.unreadable") };
    const pages = (v) => (Number.isInteger(v) && v >= 0 ? v : null);
    return { ok: true, value: { text: answer.text, pagesTotal: pages(answer.pagesTotal), pagesUsed: pages(answer.pagesUsed) } };
  },
};
