// The streamed answer: POST "/knowledge/local-answer-relay", one JSON event a
// line ("slow", "delta", "final", "error"). Lines that are not JSON objects
// and kinds we don't know are skipped; the stream's outcome is returned.
import { accountServiceAddress, bearer } from "../accountService.js";
import { appVersion } from "../bridge.js";
import { readSession } from "../session.js";

export const ANSWER_PATH = "/knowledge/local-answer-relay";
const MAX_LINE_CHARS = 1024 * 1024;
const MAX_FOLLOW_UPS = 3;

function readEvent(line) {
  if (line.length > MAX_LINE_CHARS) return null;
  try {
    const v = JSON.parse(line);
    return v && typeof v === "object" && !Array.isArray(v) && typeof v.type === "string" ? v : null;
  } catch {
    return null;
  }
}

const str = (v) => (typeof v === "string" ? v : "");

export function finalOf(event) {
  return {
    text: str(event.text),
    mode: str(event.mode) || "general",
    references: Array.isArray(event.references) ? event.references.filter((r) => r && typeof r === "object") : [],
    followUps: Array.isArray(event.followUps) ? event.followUps.filter((f) => typeof f === "string" && f.trim()).slice(0, MAX_FOLLOW_UPS) : [],
  };
}

// onEvent({type: "slow"} | {type: "delta", text}); resolves to
// {type: "final", ...finalOf} or {type: "error", code, message, words}
// where words tells whether any text had arrived.
export async function streamAnswer(body, { onEvent = () => {}, signal, fetchImpl = (...a) => fetch(...a) } = {}) {
  let words = false;
  const failed = (code, message) => ({ type: "error", code, message, words });
  let res;
  try {
    const headers = { "Content-Type": "application/json", Accept: "application/x-ndjson", ...bearer(readSession()) };
    const v = await appVersion();
    if (v) headers["X-Brisvander-Desktop-Version"] = v;
    const base = await accountServiceAddress();
    const s = readSession();
    res = await fetchImpl(base + ANSWER_PATH, {
      method: "POST",
      headers,
      body: JSON.stringify({ workspaceId: s && s.workspaceId, ...body }),
      signal,
    });
  } catch {
    return signal && signal.aborted ? failed("answer.cancelled", "") : failed("network_error", "");
  }
  if (!res.ok) {
    let error = null;
    try {
      const data = JSON.parse(await res.text());
      error = data && data.error && typeof data.error === "object" ? data.error : null;
    } catch {
      error = null;
    }
    return failed(error && typeof error.code === "string" ? error.code : "http_error", error ? str(error.message) : "");
  }
  if (!res.body || typeof res.body.getReader !== "function") return failed("stream_failed", "");
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let pending = "";
  const take = (line) => {
    const event = readEvent(line.trim());
    if (!event) return null;
    if (event.type === "slow") onEvent({ type: "slow" });
    else if (event.type === "delta" && typeof event.text === "string") {
      if (event.text) words = true;
      onEvent({ type: "delta", text: event.text });
    } else if (event.type === "final") return { type: "final", ...finalOf(event) };
    else if (event.type === "error") return failed(str(event.code) || "stream_failed", str(event.message));
    return null;
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      let nl;
      while ((nl = pending.indexOf("\n")) >= 0) {
        const outcome = take(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
        if (outcome) {
          reader.cancel().catch(() => {});
          return outcome;
        }
      }
      if (pending.length > MAX_LINE_CHARS) pending = "";
    }
  } catch {
    return signal && signal.aborted ? failed("answer.cancelled", "") : failed("interrupted", "");
  }
  const last = pending.trim() ? take(pending) : null;
  return last || failed("interrupted", "");
}

// The sentence an ended stream shows on its card; null for a silent end.
export function streamErrorText(outcome) {
  switch (outcome.code) {
    case "answer.cancelled":
      return null;
    case "stream_failed":
    case "http_error":
      return outcome.message || "The answer stream failed.";
    case "interrupted":
      return "The answer stream was interrupted.";
    case "network_error":
      return "Could not reach the server.";
    default:
      return outcome.message || "Something went wrong.";
  }
}

export function isDeadline(outcome) {
  return /deadline|timeout/.test(outcome.code || "");
}
