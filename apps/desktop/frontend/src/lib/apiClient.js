// The one client of the account service: it names the desktop version,
// raises the update gate from response headers and codes, and turns every
// failure into an error with a code and a sentence for the user.
import { appVersion } from "./bridge.js";

export const API_ORIGIN = "https://api.brisvander.app";
export const REQUEST_TIMEOUT_MS = 20000;

export const MESSAGES = {
  rate_limited: "Too many requests. Wait a moment and try again.",
  unknown_error: "Something went wrong.",
  network_error: "Could not reach the server.",
  timeout: "The server took too long to respond. Check your connection and try again.",
};

export class ApiError extends Error {
  constructor(code, message, status = 0) {
    super(message);
    this.name = "ApiError";
    this.code = code;
    this.status = status;
  }
}

// origin is the service's base address, or a function giving a promise of it.
export function createApiClient({
  fetchImpl = (...a) => fetch(...a),
  origin = API_ORIGIN,
  version = appVersion,
  gate = null,
  timeoutMs = REQUEST_TIMEOUT_MS,
} = {}) {
  return async function request(path, { method = "GET", body, headers = {} } = {}) {
    const h = { ...headers };
    const v = await version();
    if (v) h["X-Brisvander-Desktop-Version"] = v;
    if (body !== undefined) h["Content-Type"] = "application/json";
    const controller = new AbortController();
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      controller.abort();
    }, timeoutMs);
    let res;
    try {
      const base = typeof origin === "function" ? await origin() : origin;
      res = await fetchImpl(base + path, {
        method,
        headers: h,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: controller.signal,
      });
    } catch {
      throw timedOut ? new ApiError("timeout", MESSAGES.timeout) : new ApiError("network_error", MESSAGES.network_error);
    } finally {
      clearTimeout(timer);
    }
    const due = res.headers.get("x-brisvander-update-due");
    if (due && gate) gate.raiseDue(due);
    let data = null;
    try {
      const text = await res.text();
      data = text ? JSON.parse(text) : null;
    } catch {
      data = null;
    }
    if (res.ok) return data;
    const error = data && typeof data === "object" && data.error && typeof data.error === "object" ? data.error : null;
    if (res.status === 426 && error && error.code === "client_update_required" && gate) {
      gate.raiseRequired(data.downloadUrl ?? error.downloadUrl ?? null);
    }
    if (res.status === 429) throw new ApiError("rate_limited", MESSAGES.rate_limited, 429);
    if (error && typeof error.code === "string") {
      throw new ApiError(error.code, typeof error.message === "string" ? error.message : MESSAGES.unknown_error, res.status);
    }
    throw new ApiError("unknown_error", MESSAGES.unknown_error, res.status);
  };
}
