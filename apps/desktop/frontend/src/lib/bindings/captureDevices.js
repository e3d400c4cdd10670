// The devices each captured source may record during a session, by their
// descriptions, and the pick of one.
import { invoke } from "../bridge.js";

// One source's answer: null when it is not captured; entries of another shape are dropped.
function source(v) {
  if (!v || typeof v !== "object" || !Array.isArray(v.devices)) return null;
  const devices = v.devices.filter((d) => d && typeof d.id === "string" && typeof d.name === "string").map((d) => ({ id: d.id, name: d.name }));
  return { devices, current: typeof v.current === "string" ? v.current : null };
}

export const captureDevices = {
  async list() {
    const r = await invoke("capture_session_devices");
    return { mic: source(r && r.mic), loopback: source(r && r.loopback) };
  },
  choose: (sourceName, id) => invoke("capture_session_choose_device", { source: sourceName, id }),
};
