// The one client of the account service: it names the desktop version,
// raises the update gate from response headers and codes, and turns every
// failure into an error with a code and a sentence for the user.
import { appVersion, invoke, isDesktop } from "./bridge.js";

export const API_ORIGIN = "https://api.brisvander.app";
// Where a phone or browser opens the signed-in application.
export const WEB_ORIGIN = "https://brisvander.app";
export const REQUEST_TIMEOUT_MS = 20000;
// An account-service answer is JSON of modest size; more is refused.
export const MAX_ANSWER_BYTES = 16 * 1024 * 1024;

export const MESSAGES = {
  rate_limited: "Too many requests. Wait a moment and try again.",
  unknown_error: "Something went wrong.",
  network_error: "Could not reach the server.",
  timeout: "The server took too long to respond. Check your connection and try again.",
  too_large: "The server's answer was larger than this app accepts.",
};

export class ApiError extends Error {
  constructor(code, message, status = 0) {
    super(message);
    this.name = "ApiError";
    this.code = code;
    this.status = status;
  }
}

// --- Egress reports: every byte the page moves itself reaches the ledger ---

const UNCOUNTED_STATUSES = new Set([101, 204, 205, 304]);

export function utf8Length(text) {
  return new TextEncoder().encode(String(text)).byteLength;
}

// A text body by its UTF-8 length, a file by its size, a buffer by its bytes.
export function bodySize(body) {
  if (body === undefined || body === null) return 0;
  if (typeof body === "string") return utf8Length(body);
  if (typeof Blob !== "undefined" && body instanceof Blob) return body.size;
  if (body instanceof ArrayBuffer || ArrayBuffer.isView(body)) return body.byteLength;
  if (typeof URLSearchParams !== "undefined" && body instanceof URLSearchParams) return utf8Length(body.toString());
  return 0;
}

function pathAndQuery(url) {
  try {
    const u = new URL(url, "http://localhost");
    return u.pathname + u.search;
  } catch {
    return String(url);
  }
}

// The default reporter: the back end's ledger inside the shell, else nothing.
// It answers the id of the row an event was stored as, when there is one.
export function reportEgress(event) {
  if (!isDesktop()) return undefined;
  return invoke("record_egress_event", event).catch(() => undefined);
}

// A request that got no answer at all (a network error) never left: the
// second report marks the row its first one was stored as, by the id that
// report answered, so a request alike recorded meanwhile keeps its own row.
function reportNotSent(report, recorded, event) {
  Promise.resolve(recorded).then(
    (id) => {
      if (Number.isSafeInteger(id) && id > 0) report({ ...event, notSentOf: id });
    },
    () => undefined,
  );
}

const neverAnswered = (err) => !(err && err.name === "AbortError");

function egressEvent(egress, url, method, direction, byteCount) {
  return {
    destination: egress.destination ?? "api",
    direction,
    byteCount,
    purpose: egress.purpose ?? `${method} ${pathAndQuery(url).split("?")[0]}`,
    category: egress.category ?? "account",
  };
}

// Reads a response body to its end, counting what arrived even when the
// read fails or is cancelled part way.
function tooLarge() {
  const err = new Error("The answer is larger than this app accepts.");
  err.code = "too_large";
  return err;
}

async function readCounted(res, maxBytes) {
  let received = 0;
  try {
    const length = res.headers && typeof res.headers.get === "function" ? Number(res.headers.get("content-length")) : NaN;
    if (Number.isFinite(length) && length > maxBytes) throw tooLarge();
    if (res.body && typeof res.body.getReader === "function") {
      const reader = res.body.getReader();
      const chunks = [];
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        received += value.byteLength;
        if (received > maxBytes) {
          reader.cancel().catch(() => undefined);
          throw tooLarge();
        }
        chunks.push(value);
      }
      const bytes = new Uint8Array(received);
      let at = 0;
      for (const c of chunks) {
        bytes.set(c, at);
        at += c.byteLength;
      }
      return { bytes, received };
    }
    if (typeof res.arrayBuffer === "function") {
      const bytes = new Uint8Array(await res.arrayBuffer());
      received = bytes.byteLength;
      if (received > maxBytes) throw tooLarge();
      return { bytes, received };
    }
    const text = await res.text();
    const bytes = new TextEncoder().encode(text);
    received = bytes.byteLength;
    if (received > maxBytes) throw tooLarge();
    return { bytes, received };
  } catch (err) {
    err.received = received;
    throw err;
  }
}

// A request to the page's own origin (the account service built into the
// program answers there) never leaves this computer: nothing to report.
function leavesComputer(url) {
  if (typeof location === "undefined") return true;
  try {
    const u = new URL(url, location.href);
    return !(u.protocol === location.protocol && u.host === location.host);
  } catch {
    return true;
  }
}

