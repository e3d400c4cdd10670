// The live session's transcription pipeline and the on-device speech model.
import { invoke, listen } from "../bridge.js";

// The arguments of a start from the live page: the session's shape always;
// cloud speech carries its own key terms, else the top-level list goes only
// when it holds any. notices false leaves out the session's desktop notices
// (no one speaking, the session ended by itself), as the user chose.
export function liveStartArgs({ sessionShape, micQuestions, cloud = null, keyterms = [], notices = true }) {
  const args = { sessionShape, micQuestions };
  if (notices === false) args.notices = false;
  if (cloud) args.cloud = cloud;
  else if (Array.isArray(keyterms) && keyterms.length > 0) args.keyterms = keyterms;
  return args;
}

export const transcriptionBridge = {
  start: (args = {}) => invoke("transcript_bridge_start", args),
  stop: () => invoke("transcript_bridge_stop"),
  pause: () => invoke("transcript_bridge_pause"),
  resume: () => invoke("transcript_bridge_resume"),
  stats: () => invoke("transcript_bridge_stats"),
  prewarm: ({ checks = false } = {}) => invoke("transcript_bridge_prewarm", checks ? { checks: true } : {}),
  setCloudAllowed: (allowed) => invoke("transcript_bridge_set_cloud_allowed", { allowed: allowed === true }),
  // A refusal sends both nulls; a failed answer is ignored, as the session
  // then goes on on the device.
  provideCloudSocket: ({ provider, socketUrl = null, authorization = null }) =>
    invoke("transcript_bridge_provide_cloud_socket", { provider, socketUrl, authorization }).catch(() => undefined),
  onCloudTokenRequest: (handler) =>
    listen("transcript-cloud-token-request-event", (p) => handler({ provider: p && typeof p.provider === "string" ? p.provider : "" })),
  onCloudUsage: (handler) =>
    listen("transcript-cloud-usage-event", (p) => {
      if (p && typeof p === "object") handler({ reportId: p.reportId, seconds: p.seconds, provider: p.provider });
    }),
};

const SPEECH_MODEL_STATUSES = ["ready", "downloading", "nospace", "failed", "missing"];

export const speechModel = {
  state: () => invoke("speech_model_state"),
  download: () => invoke("speech_model_download"),
  cancel: () => invoke("speech_model_cancel"),
  onProgress: (handler) =>
    listen("speech-model:progress", (p) => {
      if (p && SPEECH_MODEL_STATUSES.includes(p.status)) handler(p);
    }),
};
