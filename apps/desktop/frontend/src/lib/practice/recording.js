// A spoken answer: consent (on "/consents", which the account on this
// computer records too), the microphone's capture, then transcription;
// final texts are handed on, and stopping ends both in that order.
import { accountPost } from "../accountApi.js";
import { listen } from "../bridge.js";
import { captureSession } from "../bindings/captureSession.js";
import { transcriptionBridge } from "../bindings/transcriptionBridge.js";

export const POLICY_VERSION = 6;

export function selfPracticeConsent() {
  return {
    sessionType: "self_practice",
    captureMic: true,
    captureLoopback: false,
    screenshot: false,
    liveAnswers: false,
    externalModels: false,
    answerSource: "private",
    policyVersion: POLICY_VERSION,
  };
}

export async function recordConsent(post = accountPost) {
  const answer = await post("/consents", selfPracticeConsent());
  if (!answer || typeof answer.consentId !== "string") throw new Error("Couldn't record your consent. Try again.");
  return answer.consentId;
}

// Appends a final text after one space.
export function appendSpoken(answer, text) {
  const t = String(text || "").trim();
  if (!t) return answer;
  return answer.trim() ? answer.replace(/\s+$/, "") + " " + t : t;
}

export function createRecorder({
  consent = () => recordConsent(),
  capture = captureSession,
  bridge = transcriptionBridge,
  listenTo = listen,
  onInterim = () => {},
  onFinal = () => {},
  onError = () => {},
} = {}) {
  let unlisten = null;
  let running = false;
  let stopping = null;

  async function start() {
    await consent();
    unlisten = await listenTo("transcript-event", (p) => {
      if (!running || !p || typeof p !== "object") return;
      if (p.kind === "error") return onError(typeof p.message === "string" ? p.message : "");
      if (p.source !== "mic" || typeof p.text !== "string") return;
      if (p.kind === "interim") onInterim(p.text);
      else if (p.kind === "final") {
        onInterim("");
        onFinal(p.text);
      }
    });
    try {
      await capture.start();
    } catch (e) {
      drop();
      throw e;
    }
    try {
      await bridge.start();
    } catch (e) {
      drop();
      await capture.stop().catch(() => undefined);
      throw e;
    }
    running = true;
  }

  function drop() {
    if (unlisten) unlisten();
    unlisten = null;
  }

  function stop() {
    if (!running) return stopping || Promise.resolve();
    running = false;
    drop();
    stopping = (async () => {
      await bridge.stop().catch(() => undefined);
      await capture.stop().catch(() => undefined);
      stopping = null;
    })();
    return stopping;
  }

  return { start, stop, running: () => running };
}
