// Session files kept by the account service, with the same operations as
// the store on this computer. Uploads send the file's bytes with progress
// and a 60-second limit.
import { accountServiceAddress, api, bearer } from "../accountService.js";
import { appVersion } from "../bridge.js";
import { SESSION_FILE_MESSAGES, sessionFileFailure } from "./messages.js";
import { LIMITS } from "./purposes.js";

export const UPLOAD_TIMEOUT_MS = 60000;

const ok = (value) => ({ ok: true, value });
const failed = (code) => ({ ok: false, error: sessionFileFailure(code) });

// A failed request as a result: a known code keeps its message, a timeout
// reads as out of reach, anything else as unknown.
function failure(err) {
  const code = err && typeof err.code === "string" ? err.code : "";
  if (err && err.status === 413) return failed("session_files.too_large");
  if (code === "timeout") return failed("network_error");
  if (Object.hasOwn(SESSION_FILE_MESSAGES, code) && code !== "cancelled") return failed(code);
  return failed(serviceFailure(err && err.status, code));
}

// A refusal that is no session-file code: the account has no session files,
// or its service failed.
function serviceFailure(status, code) {
  if (code === "service.not_available" || status === 404) return "not_offered";
  return status >= 500 ? "server_error" : "unknown_error";
}

// status of an upload's answer, as a result.
export function uploadOutcome(status, body) {
  if (status >= 200 && status < 300) return body && typeof body === "object" ? ok(body) : failed("unknown_error");
  if (status === 413) return failed("session_files.too_large");
  if (status === 429) return failed("rate_limited");
  const code = body && body.error && typeof body.error.code === "string" ? body.error.code : "";
  return code.startsWith("session_files.") && Object.hasOwn(SESSION_FILE_MESSAGES, code) ? failed(code) : failed(serviceFailure(status, code));
}

export function createAccountSessionFileStore({
  workspaceId,
  session,
  request = api,
  origin = accountServiceAddress,
  version = appVersion,
  makeRequest = () => new XMLHttpRequest(),
}) {
  const q = (extra = {}) => new URLSearchParams({ workspaceId, ...extra }).toString();
  const headers = () => bearer(typeof session === "function" ? session() : session);
  const call = async (path, init = {}) => {
    try {
      return ok(await request(path, { ...init, headers: headers() }));
    } catch (err) {
      return failure(err);
    }
  };
  const list = async () => {
    const r = await call(`/session-files?${q()}`);
    if (!r.ok) return r;
    const v = r.value || {};
    return ok({ files: Array.isArray(v.files) ? v.files : [], choices: v.choices && typeof v.choices === "object" ? v.choices : {} });
  };

  const text = async (id) => {
    const r = await call(`/session-files/${encodeURIComponent(id)}?${q()}`);
    return r.ok ? ok(r.value && typeof r.value.text === "string" ? r.value.text : "") : r;
  };

  return {
    local: false,
    list,
    text,
    paste: ({ purpose, slot, keep, text }) =>
      String(text ?? "").trim() === ""
        ? Promise.resolve(failed("session_files.empty"))
        : call("/session-files/paste", { method: "POST", body: { workspaceId, purpose, slot, keep: keep === true, text } }),
    // signal: an AbortSignal by which the user stops the upload.
    async upload({ purpose, slot, keep, file, onProgress = () => {}, signal }) {
      if (file.size > LIMITS.maxFileBytes) return failed("session_files.too_large");
      let base;
      let v;
      try {
        base = await origin();
        v = await version();
      } catch {
        return failed("network_error");
      }
      const url = `${base}/session-files?${q({ purpose, slot: String(slot), keep: String(keep === true), fileName: file.name ?? "" })}`;
      return new Promise((resolve) => {
        const xhr = makeRequest();
        let settled = false;
        const settle = (r) => {
          if (!settled) {
            settled = true;
            resolve(r);
          }
        };
        xhr.open("POST", url);
        for (const [k, val] of Object.entries(headers())) xhr.setRequestHeader(k, val);
        if (v) xhr.setRequestHeader("X-Brisvander-Desktop-Version", v);
        xhr.setRequestHeader("Content-Type", "application/octet-stream");
        xhr.timeout = UPLOAD_TIMEOUT_MS;
        if (xhr.upload) xhr.upload.onprogress = (e) => e.lengthComputable && e.total > 0 && onProgress(e.loaded / e.total);
        xhr.onload = () => {
          let body = null;
          try {
            body = xhr.responseText ? JSON.parse(xhr.responseText) : null;
          } catch {
            body = null;
          }
          settle(uploadOutcome(xhr.status, body));
        };
        xhr.onerror = () => settle(failed("network_error"));
        xhr.ontimeout = () => settle(failed("network_error"));
        xhr.onabort = () => settle(failed("cancelled"));
        if (signal) {
          if (signal.aborted) {
            settle(failed("cancelled"));
            return;
          }
          signal.addEventListener("abort", () => xhr.abort(), { once: true });
        }
        xhr.send(file);
      });
    },
    setKeepChoice: (purpose, keep) =>
      call(`/session-files/choices/${encodeURIComponent(purpose)}`, { method: "POST", body: { workspaceId, keep: keep === true } }),
    remove: (id) => call(`/session-files/${encodeURIComponent(id)}?${q()}`, { method: "DELETE" }),
    removeAll: () => call(`/session-files?${q()}`, { method: "DELETE" }),
    async texts(ids) {
      const l = await list();
      if (!l.ok) return l;
      const files = l.value.files.filter((f) => ids.includes(f.id)).sort((a, b) => a.slot - b.slot);
      const out = [];
      for (const f of files) {
        const t = await text(f.id);
        if (!t.ok) return t;
        out.push({ id: f.id, slot: f.slot, purpose: f.purpose, fileName: f.fileName ?? null, text: t.value });
      }
      return ok(out);
    },
    markUsed: (ids) => call("/session-files/use", { method: "POST", body: { workspaceId, fileIds: ids } }),
    async latestKept(purpose) {
      const l = await list();
      if (!l.ok) return l;
      const kept = l.value.files.filter((f) => f.keep && f.purpose === purpose);
      return ok({ 1: kept.find((f) => f.slot === 1) ?? null, 2: kept.find((f) => f.slot === 2) ?? null });
    },
    prepare: (purpose, ids) => call("/session-files/prepare", { method: "POST", body: { workspaceId, purpose, fileIds: ids } }),
    terms: (ids) => call("/session-files/terms", { method: "POST", body: { workspaceId, fileIds: ids } }),
  };
}
