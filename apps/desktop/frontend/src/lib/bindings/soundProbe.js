// The short sound check before a session.
import { invoke } from "../bridge.js";

export const soundProbe = {
  start: () => invoke("sound_probe_start"),
  // {mic, loopback (each null or {samples, nonzero, peak, rms, tone}), micFailure, loopbackFailure, expired, soundServerFix}.
  read: () => invoke("sound_probe_read"),
  stop: () => invoke("sound_probe_stop"),
};
