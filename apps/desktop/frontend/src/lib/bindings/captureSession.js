// The live session's capture of the microphone and this computer's sound.
import { invoke } from "../bridge.js";

const SOURCES = ["mic", "loopback"];
const KINDS = ["no_device", "busy", "open_failed", "disconnected", "stream_error", "no_sound_server"];

export const captureSession = {
  start: () => invoke("capture_session_start"),
  stop: () => invoke("capture_session_stop"),
  // The failures since the previous call; entries of another shape are dropped.
  async takeFailures() {
    const list = await invoke("capture_session_take_failures");
    if (!Array.isArray(list)) return [];
    return list.filter((f) => f && SOURCES.includes(f.source) && KINDS.includes(f.kind)).map((f) => ({ source: f.source, kind: f.kind }));
  },
};