// One web request of the page, reported before sending and after its body:
// the answer is {res, bytes}; a failed body read still reports what came,
// and a body beyond maxBytes fails with the code "too_large".
export async function countedFetch(
  url,
  { fetchImpl = (...a) => fetch(...a), report: reportTo = reportEgress, egress = {}, method = "GET", maxBytes = Infinity, ...init } = {},
) {
  const report = leavesComputer(url) ? reportTo : () => undefined;
  const outbound = egressEvent(egress, url, method, "outbound", utf8Length(pathAndQuery(url)) + bodySize(init.body));
  const recorded = report(outbound);
  let res;
  try {
    res = await fetchImpl(url, { method, ...init });
  } catch (err) {
    // A cancel may come after the request went out: its row stays sent.
    if (neverAnswered(err)) reportNotSent(report, recorded, outbound);
    throw err;
  }
  const inbound = (n) => {
    if (n > 0 && !UNCOUNTED_STATUSES.has(res.status)) report(egressEvent(egress, url, method, "inbound", n));
  };
  try {
    const { bytes, received } = await readCounted(res, maxBytes);
    inbound(received);
    return { res, bytes };
  } catch (err) {
    inbound(err.received ?? 0);
    throw err;
  }
}

// An upload with progress: outbound before sending, the response text's
// UTF-8 length inbound when it is not empty. Answers {status, text}.
export function uploadWithProgress(url, { method = "PUT", body, headers = {}, onProgress = () => {}, egress = {}, report: reportTo = reportEgress, Xhr = XMLHttpRequest } = {}) {
  const report = leavesComputer(url) ? reportTo : () => undefined;
  const outbound = egressEvent(egress, url, method, "outbound", utf8Length(pathAndQuery(url)) + bodySize(body));
  const recorded = report(outbound);
  return new Promise((resolve, reject) => {
    const xhr = new Xhr();
    xhr.open(method, url);
    for (const [k, v] of Object.entries(headers)) xhr.setRequestHeader(k, v);
    let uploaded = 0;
    if (xhr.upload)
      xhr.upload.onprogress = (e) => {
        uploaded = Math.max(uploaded, Number(e.loaded) || 0);
        onProgress(e.loaded, e.total);
      };
    xhr.onload = () => {
      const text = typeof xhr.responseText === "string" ? xhr.responseText : "";
      if (text !== "") report(egressEvent(egress, url, method, "inbound", utf8Length(text)));
      resolve({ status: xhr.status, text });
    };
    xhr.onerror = () => {
      // Part of the body went out: the request left, though it failed.
      if (uploaded === 0) reportNotSent(report, recorded, outbound);
      reject(new ApiError("network_error", MESSAGES.network_error));
    };
    xhr.send(body ?? null);
  });
}

export const TALLY_EVERY_MS = 60000;

// Messages of a long-lived link summed per direction and reported once a
// minute and when the link closes, rather than one ledger row per message.
export function createEgressTally({ destination, purpose, category, report = reportEgress, every = TALLY_EVERY_MS }) {
  const sums = { outbound: 0, inbound: 0 };
  let timer = null;
  const size = (data) =>
    typeof data === "string" ? utf8Length(data) : data && typeof data.byteLength === "number" ? data.byteLength : data && typeof data.size === "number" ? data.size : 0;
  const flush = () => {
    for (const direction of ["outbound", "inbound"]) {
      if (sums[direction] > 0) report({ destination, direction, byteCount: sums[direction], purpose, category });
      sums[direction] = 0;
    }
  };
  return {
    add(direction, data) {
      sums[direction] += size(data);
      if (!timer) timer = setInterval(flush, every);
    },
    // The link closed: what is left is reported and the minute stops.
    close() {
      clearInterval(timer);
      timer = null;
      flush();
    },
  };
}

// origin is the service's base address, or a function giving a promise of it.
export function createApiClient({
  fetchImpl = (...a) => fetch(...a),
  origin = API_ORIGIN,
  version = appVersion,
  gate = null,
  timeoutMs = REQUEST_TIMEOUT_MS,
  report = reportEgress,
} = {}) {
  return async function request(path, { method = "GET", body, headers = {}, egress = {} } = {}) {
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
    let bytes = null;
    try {
      const base = typeof origin === "function" ? await origin() : origin;
      ({ res, bytes } = await countedFetch(base + path, {
        fetchImpl,
        report,
        egress,
        method,
        headers: h,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: controller.signal,
        maxBytes: MAX_ANSWER_BYTES,
      }));
    } catch (err) {
      if (err && err.code === "too_large") throw new ApiError("too_large", MESSAGES.too_large);
      throw timedOut ? new ApiError("timeout", MESSAGES.timeout) : new ApiError("network_error", MESSAGES.network_error);
    } finally {
      clearTimeout(timer);
    }
    const due = res.headers.get("x-brisvander-update-due");
    if (due && gate) gate.raiseDue(due);
    let data = null;
    try {
      const text = new TextDecoder().decode(bytes);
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
