// The running session's own clock and controls: the watchdog, upload and
// speech-state timers, the consent's four hours and its renewal, pause,
// inactivity, the speech busy notice and its switch to cloud speech, the
// cloud speech sockets and the memory pressure line.
import { errorText, invoke } from "../bridge.js";
import { preferredVendors, readLiveSettings } from "../liveSettings.js";
import { transcriptionBridge } from "../bindings/transcriptionBridge.js";
import { TEXT } from "./texts.js";
import { isRecord } from "./values.js";

export const UPLOAD_EVERY_MS = 15000;
export const CONSENT_MS = 4 * 60 * 60 * 1000;
export const RENEW_BEFORE_MS = 10 * 60 * 1000;
export const SPEECH_POLL_MS = 30000;

export function createRunning(ctx) {
  const { d, life, patch } = ctx;
  const may = life.permits;

  function startTimers(s) {
    s.intervals.push(setInterval(() => ctx.questions.watchdog(s), 1000));
    if (s.keepForNotes && s.liveSessionId) s.intervals.push(setInterval(() => may("timer", s) && ctx.questions.flushUploads(s), UPLOAD_EVERY_MS));
    if (s.cloudSpeech && !s.cloudOnly) s.intervals.push(setInterval(() => followSpeechState(s), SPEECH_POLL_MS));
    startConsentTimer(s, s.startedAt);
    ctx.cards.followModels(s);
  }

  function startConsentTimer(s, from) {
    clearTimeout(s.renewTimer);
    clearTimeout(s.consentTimer);
    const left = from + CONSENT_MS - d.now();
    patch({ reconsentDue: null });
    s.renewTimer = setTimeout(() => {
      if (!may("timer", s)) return;
      const due = from + CONSENT_MS;
      patch({ reconsentDue: due });
      ctx.phone.publish("session.reconsent_due", { dueAt: due });
    }, Math.max(0, left - RENEW_BEFORE_MS));
    s.consentTimer = setTimeout(() => {
      if (life.session === s) ctx.ending.end("consent");
    }, Math.max(0, left));
  }

  function clearTimers(s) {
    for (const t of s.timers) clearTimeout(t);
    for (const t of s.intervals) clearInterval(t);
    clearTimeout(s.renewTimer);
    clearTimeout(s.consentTimer);
    clearTimeout(s.keptTimer);
    ctx.cards.unfollowModels(s);
    s.timers = [];
    s.intervals = [];
  }

  // The desktop's Confirm again, and the phone's.
  async function renewConsent(s = life.session) {
    if (!may("control", s)) return;
    try {
      const consentId = await ctx.start.recordConsent(s);
      if (!may("control", s)) return;
      s.consentId = consentId;
      startConsentTimer(s, d.now());
      ctx.phone.publish("session.consent_renewed", {});
    } catch (err) {
      if (may("control", s)) patch({ notice: errorText(err) || TEXT.wrong });
    }
  }

  async function followSpeechState(s) {
    if (!may("timer", s)) return;
    const acct = await ctx.accountCalls.accountSettings();
    if (!may("timer", s)) return;
    const degraded = acct.speechState === "degraded";
    const was = s.acct.speechState === "degraded";
    s.acct = { ...s.acct, speechState: acct.speechState, providers: acct.providers };
    if (degraded === was) return;
    await transcriptionBridge.setCloudAllowed(!degraded).catch(() => {});
    patch({ speechTier: degraded ? { tier: "local", reason: "degraded" } : { tier: "cloud", reason: null } });
  }

  async function onCloudToken(p) {
    const provider = isRecord(p) && typeof p.provider === "string" ? p.provider : "";
    const s = life.session;
    const refuse = () => transcriptionBridge.provideCloudSocket({ provider });
    if (!may("cloudSocket", s) || !s.cloudStream) return refuse();
    if (!s.cloudOnly && (s.acct.speechState === "degraded" || (isRecord(s.acct.providers) && provider in s.acct.providers && s.acct.providers[provider] !== "ok"))) return refuse();
    try {
      const body = { provider };
      if (!s.english) body.liveSessionId = s.liveSessionId;
      const answer = await d.account.post("/live/transcription/token", body);
      // The session that asked has ended: its socket request went with it.
      if (life.session !== s) return;
      // One that is ending gets none: nothing more goes to the cloud.
      if (!may("cloudSocket", s)) return refuse();
      if (!isRecord(answer) || typeof answer.socketUrl !== "string" || typeof answer.authorization !== "string") throw new Error("no credential");
      await transcriptionBridge.provideCloudSocket({ provider, socketUrl: answer.socketUrl, authorization: answer.authorization });
      if (life.session === s) patch({ speechTier: { tier: "cloud", reason: null } });
    } catch {
      if (life.session !== s) return;
      await refuse();
      if (life.session === s && s.vendors.length && s.vendors[s.vendors.length - 1] === provider) patch({ speechTier: { tier: "local", reason: "unavailable" } });
    }
  }

  // The speech busy detector's notice, and its switch to cloud speech.
  function canSwitchToCloud() {
    const s = life.session;
    return !!s && !s.private && !s.cloudSpeech && s.acct.cloudSpeech === true;
  }

  function setSpeechBusy(busy) {
    if (!may("control", life.session)) return;
    const next = busy ? { busy: true, canSwitch: canSwitchToCloud() } : null;
    if (JSON.stringify(next) === JSON.stringify(ctx.state.speechBusy)) return;
    patch({ speechBusy: next });
    ctx.phone.publish("session.speech_busy", { busy: busy === true });
  }

  async function switchToCloud() {
    const s = life.session;
    if (!may("control", s) || !canSwitchToCloud()) return;
    s.cloudSpeech = true;
    s.cloudStream = ctx.state.othersAre === "in_room" ? "mic" : "loopback";
    s.vendors = preferredVendors(readLiveSettings(ctx.ws()), s.acct.vendors);
    try {
      await transcriptionBridge.stop();
      // Ending while the recognizer stopped: the end stops it too, and nothing starts again.
      if (!may("control", s)) return;
      await transcriptionBridge.start(ctx.start.transcriptionArgs(s));
      if (!may("control", s)) return;
      if (ctx.state.paused) await transcriptionBridge.pause();
      if (may("control", s)) patch({ speechTier: { tier: "cloud", reason: null }, speechStream: s.cloudStream, speechBusy: null });
    } catch (err) {
      if (may("control", s)) patch({ notice: errorText(err) || TEXT.speechStopped });
    }
  }

  async function markActivity() {
    await invoke("transcript_bridge_mark_activity").catch(() => {});
  }

  async function togglePause() {
    const s = life.session;
    if (!may("control", s) || !ctx.state.active) return;
    try {
      if (ctx.state.paused) {
        await transcriptionBridge.resume();
        if (may("control", s)) patch({ paused: false, status: TEXT.resumed });
      } else {
        await transcriptionBridge.pause();
        if (may("control", s)) patch({ paused: true, status: TEXT.paused });
      }
    } catch (err) {
      if (may("control", s)) patch({ notice: errorText(err) || TEXT.wrong });
    }
    if (may("control", s)) await markActivity();
  }

  function onInactivity(p) {
    if (!may("inactivity", life.session) || !isRecord(p)) return;
    if (p.kind === "warning") {
      const left = Number(p.secondsLeft);
      const until = d.now() + (Number.isFinite(left) && left > 0 ? left * 1000 : 0);
      patch({ inactivityWarning: until, silentSeconds: null });
      ctx.phone.publish("session.inactivity_warning", { endsAt: until });
      // The warning says how long it has been quiet, as the back end counts it.
      invoke("transcript_bridge_idle_seconds").then(
        (n) => {
          if (ctx.state.inactivityWarning === until && typeof n === "number" && Number.isFinite(n) && n >= 0) patch({ silentSeconds: Math.floor(n) });
        },
        () => {},
      );
    } else if (p.kind === "active") {
      patch({ inactivityWarning: null, silentSeconds: null });
      ctx.phone.publish("session.inactivity_cleared", {});
    } else ctx.ending.end("inactivity");
  }

  async function keepGoing() {
    if (!may("control", life.session)) return;
    await markActivity();
    patch({ inactivityWarning: null, silentSeconds: null });
  }

  function onMemory(p) {
    if (!isRecord(p) || !Number.isInteger(p.level)) return;
    patch({ memoryPressure: { level: p.level, rerankerShed: p.rerankerShed === true } });
  }

  return { startTimers, clearTimers, renewConsent, onCloudToken, setSpeechBusy, switchToCloud, markActivity, togglePause, onInactivity, keepGoing, onMemory };
}
