// Input levels of both sources during a session, as the back end meters them.
import { invoke } from "../bridge.js";

export const soundCheck = {
  // {mic, loopback}: each null or {levelDbfs, peak, clippedSamples, listeningMs, lastSignalAgoMs, speechMs}.
  levels: () => invoke("transcript_bridge_levels"),
};
