// The capture's status as the back end's workers tell it: each captured
// source's status ("none" while it records, "no_sound_server",
// "disconnected" while it waits for its device, …) and its restarts, under a
// sequence number that grows with every change, and the number of the
// capture it belongs to (session; null in a text of none). The page reads it
// once when a session starts and follows the event from then on; with no
// capture running the read answers null.
import { invoke, listen } from "../bridge.js";

const STATUSES = ["none", "no_device", "busy", "open_failed", "disconnected", "stream_error", "no_sound_server"];

function source(v) {
  if (!v || typeof v !== "object" || !STATUSES.includes(v.status)) return null;
  return { status: v.status, restarts: Number.isSafeInteger(v.restarts) && v.restarts >= 0 ? v.restarts : 0 };
}

// A status of another shape is null.
export function readCaptureStatus(v) {
  if (!v || typeof v !== "object" || !Number.isSafeInteger(v.seq)) return null;
  const session = Number.isSafeInteger(v.session) ? v.session : null;
  return { seq: v.seq, session, mic: source(v.mic), loopback: source(v.loopback) };
}

export const captureStatus = {
  read: () => invoke("capture_session_status").then(readCaptureStatus),
  // handler(status) for each status of the right shape; resolves to the unlisten.
  listen: (handler) =>
    listen("capture-status-event", (p) => {
      const s = readCaptureStatus(p);
      if (s) handler(s);
    }),
};
