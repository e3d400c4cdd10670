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

// A start that failed because the on-device speech model isn't here yet:
// the back end's own words go to the diagnostics, the page says this.
export const SPEECH_MODEL_MISSING =
  "The on-device speech model, which turns what is said into text, isn't on this computer yet. It downloads when this computer is online.";
export const SPEECH_MODEL_LINK = { to: "/settings/computer#speech-model", label: "See its download" };

export function isSpeechModelMissing(raw) {
  return typeof raw === "string" && raw.includes("speech model is not on this computer");
}

// Starts the speech model's download now, and again whenever this computer
// comes back online until it is here; a download that fails offline shows
// in Settings, This computer.
let wantedOnline = null;
export function wantSpeechModel({ model = speechModel, target = typeof window === "undefined" ? null : window } = {}) {
  model.download().catch(() => undefined);
  if (!target || wantedOnline) return;
  wantedOnline = () =>
    model.state().then(
      (s) => {
        if (s && s.status === "ready") {
          target.removeEventListener("online", wantedOnline);
          wantedOnline = null;
        } else if (!s || s.status !== "downloading") model.download().catch(() => undefined);
      },
      () => undefined,
    );
  target.addEventListener("online", wantedOnline);
}

export function resetSpeechModelWantForTests(target = typeof window === "undefined" ? null : window) {
  if (target && wantedOnline) target.removeEventListener("online", wantedOnline);
  wantedOnline = null;
}
