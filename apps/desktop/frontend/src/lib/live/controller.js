// The live session as the page runs it: the start steps, the back end's
// events, the answer cards and their streams, the timers and the end. The
// page renders `getState()` and calls the actions; everything outside (the
// account service, the answer stream, the relay, the clock) is injected so
// the flows run the same under the tests' fakes.
import { accountGet, accountGetOffered, accountPost, notOffered } from "../accountApi.js";
import { api, bearer } from "../accountService.js";
import { errorText, invoke, isDesktop, listen } from "../bridge.js";
import { beforeSignOut, readEnrollment, readSession, saveSession, setSignInNotice, subscribeSession } from "../session.js";
import { deviceKey } from "../islands.js";
import { accountServiceAddress } from "../accountService.js";
import { compactState, compactWindow } from "../compactWindow.js";
import { keepsConversations, readLiveSettings, preferredVendors, speechChoice, writeLiveSetting } from "../liveSettings.js";
import { readStartChoices, writeStartChoices } from "./startChoices.js";
import { MIC_QUESTIONS_PREFIX } from "../liveSettings.js";
import { folders, search } from "../bindings/signedIn.js";
import { memoryNotes } from "../bindings/memoryNotes.js";
import { audioInput, readShortcuts, takenShortcutsText } from "../bindings/audioInput.js";
import { readinessLine, SCREENSHOT_DISPLAY_KEY } from "../bindings/readinessLine.js";
import { keptConversationsCopy } from "../bindings/keptConversationsCopy.js";
import { privateSessions } from "../bindings/privateSessions.js";
import { captureSession } from "../bindings/captureSession.js";
import { capturePermissions } from "../bindings/capturePermissions.js";
import { isSpeechModelMissing, liveStartArgs, SPEECH_MODEL_MISSING, transcriptionBridge, wantSpeechModel } from "../bindings/transcriptionBridge.js";
import { ANSWER_MODELS, models, modelsStore, modelsSummary, LIVE_MODELS } from "../bindings/models.js";
import { desktopRemoteStart } from "../realtime/remoteStart.js";
import { isEnglish, startRelaySession } from "../realtime/relay.js";
import { createSessionKey, keyFragment } from "../realtime/sealing.js";
import { relaySocketUrl } from "../realtime/link.js";
import { WEB_ORIGIN } from "../apiClient.js";
import { readRetention } from "../../components/settings/privacyData.js";
import { notificationWanted } from "../../components/settings/notificationPrefs.js";
import { initialLiveState, liveReducer } from "./liveState.js";
import { createQuestionIds, normaliseQuestion } from "./questionIds.js";
import { applyTranscript, openLineOf, tierAfterEvent } from "./transcript.js";
import { isDeadline, streamAnswer, streamErrorText } from "./answerStream.js";
import { buildSummary, finishedCard, keptQuestions } from "./summary.js";
import { accountFailureText, CONSENT_TEXTS, keptFailureText, reshapeFailedText, SESSION_TYPES, TEXT } from "./texts.js";
import { createPhoneRequests } from "./phoneRequests.js";

export const POLICY_VERSION = 6;
export const UPLOAD_EVERY_MS = 15000;
export const CONSENT_MS = 4 * 60 * 60 * 1000;
export const RENEW_BEFORE_MS = 10 * 60 * 1000;
export const ASK_AFTER_MS = 6000;
export const FAIL_AFTER_MS = 75000;
export const KEPT_SAVE_DELAY_MS = 3000;
export const CHECK_CONTEXT_MS = 30000;
export const CHECK_CONTEXT_CHARS = 2000;
export const REPAIR_WAIT_MS = 500;
export const PROVIDER_RETRY_MS = 300;
export const HAND_STEP_MS = 200;
export const HAND_WAIT_MS = 8000;
export const PENDING_WRITES_MS = 3000;
export const SPEECH_POLL_MS = 30000;
export const NOTES_COUNTED = 200;
const HINT_TERMS = 40;
const HINT_TITLES = 10;
const HINT_CHARS = 120;
const SKIPPED_LIMIT = 200;

export const LISTENED_EVENTS = [
  "transcript-event", "asr-endpoint-event", "question-cascade-event", "question-trigger-event", "live-answer-context-event",
  "live-inactivity", "transcript-cloud-token-request-event", "tray-end-session", "tray-someone-objected", "memory-elasticity-event",
];

export class StartError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const text = (v) => (typeof v === "string" ? v : "");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function sha256Hex(value) {
  const bytes = new TextEncoder().encode(value);
  const digest = await crypto.subtle.digest("SHA-256", bytes);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The account's live settings, with the built-in account's answer (none) as defaults.
export const ACCOUNT_DEFAULTS = {
  liveLanguage: null,
  speechState: "ok",
  providers: {},
  vendors: [],
  cloudSpeech: false,
  cloudAnswers: false,
  memoryCheck: true,
  questionCheckContext: false,
  repairHints: false,
  speechTailGate: false,
  // null: the period chosen in Settings, Privacy on this computer.
  retentionDays: null,
  vocabulary: [],
};

function readAccountSettings(v) {
  const out = { ...ACCOUNT_DEFAULTS };
  if (!isRecord(v)) return out;
  for (const k of ["cloudSpeech", "cloudAnswers", "memoryCheck", "questionCheckContext", "repairHints", "speechTailGate"])
    if (typeof v[k] === "boolean") out[k] = v[k];
  if (typeof v.liveLanguage === "string" && v.liveLanguage) out.liveLanguage = v.liveLanguage;
  if (v.speechState === "degraded" || v.speechState === "ok") out.speechState = v.speechState;
  if (isRecord(v.providers)) out.providers = v.providers;
  if (Array.isArray(v.vendors)) out.vendors = v.vendors.filter((x) => typeof x === "string");
  if (Number.isInteger(v.retentionDays) && v.retentionDays > 0) out.retentionDays = v.retentionDays;
  if (Array.isArray(v.vocabulary)) out.vocabulary = v.vocabulary.filter((x) => typeof x === "string" && x.trim());
  return out;
}

// What the account answers when the access token ran out (or was never sent).
const signInRefused = (err) => !!err && (err.code === "auth.missing_token" || err.code === "auth.invalid_token");

// A fresh access token for a request the service refused.
async function refreshSignInOnce() {
  const s = readSession();
  if (!s || !s.refreshToken) throw new Error("no sign-in to refresh");
  const next = await api("/auth/refresh", { method: "POST", body: { refreshToken: s.refreshToken } });
  if (!next || typeof next.accessToken !== "string") throw new Error("no token");
  await saveSession({ accessToken: next.accessToken, refreshToken: next.refreshToken || s.refreshToken, workspaceId: next.workspaceId || s.workspaceId });
}

async function enrollmentLink() {
  const e = readEnrollment();
  if (!e || !e.deviceId || !e.refreshToken) return null;
  const address = await accountServiceAddress();
  return { address, deviceId: e.deviceId, refreshToken: e.refreshToken, sign: deviceKey.sign };
}

export function createLiveController(deps = {}) {
  const d = {
    desktop: isDesktop(),
    account: { get: accountGet, getOffered: accountGetOffered, post: accountPost },
    stream: streamAnswer,
    openRelay: startRelaySession,
    relayLink: enrollmentLink,
    webOrigin: WEB_ORIGIN,
    refreshSignIn: refreshSignInOnce,
    now: () => Date.now(),
    newId: () => crypto.randomUUID(),
    enrolled: () => readEnrollment() !== null,
    workspaceId: () => (readSession() || {}).workspaceId || "",
    storage: globalThis.localStorage,
    // The session files of the picker, maybe as a promise: [{name, text, keep, local, aboutYou, terms}].
    sessionFiles: () => [],
    forgetSessionFiles: () => {},
    // The page's on-device model state: its readiness gate and notice.
    models: modelsStore,
    // Calls its listener on each change of the sign-in.
    watchSignIn: subscribeSession,
    signedIn: () => readSession() !== null,
    // Takes a step that the user's sign-out waits for while still signed in,
    // and what the sign-in page then says.
    beforeSignOut,
    signInNotice: setSignInNotice,
    ...deps,
  };
  const ws = () => d.workspaceId();
  let state = initialLiveState(liveDefaults());
  const subscribers = new Set();
  let session = null;
  // The ended session whose summary is shown: what finishes after the end
  // (keeping a private session, deleting it) touches only that summary.
  let summaryOwner = null;
  // The private sessions still being kept, which a sign-out waits for.
  const keepsUnderway = new Set();
  let cardSeq = 0;
  let lineSeq = 0;
  const questionIds = createQuestionIds(() => `q-${d.newId()}`);
  const checkCache = new Map();
  let unlisteners = [];

  // The next session starts from the user's last choices, also after the
  // window was closed and opened again.
  function liveDefaults() {
    const s = readLiveSettings(d.workspaceId());
    return { answerSource: s.answerSource, answerStyle: s.answerStyle, ...readStartChoices(d.storage, d.workspaceId()) };
  }

  function dispatch(action) {
    const before = state;
    state = liveReducer(state, action);
    if (state === before) return;
    subscribers.forEach((fn) => fn());
    if (state.liveAnswers !== before.liveAnswers) answersChanged();
  }
  const patch = (p) => dispatch({ type: "patch", patch: p });
  const patchCard = (id, p) => dispatch({ type: "card", id, patch: p });
  const cardById = (id) => state.liveAnswers.find((c) => c.id === id) || null;
  // The session still takes what is asked of it: it runs and is not ending.
  // What waited (a reply, a timer, the phone) checks this again before it acts.
  const running = (s) => !!s && session === s && !s.ending;

  function publish(type, payload, meta) {
    if (!session || !session.relay) return;
    try {
      session.relay.publish(type, payload, meta);
    } catch {
      // The phone misses this one; the session goes on.
    }
  }

  // The promise, in `set` until it settles.
  function hold(set, promise) {
    set.add(promise);
    const done = () => set.delete(promise);
    promise.then(done, done);
    return promise;
  }

  function track(promise) {
    return session ? hold(session.writes, promise) : promise;
  }

  // A fresh access token once the account refused the one sent. Requests
  // refused together share one refresh: each would otherwise spend the same
  // refresh token.
  let refreshing = null;
  function refreshSignIn() {
    if (!refreshing) refreshing = Promise.resolve().then(() => d.refreshSignIn()).finally(() => (refreshing = null));
    return refreshing;
  }

  // An account request sent once more with a fresh token when the account
  // refused the sign-in: a long session outlives its access token.
  async function postSignedIn(path, body) {
    try {
      return await d.account.post(path, body);
    } catch (err) {
      if (!signInRefused(err)) throw err;
      try {
        await refreshSignIn();
      } catch {
        throw err;
      }
      return d.account.post(path, body);
    }
  }

  // Resolves once `ready()` holds, asked again at each change of the state.
  function until(ready) {
    return new Promise((resolve) => {
      const check = () => {
        if (!ready()) return;
        subscribers.delete(check);
        resolve();
      };
      subscribers.add(check);
      check();
    });
  }

  // ---- settings and the memory check -------------------------------------------

  // remember: the user chose these on the start panel; they are kept for
  // the next page (the consent boxes never are).
  function setSettings(p, { remember = false } = {}) {
    const style = state.answerStyle;
    const chip = state.answerChip;
    dispatch({ type: "settings", patch: p });
    if (remember) rememberStartChoices(p);
    if ("answerSource" in p) compactMirror();
    if (state.answerStyle !== style) publish("session.answer_style", { style: state.answerStyle });
    if (state.answerChip !== chip) publish("session.answer_chip", { chip: state.answerChip });
  }

  function rememberStartChoices(p) {
    const workspace = ws();
    if (!workspace) return;
    for (const field of ["answerSource", "answerStyle"]) {
      if (!(field in p)) continue;
      try {
        writeLiveSetting(workspace, field, p[field]);
      } catch {
        // Not kept: the next page starts from the earlier choice.
      }
    }
    writeStartChoices(d.storage, workspace, p);
  }

  async function accountSettings() {
    try {
      return readAccountSettings(await d.account.getOffered("/live/settings"));
    } catch {
      return { ...ACCOUNT_DEFAULTS };
    }
  }

  // The user's speech place for the chosen session.
  function speechPlace(answerSource, sessionType) {
    if (answerSource === "private") return "computer";
    const choice = state.speech || speechChoice(readLiveSettings(ws()));
    if (choice) return choice;
    return sessionType === "mock_interview" ? "computer" : "cloud";
  }

  async function startCheck() {
    try {
      const c = await invoke("live_start_check");
      return isRecord(c) ? c : null;
    } catch {
      return null;
    }
  }

  // The screen to show before a start, or null to start as chosen.
  function memoryScreenFor(check, acct) {
    if (!check) return null;
    const cloudHere = state.answerSource === "always_cloud" && speechPlace(state.answerSource, state.sessionType) === "cloud";
    const band = !cloudHere && (check.band === "floor" || check.band === "advisory") ? check.band : null;
    const diskLow = check.diskLow === true;
    if (!band && !diskLow) return null;
    // The free space of the disk that holds the data folder, in gigabytes.
    const free = check.freeDiskBytes === null || check.freeDiskBytes === undefined ? NaN : Number(check.freeDiskBytes);
    const gb = Number.isFinite(free) ? Math.floor((free / 1e9) * 10) / 10 : null;
    const online = typeof navigator === "undefined" || navigator.onLine !== false;
    return {
      band,
      diskLow,
      freeGb: gb,
      cloudOffered: band !== null && online && acct.cloudSpeech && acct.cloudAnswers,
      continueOffered: band !== "floor",
      recheckOffered: band === "floor",
    };
  }

  // The Start button.
  async function requestStart() {
    if (state.busy || state.active) return;
    patch({ status: "", error: null, busy: true, memoryScreen: null });
    const acct = await accountSettings();
    const screen = acct.memoryCheck ? memoryScreenFor(await startCheck(), acct) : null;
    if (screen) {
      patch({ busy: false, memoryScreen: screen });
      return;
    }
    patch({ busy: false });
    await start({ acct }).catch(() => {
      // The page shows the failure as its error.
    });
  }

  async function memoryChoice(choice) {
    const screen = state.memoryScreen;
    if (!screen) return;
    if (choice === "recheck") {
      patch({ memoryScreen: null });
      return requestStart();
    }
    patch({ memoryScreen: null });
    const shown = () => {
      // The page shows the failure as its error.
    };
    if (choice === "cloud" && screen.cloudOffered) return start({ cloudChoice: true }).catch(shown);
    if (choice === "continue" && screen.continueOffered) return start({}).catch(shown);
  }

  // Consent is given for one session, by the one signed in: after a sign-out
  // the boxes and the last start's error are not there for whoever signs in
  // next, nor the last session's summary, cards and transcript.
  function signedOut() {
    if (d.signedIn() || session || state.busy) return;
    dispatch({ type: "settings", patch: { thirdPartyNotified: false, sessionLineConfirmed: false, saveToAccount: false } });
    patch({ error: null, memoryScreen: null });
    forgetLastSession();
  }
  d.watchSignIn(signedOut);

  // A private session still being kept goes on: it keeps its own record, not the page's.
  function forgetLastSession() {
    if (!summaryOwner && !state.summary && !state.liveAnswers.length && !state.transcriptLines.length) return;
    summaryOwner = null;
    dispatch({ type: "sessionReset" });
    patch({ status: "", captureSessionId: null, sessionStartedAt: null, speechTier: null, speechStream: null });
    if (d.desktop) compactWindow.update(compactState([], { active: false, clickThroughKey: null, privateSession: false })).catch(() => {});
  }

  // The user's sign-out waits for this while the account still answers: the
  // running session ends as End session ends it, the delete that the
  // summary's ticked box asks for is carried out, and each private session
  // still being kept is kept (and deleted where that was asked). A delete that
  // could not be done is said on the sign-in page.
  async function settleForSignOut() {
    await endAndKeep();
    await until(() => !(summaryOwner && summaryOwner.closing));
    const sum = state.summary;
    const owner = summaryOwner;
    if (sum && sum.offerDelete && sum.deleteTicked) await closeSummary();
    await Promise.allSettled([...keepsUnderway]);
    const failed = state.summary && state.summary.deleteError ? state.summary : null;
    const untold = [
      failed && failed.privateSession ? TEXT.privateDeleteFailed : null,
      failed && failed.liveSessionId && !(owner && owner.accountDeleted) ? TEXT.accountDeleteFailed : null,
      failed && owner && owner.keptHere ? TEXT.keptDeleteFailedSignedOut : null,
      state.notice === TEXT.privateDeleteFailed ? TEXT.privateDeleteFailed : null,
    ].filter(Boolean);
    if (untold.length) d.signInNotice([...new Set(untold)].join(" "));
  }
  d.beforeSignOut(settleForSignOut);

  // ---- start ---------------------------------------------------------------------

  function consentBody({ sessionType, answerSource, digests }) {
    return {
      captureMic: true,
      captureLoopback: true,
      screenshot: false,
      liveAnswers: true,
      externalModels: answerSource !== "private",
      thirdPartyNotified: true,
      answerSource,
      sessionType,
      policyVersion: POLICY_VERSION,
      textDigests: digests,
    };
  }

  async function shownDigests(sessionType) {
    const t = SESSION_TYPES.find((s) => s.value === sessionType);
    const digests = {
      presented: await sha256Hex(t ? t.description : ""),
      responsibility: await sha256Hex(CONSENT_TEXTS.responsibility),
      disclosure: await sha256Hex(CONSENT_TEXTS.disclosure.join("\n")),
    };
    if (sessionType === "ai_permitted_session") digests.permission = await sha256Hex(CONSENT_TEXTS.permission);
    if (sessionType === "mock_interview") digests.practice = await sha256Hex(CONSENT_TEXTS.practice);
    return digests;
  }

  function micQuestionsFor(sessionType) {
    let v = null;
    try {
      v = d.storage.getItem(MIC_QUESTIONS_PREFIX + ws());
    } catch {
      v = null;
    }
    if (v === "clarify_only" || v === "off") return v;
    if (v === "all") return "all";
    return sessionType === "mock_interview" ? "clarify_only" : "all";
  }

  async function recordConsent(s) {
    const answer = await d.account.post("/consents", consentBody({ sessionType: s.sessionType, answerSource: s.answerSource, digests: await shownDigests(s.sessionType) }));
    if (!answer || typeof answer.consentId !== "string") throw new StartError("consent_failed", "Couldn't record your consent. Try again.");
    return answer.consentId;
  }

  // opts: {cloudChoice, remote: {consentId, ...settings}, acct}
  async function start(opts = {}) {
    if (state.busy || state.active) throw new StartError("busy", "A session is already starting or running.");
    const restore = { answerSource: state.answerSource, saveToAccount: state.saveToAccount, keepForNotes: state.keepForNotes };
    patch({ status: "", error: null, busy: true, memoryScreen: null });
    const undo = [];
    const s = {
      id: null,
      writes: new Set(),
      timers: [],
      intervals: [],
      verdicts: new Map(),
      lastLoopback: null,
      streams: new Map(),
      questionInfo: new Map(),
      askedLines: new Set(),
      uploads: [],
      // Final lines heard for the transcript kept for notes, and those the account took.
      linesHeard: 0,
      linesTaken: 0,
      ended: false,
      relay: null,
    };
    try {
      const acct = opts.acct || (await accountSettings());
      s.acct = acct;
      // 1. This computer must be connected.
      if (!d.enrolled()) throw new StartError("not_connected", TEXT.notConnected);
      // 2. The microphone.
      const perm = await capturePermissions.status();
      if (perm.microphone === "denied") throw new StartError("mic_denied", `${TEXT.micDenied[0]} ${TEXT.micDenied[1]}${TEXT.micDenied[2]}`);
      // 3. Confirmations (a remote start brings the consent the phone recorded).
      if (!opts.remote) {
        if (!state.thirdPartyNotified) throw new StartError("not_notified", TEXT.notNotified);
        if (state.sessionType === "ai_permitted_session" && !state.sessionLineConfirmed) throw new StartError("not_confirmed", TEXT.needPermission);
        if (state.sessionType === "mock_interview" && !state.sessionLineConfirmed) throw new StartError("not_confirmed", TEXT.needPractice);
      }
      if (opts.cloudChoice) {
        const wasPrivate = state.answerSource === "private";
        setSettings({ answerSource: "always_cloud", ...(wasPrivate ? { saveToAccount: false } : {}) });
        s.dropLocalFiles = wasPrivate;
      }
      s.sessionType = state.sessionType;
      s.answerSource = state.answerSource;
      s.private = s.answerSource === "private";
      s.saveToAccount = state.saveToAccount && !s.private;
      s.keepForNotes = state.keepForNotes && !s.private;
      // Again, the styles, code versions and the answers' language are
      // Cloud AI's: only where the account offers it, and never in a private
      // session, which answers from this computer only.
      s.cloudAnswers = !s.private && acct.cloudAnswers === true;
      // 4. Live language.
      s.liveLanguage = s.private ? "en" : acct.liveLanguage || readLiveSettings(ws()).liveLanguage || "en";
      s.english = isEnglish(s.liveLanguage);
      // 5. Consent.
      s.consentId = opts.remote ? opts.remote.consentId : await recordConsent(s);
      // 6. The session id and the cloud-speech decision.
      s.id = d.newId();
      const place = speechPlace(s.answerSource, s.sessionType);
      s.cloudSpeech = !!opts.cloudChoice || !s.english || place === "cloud";
      s.cloudOnly = !!opts.cloudChoice;
      s.cloudStream = s.cloudSpeech ? (state.othersAre === "in_room" ? "mic" : "loopback") : null;
      s.vendors = s.cloudSpeech ? preferredVendors(readLiveSettings(ws()), acct.vendors) : [];
      s.files = (await sessionFilesOf()).filter((f) => !(s.dropLocalFiles && f.local));
      patch({ speechTier: s.cloudSpeech ? { tier: "cloud", reason: null } : { tier: "local", reason: null }, speechStream: s.cloudStream });
      // 7. Capture.
      await captureSession.start();
      undo.push(() => captureSession.stop());
      // 8. The live session on the account.
      if (!s.private) {
        const body = { consentId: s.consentId, saveTurns: s.saveToAccount };
        if (!s.english) body.liveLanguage = s.liveLanguage;
        let live;
        try {
          live = await d.account.post("/prep/sessions/live", body);
        } catch (err) {
          // The account on this computer keeps no live sessions: say what does work.
          if (notOffered(err)) throw new StartError("live_session_unavailable", TEXT.accountSessionsOff);
          throw err;
        }
        if (!live || typeof live.sessionId !== "string") throw new StartError("live_session_failed", TEXT.wrong);
        s.liveSessionId = live.sessionId;
        s.displayLanguage = text(live.displayLanguage) || null;
        undo.push(() => d.account.post("/prep/sessions/live/end", { sessionId: s.liveSessionId }));
      }
      // 9. Memory notes, the capture state and the relay.
      const notes = await memoryNotes.list(ws());
      s.notesCounted = Math.min(notes.length, NOTES_COUNTED);
      s.notes = notes.slice(0, NOTES_COUNTED);
      s.models = await modelStateOf();
      dispatch({ type: "sessionReset" });
      s.startedAt = d.now();
      session = s;
      await openRelay(s);
      undo.push(() => closeRelay(s));
      await indexSessionFiles(s);
      // 10. Transcription.
      await transcriptionBridge.start(transcriptionArgs(s));
      undo.push(() => transcriptionBridge.stop());
      // 11. Active.
      summaryOwner = null;
      patch({ active: true, busy: false, paused: false, status: TEXT.started, captureSessionId: s.id, sessionStartedAt: s.startedAt, summary: null });
      startTimers(s);
      if (d.desktop) await holdShortcuts(s);
      if (opts.remote) desktopRemoteStart.notify().catch(() => {});
      compactMirror();
      if (s.private) publish("session.private", { private: true });
      publishOffers(s);
      return s;
    } catch (err) {
      // 12. Nothing stays running, and the Cloud AI choice is undone.
      if (session === s) session = null;
      for (const fn of undo.reverse()) {
        try {
          await fn();
        } catch {
          // Undoing goes on with the next step.
        }
      }
      clearTimers(s);
      const message = err instanceof StartError ? err.message : startFailureText(errorText(err)) || TEXT.wrong;
      dispatch({ type: "settings", patch: restore });
      patch({ busy: false, active: false, error: message, speechTier: null, speechStream: null, captureSessionId: null, sessionStartedAt: null });
      throw err instanceof StartError ? err : new StartError("start_failed", message);
    }
  }

  // The back end's own words (the model's download addresses and their
  // errors) are for the diagnostics; the page says what the user can do.
  function startFailureText(raw) {
    if (raw.startsWith("failed to resolve the VAD model")) return TEXT.vadMissing;
    if (isSpeechModelMissing(raw)) {
      wantSpeechModel();
      return SPEECH_MODEL_MISSING;
    }
    return raw;
  }

  async function openRelay(s) {
    let link = null;
    try {
      link = await d.relayLink();
    } catch {
      link = null;
    }
    if (!link) return;
    try {
      const sealKey = s.private ? await createSessionKey() : null;
      // Whatever comes back passes the phone's gate before it acts here.
      const gate = createPhoneRequests({ sealKey, act: phoneActions(s), now: d.now });
      s.relay = d.openRelay({ link, liveLanguage: s.english ? null : s.liveLanguage, sealKey, onRequest: (m) => gate.take(m) });
      // Only an account service with a relay socket can be followed.
      if (relaySocketUrl(link.address)) patch({ phoneLink: `${d.webOrigin}/live${sealKey ? await keyFragment(sealKey) : ""}` });
    } catch {
      s.relay = null;
    }
  }

  function closeRelay(s) {
    if (!s.relay) return;
    try {
      s.relay.end();
    } catch {
      // Already gone.
    }
    s.relay = null;
  }

  // A failed read of the chosen files starts the session without them.
  async function sessionFilesOf() {
    try {
      const files = await d.sessionFiles();
      return Array.isArray(files) ? files.filter((f) => f && typeof f.name === "string") : [];
    } catch {
      return [];
    }
  }

  // The model state the cards read; a store that cannot start leaves the cards without it.
  async function modelStateOf() {
    try {
      const m = d.models();
      await m.start();
      return m;
    } catch {
      return null;
    }
  }

  async function indexSessionFiles(s) {
    const items = s.files.filter((f) => typeof f.text === "string" && f.text.trim()).map((f) => ({ name: f.name, text: f.text }));
    if (!items.length) return;
    try {
      await invoke("session_files_index", { files: items });
    } catch {
      // Reads as none indexed: answers then come from the kept material alone.
    }
  }

  function keytermsOf(s) {
    if (s.private) return [];
    const terms = [];
    for (const f of s.files) for (const t of Array.isArray(f.terms) ? f.terms : []) if (typeof t === "string" && t.trim()) terms.push(t.trim());
    for (const t of s.acct.vocabulary) terms.push(t.trim());
    return [...new Set(terms)];
  }

  function transcriptionArgs(s) {
    const shape = {
      sessionShape: s.sessionType === "mock_interview" ? "interview" : "live",
      micQuestions: micQuestionsFor(s.sessionType),
      notices: notificationWanted("sessions"),
    };
    s.micQuestions = shape.micQuestions;
    const keyterms = keytermsOf(s);
    if (!s.cloudSpeech) return liveStartArgs({ ...shape, keyterms });
    const cloud = { sources: [s.cloudStream], vendors: s.vendors, keyterms };
    if (s.acct.speechTailGate) cloud.speechTailGate = true;
    if (s.cloudOnly) cloud.cloudOnly = true;
    if (!s.english) cloud.languages = [s.liveLanguage, "en"];
    return liveStartArgs({ ...shape, cloud });
  }

  async function holdShortcuts(s) {
    const shortcuts = readShortcuts(d.storage);
    s.shortcuts = shortcuts;
    try {
      s.unlistenShortcut = await listen("live-shortcut", (action) => onShortcut(action));
    } catch {
      s.unlistenShortcut = null;
    }
    try {
      const taken = await audioInput.setShortcuts(shortcuts);
      const note = takenShortcutsText(taken, shortcuts);
      if (note) patch({ notice: note });
    } catch {
      // Without shortcuts the buttons still work.
    }
  }

  // ---- timers --------------------------------------------------------------------

  function later(s, ms, fn) {
    const t = setTimeout(fn, ms);
    s.timers.push(t);
    return t;
  }

  function startTimers(s) {
    s.intervals.push(setInterval(() => watchdog(s), 1000));
    if (s.keepForNotes && s.liveSessionId) s.intervals.push(setInterval(() => flushUploads(s), UPLOAD_EVERY_MS));
    if (s.cloudSpeech && !s.cloudOnly) s.intervals.push(setInterval(() => followSpeechState(s), SPEECH_POLL_MS));
    startConsentTimer(s, s.startedAt);
  }

  function startConsentTimer(s, from) {
    clearTimeout(s.renewTimer);
    clearTimeout(s.consentTimer);
    const left = from + CONSENT_MS - d.now();
    patch({ reconsentDue: null });
    s.renewTimer = setTimeout(() => {
      if (!running(s)) return;
      const due = from + CONSENT_MS;
      patch({ reconsentDue: due });
      publish("session.reconsent_due", { dueAt: due });
    }, Math.max(0, left - RENEW_BEFORE_MS));
    s.consentTimer = setTimeout(() => {
      if (session === s) end("consent");
    }, Math.max(0, left));
  }

  function clearTimers(s) {
    for (const t of s.timers) clearTimeout(t);
    for (const t of s.intervals) clearInterval(t);
    clearTimeout(s.renewTimer);
    clearTimeout(s.consentTimer);
    clearTimeout(s.keptTimer);
    s.timers = [];
    s.intervals = [];
  }

  // The desktop's Confirm again, and the phone's.
  async function renewConsent(s = session) {
    if (!running(s)) return;
    try {
      const consentId = await recordConsent(s);
      if (!running(s)) return;
      s.consentId = consentId;
      startConsentTimer(s, d.now());
      publish("session.consent_renewed", {});
    } catch (err) {
      if (running(s)) patch({ notice: errorText(err) || TEXT.wrong });
    }
  }

  async function followSpeechState(s) {
    const acct = await accountSettings();
    if (!running(s)) return;
    const degraded = acct.speechState === "degraded";
    const was = s.acct.speechState === "degraded";
    s.acct = { ...s.acct, speechState: acct.speechState, providers: acct.providers };
    if (degraded === was) return;
    await transcriptionBridge.setCloudAllowed(!degraded).catch(() => {});
    patch({ speechTier: degraded ? { tier: "local", reason: "degraded" } : { tier: "cloud", reason: null } });
  }

  // ---- transcript ----------------------------------------------------------------

  function onTranscript(p) {
    const s = session;
    if (!s || !isRecord(p)) return;
    const kind = p.kind;
    if (kind === "error") return patch({ notice: TEXT.speechStopped });
    if (kind === "reconnecting") {
      if (s.cloudOnly) patch({ speechTier: { tier: "cloud", reason: "reconnecting" } });
      return;
    }
    if (kind === "tier") {
      const tier = tierAfterEvent({ cloudSpeech: s.cloudSpeech, cloudOnly: s.cloudOnly, speechDegraded: s.acct.speechState === "degraded" }, p.tier);
      if (tier) patch({ speechTier: tier });
      return;
    }
    const { lines, finalLine } = applyTranscript(state.transcriptLines, p, { now: d.now(), newId: () => `line-${++lineSeq}` });
    if (lines !== state.transcriptLines) patch({ transcriptLines: lines, ...testAudioLine(s, lines, p.source) });
    if (!finalLine) return;
    if (s.keepForNotes && s.liveSessionId) {
      s.uploads.push({ source: finalLine.source, text: finalLine.text, spanStartMicros: finalLine.spanStartMicros ?? null, spanEndMicros: finalLine.spanEndMicros ?? null });
      s.linesHeard++;
    }
    const otherSide = finalLine.source === (state.othersAre === "in_room" ? "mic" : "loopback");
    if (!s.english && !s.private && otherSide && !state.screenshot) detectAcrossLanguages(s, finalLine);
  }

  // The other side's lines while the test audio plays came from it.
  function testAudioLine(s, lines, source) {
    if (!s.testAudio || source !== "loopback") return {};
    const line = lines[openLineOf(lines, source)] || [...lines].reverse().find((l) => l.source === source);
    if (!line || state.testAudioIds.has(line.id)) return {};
    return { testAudioIds: new Set([...state.testAudioIds, line.id]) };
  }

  function setTestAudio(playing) {
    if (session) session.testAudio = playing === true;
  }

  async function detectAcrossLanguages(s, line) {
    if (!running(s)) return;
    const previous = s.previousOther || null;
    s.previousOther = line.text;
    try {
      const answer = await d.account.post("/live/questions/detect", { liveSessionId: s.liveSessionId, text: line.text, previous });
      if (session === s && isRecord(answer) && typeof answer.question === "string" && answer.question.trim()) askQuestion(answer.question, line.source);
    } catch {
      // Not found is the same as no question.
    }
  }

  function flushUploads(s) {
    if (!s.uploads.length || !s.liveSessionId) return Promise.resolve();
    const lines = s.uploads.splice(0);
    return track(
      postSignedIn("/prep/sessions/live/transcript", { sessionId: s.liveSessionId, lines }).then(
        () => {
          s.linesTaken += lines.length;
        },
        (err) => {
          // Sent again with the next batch; the summary says why if none goes.
          s.uploadError = err;
          s.uploads.unshift(...lines);
        },
      ),
    );
  }

  async function onCloudToken(p) {
    const provider = isRecord(p) && typeof p.provider === "string" ? p.provider : "";
    const s = session;
    const refuse = () => transcriptionBridge.provideCloudSocket({ provider });
    if (!running(s) || !s.cloudStream) return refuse();
    if (!s.cloudOnly && (s.acct.speechState === "degraded" || (isRecord(s.acct.providers) && provider in s.acct.providers && s.acct.providers[provider] !== "ok"))) return refuse();
    try {
      const body = { provider };
      if (!s.english) body.liveSessionId = s.liveSessionId;
      const answer = await d.account.post("/live/transcription/token", body);
      // The session that asked has ended: its socket request went with it.
      if (session !== s) return;
      // One that is ending gets none: nothing more goes to the cloud.
      if (s.ending) return refuse();
      if (!isRecord(answer) || typeof answer.socketUrl !== "string" || typeof answer.authorization !== "string") throw new Error("no credential");
      await transcriptionBridge.provideCloudSocket({ provider, socketUrl: answer.socketUrl, authorization: answer.authorization });
      if (session === s) patch({ speechTier: { tier: "cloud", reason: null } });
    } catch {
      if (session !== s) return;
      await refuse();
      if (session === s && s.vendors.length && s.vendors[s.vendors.length - 1] === provider) patch({ speechTier: { tier: "local", reason: "unavailable" } });
    }
  }

  // ---- questions -----------------------------------------------------------------

  function heldBack(source) {
    return source === "mic" && session && session.micQuestions === "off";
  }

  function addDetected(id, source, questionText, extra = {}) {
    const s = session;
    if (!s.questionInfo.has(id)) s.questionInfo.set(id, { detectedAt: d.now(), ...extra });
    dispatch({ type: "detected", question: { id, source, text: questionText } });
    publish("question.detected", { id, source, text: questionText });
  }

  function addSkipped(item) {
    if (state.suppressedQuestions.length >= SKIPPED_LIMIT) return;
    dispatch({ type: "suppressed", item });
    publish("question.suppressed", { id: item.id, reason: item.reason });
  }

  async function onCascade(p) {
    const s = session;
    if (!running(s) || !isRecord(p) || typeof p.text !== "string" || typeof p.source !== "string") return;
    s.verdicts.set(normaliseQuestion(p.text), p.verdict === "likely_question" ? "question" : "other");
    let context = null;
    if (p.source === "loopback") {
      const last = s.lastLoopback;
      if (last && d.now() - last.at <= CHECK_CONTEXT_MS) context = last.text.slice(-CHECK_CONTEXT_CHARS);
      s.lastLoopback = { text: p.text, at: d.now() };
    }
    if (p.verdict !== "uncertain" || !s.english || p.source !== "loopback" || state.screenshot || s.private) return;
    if (!s.acct.questionCheckContext) context = null;
    const key = JSON.stringify([p.text, context]);
    let yes = checkCache.get(key);
    if (yes === undefined) {
      try {
        const answer = await d.account.post("/question-check", context ? { text: p.text, context } : { text: p.text });
        yes = isRecord(answer) && answer.answer === "yes";
        checkCache.set(key, yes);
      } catch {
        return;
      }
    }
    if (yes && session === s) askQuestion(context ? `${context} ${p.text}` : p.text, "loopback");
  }

  function onTrigger(p) {
    const s = session;
    if (!s || !isRecord(p) || !s.english || state.screenshot) return;
    const source = text(p.source);
    const qText = text(p.text) || text(p.normalizedText);
    if (!qText.trim()) return;
    const id = questionIds.idFor(text(p.normalizedText) || qText, d.now());
    if (p.kind === "triggered") {
      if (heldBack(source)) return addSkipped({ id, source, text: qText, reason: "answer_mode", askAs: text(p.normalizedText) || qText });
      const relatedIds = Array.isArray(p.relatedIds) ? p.relatedIds.filter((x) => typeof x === "string") : [];
      addDetected(id, source, qText, {
        correlationId: text(p.correlationId) || null,
        relation: text(p.relation) || "new",
        relatedIds,
        unsure: p.unsure === true,
        repeatOf: text(p.repeatOf) || null,
      });
      if (p.relation === "clarifies") {
        for (const c of state.liveAnswers)
          if (!c.done && (relatedIds.includes(c.questionId) || relatedIds.includes(c.correlationId))) stopCard(c.id, { stopped: true, error: TEXT.clarified });
      }
      return;
    }
    const reason = text(p.reason) || "suppressed";
    if (reason === "directed_at_user" && s.sessionType === "mock_interview" && s.files.some((f) => f.aboutYou && text(f.text).trim())) {
      return askQuestion(qText, source, { questionId: id });
    }
    if (reason === "duplicate") {
      const of = text(p.duplicateOf);
      const earlier = state.liveAnswers.find((c) => (c.questionId === of || c.correlationId === of) && c.done && !c.error);
      if (earlier) {
        const card = newCard({ questionId: id, correlationId: text(p.correlationId) || null, source, question: earlier.question });
        dispatch({ type: "addCard", card: { ...card, text: earlier.text, mode: earlier.mode, references: earlier.references, done: true, askedEarlier: true, repeatOf: earlier.id } });
        return;
      }
    }
    addSkipped({ id, source, text: qText, reason, askAs: text(p.normalizedText) || undefined });
  }

  function watchdog(s) {
    if (!running(s)) return;
    const now = d.now();
    for (const q of state.detectedQuestions) {
      const info = s.questionInfo.get(q.id);
      if (!info || info.settled) continue;
      const card = state.liveAnswers.find((c) => c.questionId === q.id);
      if (card && card.done) {
        info.settled = true;
      } else if (!card && now - info.detectedAt >= ASK_AFTER_MS) {
        askQuestion(q.text, q.source, { questionId: q.id });
      } else if (card && now - info.detectedAt >= FAIL_AFTER_MS) {
        info.settled = true;
        stopCard(card.id, { error: TEXT.unfinished, reaskable: true });
      }
    }
  }

  function stopCard(id, p) {
    const ctl = session && session.streams.get(id);
    if (ctl) {
      session.streams.delete(id);
      ctl.abort();
    }
    patchCard(id, { done: true, streaming: false, ...p });
  }

  // ---- cards ---------------------------------------------------------------------

  function newCard({ questionId, correlationId = null, source, question, searchedAs = null }) {
    const info = (session && session.questionInfo.get(questionId)) || {};
    return {
      id: `card-${++cardSeq}`,
      questionId,
      correlationId: correlationId || info.correlationId || null,
      source,
      question,
      searchedAs,
      text: "",
      instantText: null,
      done: false,
      error: null,
      confidenceMarginal: false,
      feedback: null,
      keptLocal: false,
      mode: null,
      references: [],
      followUps: [],
      relation: info.relation || "new",
      relatedIds: info.relatedIds || [],
      unsure: info.unsure === true,
      repeatOf: info.repeatOf || null,
      cloudReason: null,
      cloudOffer: null,
      closest: null,
      instantPassage: null,
      ...modelLines(),
      notesQuestions: notesFor(question),
      notice: null,
      reaskable: false,
      reshapeable: !!(session && session.cloudAnswers),
      numbered: cardSeq,
      stopped: false,
      streaming: false,
      slow: false,
      evidence: [],
    };
  }

  // While the models this session answers with are not all on this computer,
  // a card says how far their download is; a failed download is its notice.
  function modelLines() {
    const m = session && session.models;
    if (!m) return { readiness: null, modelNotice: null };
    let gate = null;
    let notice = null;
    try {
      gate = m.gate(session.private ? ANSWER_MODELS : LIVE_MODELS);
      notice = m.notice();
    } catch {
      return { readiness: null, modelNotice: null };
    }
    return {
      readiness: gate && gate.open === false && typeof gate.label === "string" ? gate.label : null,
      modelNotice: isRecord(notice) && notice.kind === "failed" ? notice : null,
    };
  }

  // The user's own notes kept for this same question, newest first.
  function notesFor(question) {
    const notes = (session && session.notes) || [];
    const asked = normaliseQuestion(question);
    if (!asked) return [];
    return notes.filter((n) => typeof n.question === "string" && normaliseQuestion(n.question) === asked).map((n) => ({ id: n.id, text: n.text }));
  }

  // The passage an instant answer came from, for the card's source line.
  const passageOf = (ic) => ({ text: text(ic.passage), contextHeader: text(ic.contextHeader), relativePath: text(ic.relativePath), page: ic.page ?? null });

  // Also while the session ends: the end's finish of the transcription brings
  // the last words said, whose card is kept (a Cloud answer is not started).
  function onAnswerContext(p) {
    const s = session;
    if (!s || !isRecord(p) || !s.english || state.screenshot) return;
    const source = text(p.source);
    if (heldBack(source)) return;
    const qText = text(p.askedAs) || text(p.normalizedText);
    if (!qText.trim()) return;
    const correlationId = text(p.correlationId) || null;
    const known = state.detectedQuestions.find((q) => correlationId && s.questionInfo.get(q.id)?.correlationId === correlationId);
    const questionId = known ? known.id : questionIds.idFor(text(p.normalizedText) || qText, d.now());
    if (!known) addDetected(questionId, source, qText, { correlationId });
    if (state.liveAnswers.some((c) => c.questionId === questionId && !c.error)) return;
    const ic = isRecord(p.instantCard) ? p.instantCard : null;
    const bridgeText = ic && isRecord(ic.bridge) ? text(ic.bridge.text) : "";
    const answerText = ic ? text(ic.text) : "";
    const instant = [bridgeText, answerText].filter((t) => t.trim()).join(" ") || null;
    const evidence = Array.isArray(p.evidence) ? p.evidence.filter((e) => isRecord(e) && typeof e.text === "string") : [];
    const card = {
      ...newCard({ questionId, correlationId, source, question: qText, searchedAs: text(p.searchedAs) || null }),
      instantText: instant,
      instantPassage: ic ? passageOf(ic) : null,
      keptLocal: !!(ic && ic.keptLocal === true),
      confidenceMarginal: p.retrievalConfidenceMarginal === true,
      evidence,
      closest: p.closestOnly === true && ic ? text(ic.passage) || answerText : null,
    };
    const path = text(p.answerPath);
    const needsRepair = p.needsRepair === true;
    if (s.private) {
      // Cloud AI is offered on the card only where the account has it.
      const offer = s.acct.cloudAnswers === true && (!instant || path === "instant_then_refine" || needsRepair || p.reasoningHeavy === true);
      const synced = evidence.filter((e) => e.origin === "synced_bundle");
      dispatch({
        type: "addCard",
        card: {
          ...card,
          text: instant || "",
          done: true,
          mode: "kept_local",
          cloudOffer: offer ? { offered: true, passages: synced, withheld: evidence.length - synced.length, needsExplanation: !instant } : null,
        },
      });
      if (instant) publishFinished(card, instant);
      return;
    }
    const final = instant && s.answerSource !== "always_cloud" && (path === "kept_local_only" || (path === "instant_only" && !needsRepair));
    if (final) {
      dispatch({ type: "addCard", card: { ...card, text: instant, done: true, mode: "grounded" } });
      publish("answer.completed", { id: card.id, text: instant }, { correlationId });
      return;
    }
    dispatch({ type: "addCard", card });
    refine(card.id, {
      needsRepair,
      candidateKeyterms: Array.isArray(p.candidateKeyterms) ? p.candidateKeyterms : [],
      retrievedTitles: Array.isArray(p.retrievedTitles) ? p.retrievedTitles : [],
    });
  }

  // A card answered at once, without a stream, as the phone sees it.
  function publishFinished(card, answerText) {
    publish("answer.started", { id: card.id, question: card.question }, { correlationId: card.correlationId });
    publish("answer.completed", { id: card.id, text: answerText }, { correlationId: card.correlationId });
  }

  async function repairQuestion(question) {
    let corrected = null;
    try {
      const answer = await Promise.race([d.account.post("/transcript-repair/resolve", { question }), sleep(REPAIR_WAIT_MS).then(() => null)]);
      corrected = isRecord(answer) && typeof answer.corrected === "string" ? answer.corrected.trim() : null;
    } catch {
      corrected = null;
    }
    if (!corrected || corrected === question) return question;
    try {
      const gate = await invoke("gate_transcript_repair", { original: question, proposed: corrected, notesTerms: [] });
      return isRecord(gate) && gate.kind === "accepted" && typeof gate.repaired === "string" && gate.repaired.trim() ? gate.repaired : question;
    } catch {
      return question;
    }
  }

  const cut = (list, n) => list.filter((x) => typeof x === "string").slice(0, n).map((x) => Array.from(x).slice(0, HINT_CHARS).join(""));

  async function refine(cardId, { needsRepair = false, candidateKeyterms = [], retrievedTitles = [] } = {}) {
    const s = session;
    const card = cardById(cardId);
    if (!s || !card) return;
    let question = card.question;
    let hints = null;
    if (needsRepair) {
      if (s.acct.repairHints) hints = { candidateKeyterms: cut(candidateKeyterms, HINT_TERMS), retrievedTitles: cut(retrievedTitles, HINT_TITLES) };
      else question = await repairQuestion(question);
      if (!running(s)) return cutShort(cardId);
      if (question !== card.question) patchCard(cardId, { question });
    }
    await runStream(cardId, { question, hints });
  }

  function streamBody(card, { question, hints, style, codeLanguage }) {
    const s = session;
    const body = {
      question: question || card.question,
      evidence: card.evidence,
      session: {
        liveSessionId: s.liveSessionId || null,
        sessionType: s.sessionType,
        answerSource: s.answerSource,
        answerStyle: style || state.answerStyle,
        instantAnswer: card.instantText,
      },
    };
    if (s.cloudAnswers && s.displayLanguage) body.session.displayLanguage = s.displayLanguage;
    if (hints) body.hints = hints;
    if (codeLanguage) body.codeLanguage = codeLanguage;
    return body;
  }

  // A card whose answer can no longer start (its session is ending or over) is cut short.
  function cutShort(cardId) {
    const c = cardById(cardId);
    if (c && !c.done) patchCard(cardId, { done: true, streaming: false, stopped: true });
  }

  async function runStream(cardId, opts) {
    const s = session;
    let card = cardById(cardId);
    if (!running(s)) return cutShort(cardId);
    if (!card || s.streams.has(cardId)) return;
    const tried = { auth: false, provider: false, consent: false };
    // A finished answer being reshaped comes back whole when the new one fails.
    const before = card.done && !card.error && card.text ? { text: card.text, mode: card.mode, references: card.references, followUps: card.followUps } : null;
    patchCard(cardId, { text: "", done: false, error: null, reshapeError: null, streaming: true, slow: false, reaskable: false });
    publish("answer.started", { id: cardId, question: card.question }, { correlationId: card.correlationId });
    for (;;) {
      card = cardById(cardId);
      const ctl = new AbortController();
      s.streams.set(cardId, ctl);
      let words = "";
      const outcome = await d.stream(streamBody(card, opts), {
        signal: ctl.signal,
        onEvent: (e) => {
          if (s.streams.get(cardId) !== ctl) return;
          if (e.type === "slow") patchCard(cardId, { slow: true });
          else if (e.type === "delta") {
            words += e.text;
            patchCard(cardId, (c) => ({ text: c.text + e.text }));
            publish("answer.delta", { id: cardId, text: e.text }, { correlationId: card.correlationId });
          }
        },
      });
      // Stopped by the watchdog, a newer question or the end: that card is settled.
      if (s.streams.get(cardId) !== ctl) return;
      s.streams.delete(cardId);
      if (outcome.type === "final") {
        patchCard(cardId, { text: outcome.text || words, mode: outcome.mode, references: outcome.references, followUps: outcome.followUps, done: true, streaming: false });
        publish("answer.completed", { id: cardId, text: outcome.text || words }, { correlationId: card.correlationId });
        return;
      }
      const none = !outcome.words && !words;
      if (signInRefused(outcome) && none && !tried.auth) {
        tried.auth = true;
        try {
          await refreshSignIn();
          if (!running(s)) return cutShort(cardId);
          continue;
        } catch {
          // Falls through to the card's error.
        }
      }
      if (outcome.code === "llm.provider_unreachable" && none && !tried.provider) {
        tried.provider = true;
        await sleep(PROVIDER_RETRY_MS);
        if (!running(s)) return cutShort(cardId);
        continue;
      }
      const folderPassages = card.evidence.filter((e) => e.origin === "local_folder");
      if (outcome.code === "consent.missing" && folderPassages.length && !tried.consent) {
        tried.consent = true;
        const sources = [...new Set(folderPassages.map((e) => e.sourceId).filter((x) => typeof x === "string"))];
        for (const id of sources) await folders.setCloudRead(id, null).catch(() => {});
        if (!running(s)) return cutShort(cardId);
        patchCard(cardId, { evidence: card.evidence.filter((e) => e.origin !== "local_folder"), notice: TEXT.folderConsent, text: "" });
        continue;
      }
      const message = streamErrorText(outcome);
      if (before) {
        patchCard(cardId, { ...before, done: true, streaming: false, reshapeError: reshapeFailedText(opts, message) });
        publish("answer.completed", { id: cardId, text: before.text }, { correlationId: card.correlationId });
        return;
      }
      patchCard(cardId, { done: true, streaming: false, error: message, reaskable: message !== null && isDeadline(outcome) });
      return;
    }
  }

  // A question asked by hand, from the phone, a screenshot or the watchdog:
  // a detected entry and a card at once.
  async function askQuestion(questionText, source, { questionId = null } = {}) {
    const s = session;
    const q = String(questionText ?? "").trim();
    if (!running(s) || !q) return null;
    const id = questionId || questionIds.idFor(q, d.now());
    if (!state.detectedQuestions.some((x) => x.id === id)) addDetected(id, source, q);
    if (state.liveAnswers.some((c) => c.questionId === id && !c.error && !c.stopped)) return null;
    const card = newCard({ questionId: id, source, question: q });
    dispatch({ type: "addCard", card });
    if (s.private) {
      let best = null;
      try {
        best = await search.best(q);
      } catch {
        best = null;
      }
      // Ending or ended meanwhile: the end settles its card, and its relay is gone.
      if (!running(s)) return card.id;
      const passage = isRecord(best) && typeof best.text === "string" && best.text.trim() ? best : null;
      const nothing = "Nothing on this computer answers this yet.";
      patchCard(card.id, passage ? { text: passage.text, done: true, mode: "kept_local", keptLocal: true, instantPassage: passageOf(passage) } : { done: true, error: nothing });
      publishFinished(card, passage ? passage.text : nothing);
      return card.id;
    }
    if (s.english) {
      let hits = [];
      try {
        hits = await search.passages(q);
      } catch {
        hits = [];
      }
      if (!running(s)) return card.id;
      const evidence = (Array.isArray(hits) ? hits : []).filter((h) => isRecord(h) && typeof h.text === "string").map((h) => ({
        chunkId: h.chunk_id, text: h.text, contextHeader: h.context_header, origin: h.origin, sourceId: h.source_id, relativePath: h.relative_path, page: h.page ?? null, readWithCloud: h.read_with_cloud === true,
      }));
      patchCard(card.id, { evidence });
    }
    if (!running(s)) return card.id;
    await runStream(card.id, { question: q });
    return card.id;
  }

  // Asking a transcript line by hand (or the "answer" shortcut's line).
  async function askLine(lineId) {
    const s = session;
    const line = state.transcriptLines.find((l) => l.id === lineId);
    if (!running(s) || !line || s.askedLines.has(lineId)) return;
    s.askedLines.add(lineId);
    patch({ askedLines: [...s.askedLines] });
    if (s.english) {
      for (;;) {
        const l = state.transcriptLines.find((x) => x.id === lineId) || line;
        const norm = normaliseQuestion(l.text);
        if (state.liveAnswers.some((c) => normaliseQuestion(c.question) === norm)) return;
        if (l.final && d.now() - l.endedAt >= HAND_WAIT_MS) break;
        if (l.final && s.verdicts.get(norm) === "other") break;
        await sleep(HAND_STEP_MS);
        if (!running(s)) return;
      }
    }
    const l = state.transcriptLines.find((x) => x.id === lineId) || line;
    await askQuestion(l.text, l.source);
  }

  function onShortcut(action) {
    if (!state.active) return;
    if (action === "screenshot") screenshot();
    else if (action === "click_through") compactWindow.setClickThrough(null).catch(() => {});
    else if (action === "answer") {
      const latest = [...state.transcriptLines].reverse().find((l) => l.source === "loopback" && l.final);
      if (latest) askLine(latest.id);
    }
  }

  async function typed(questionText) {
    if (!running(session)) return;
    markActivity();
    await askQuestion(questionText, "typed");
  }

  // False when the card takes no follow-up (none, not finished, or asked).
  function followUp(cardId, question) {
    const card = cardById(cardId);
    if (!running(session) || !card || !card.done || card.followUpAsked) return false;
    patchCard(cardId, { followUpAsked: true });
    return askQuestion(question, "typed");
  }

  // "again", a style, or a code language: the finished card is answered anew.
  function reshape(cardId, { style = null, codeLanguage = null } = {}) {
    const card = cardById(cardId);
    if (!running(session) || !card || !card.done || card.streaming || !card.reshapeable) return false;
    runStream(cardId, { question: card.question, style, codeLanguage });
    return true;
  }

  function askCloud(cardId) {
    const card = cardById(cardId);
    if (!running(session) || !card || !card.cloudOffer) return;
    patchCard(cardId, { evidence: card.cloudOffer.passages, cloudOffer: { ...card.cloudOffer, offered: false }, cloudReason: "asked" });
    return runStream(cardId, { question: card.question, cloud: true });
  }

  function feedback(cardId, value) {
    const card = cardById(cardId);
    if (!card || !card.done) return;
    patchCard(cardId, { feedback: value });
    if (session && !session.private && session.liveSessionId)
      track(d.account.post("/answers/feedback", { liveSessionId: session.liveSessionId, cardId, feedback: value }).catch(() => {}));
  }

  // ---- screenshots ---------------------------------------------------------------

  async function hasScreenshotConsent(s) {
    if (s.screenshotConsent) return true;
    try {
      const list = await d.account.get("/consents");
      const consents = isRecord(list) && Array.isArray(list.consents) ? list.consents : [];
      s.screenshotConsent = consents.some((c) => isRecord(c) && c.screenshot === true && (c.captureSessionId === s.id || c.liveSessionId === s.liveSessionId));
    } catch {
      s.screenshotConsent = false;
    }
    return s.screenshotConsent;
  }

  async function screenshot({ fromPhone = false, displayId } = {}) {
    const s = session;
    if (!s || !state.active) return patch({ notice: TEXT.noSession });
    if (s.ending) return;
    if (s.private) return patch({ notice: TEXT.privateScreenshots });
    if (!fromPhone && !(await hasScreenshotConsent(s))) {
      if (running(s)) patch({ screenshot: { ...(state.screenshot || {}), phase: "consent" } });
      return;
    }
    const displays = await readinessLine.listDisplays();
    // Every step after a wait belongs to the session that asked: a capture of
    // a session that is ending or has ended is neither taken nor sent.
    if (!running(s)) return;
    let chosen = displayId ?? null;
    if (chosen === null) {
      let stored = null;
      try {
        stored = d.storage.getItem(SCREENSHOT_DISPLAY_KEY);
      } catch {
        stored = null;
      }
      const usable = displays.find((x) => String(x.id) === stored);
      if (usable) chosen = usable.id;
      else if (!fromPhone && displays.length > 1) return patch({ screenshot: { ...(state.screenshot || {}), phase: "display", displays } });
    }
    const previous = state.screenshot && state.screenshot.draft ? state.screenshot.draft : null;
    let image;
    try {
      image = await readinessLine.capture({ displayId: chosen, joinOnto: previous ? previous.image : null });
    } catch {
      if (!running(s)) return;
      return patch({ notice: TEXT.captureFailed, screenshot: previous ? state.screenshot : null });
    }
    if (!running(s)) return;
    if (!isRecord(image) || typeof image.image !== "string") return patch({ notice: TEXT.captureFailed });
    s.captures = (s.captures || 0) + 1;
    if (s.captures === 1 || s.captures === 3) audioInput.raiseMain().catch(() => {});
    try {
      const draft = await d.account.post("/screenshots/drafts", { liveSessionId: s.liveSessionId, image: image.image, mime: image.mime, joinOnto: previous ? previous.draftId : null });
      if (!running(s)) return;
      if (!isRecord(draft) || typeof draft.draftId !== "string") throw new Error(TEXT.wrong);
      const mime = image.mime === "image/jpeg" ? "image/jpeg" : "image/png";
      const preview = { draftId: draft.draftId, width: draft.width, height: draft.height, image: image.image, mime };
      patch({ screenshot: { phase: "preview", draft: preview } });
      publish("screenshot.preview_ready", { draftId: draft.draftId, width: draft.width, height: draft.height });
    } catch (err) {
      if (running(s)) patch({ notice: errorText(err) || TEXT.wrong });
    }
  }

  async function recordScreenshotConsent() {
    const s = session;
    if (!running(s)) return;
    try {
      await d.account.post("/consents", { screenshot: true, captureSessionId: s.id, liveSessionId: s.liveSessionId || null, policyVersion: POLICY_VERSION });
      s.screenshotConsent = true;
      if (!running(s)) return;
      patch({ screenshot: null });
      await screenshot();
    } catch (err) {
      if (running(s)) patch({ notice: errorText(err) || TEXT.wrong, screenshot: null });
    }
  }

  function chooseDisplay(id) {
    try {
      d.storage.setItem(SCREENSHOT_DISPLAY_KEY, String(id));
    } catch {
      // Asked again next time.
    }
    patch({ screenshot: null });
    return screenshot({ displayId: id });
  }

  // draftId: the phone's own photo, sent as a draft of the session; else this page's preview.
  async function sendScreenshot({ prompt = "", region = null, draftId = null } = {}) {
    const s = session;
    const shot = state.screenshot;
    const draft = draftId || (shot && shot.draft ? shot.draft.draftId : null);
    if (!running(s) || !draft || s.private) return;
    // The phone's own photo has no preview here to mark as being read.
    if (shot && shot.draft) patch({ screenshot: { ...shot, phase: "reading" } });
    try {
      const answer = await d.account.post("/screenshots/drafts/questions", { draftId: draft, prompt, region });
      if (!running(s)) return;
      const questions = isRecord(answer) && Array.isArray(answer.questions) ? answer.questions.filter((q) => isRecord(q) && typeof q.text === "string" && q.text.trim()) : [];
      if (!questions.length) {
        const message = answer && answer.shownOnly === "code" ? "The screenshot shows code but no question." : "No question was found in the screenshot.";
        return patch({ screenshot: null, notice: message });
      }
      if (questions.length === 1 && questions[0].needsChoice !== true) {
        patch({ screenshot: null });
        return askQuestion(questions[0].text, "screenshot");
      }
      patch({ screenshot: { phase: "pick", questions } });
      publish("screenshot.analysed", { questions: questions.map((q) => q.text) });
    } catch (err) {
      if (!running(s)) return;
      const message = errorText(err) || TEXT.wrong;
      patch({ screenshot: null, notice: message });
      publish("screenshot.failed", { message });
    }
  }

  function pickScreenshotQuestion(questionText) {
    patch({ screenshot: null });
    return askQuestion(questionText, "screenshot");
  }

  function cancelScreenshot() {
    patch({ screenshot: null });
  }

  // ---- phone requests --------------------------------------------------------------

  // What the phone's gate (phoneRequests.js) may do in this session: the
  // page's own functions, and nothing once the session is ending.
  function phoneActions(s) {
    return {
      private: s.private,
      sessionId: s.id,
      current: () => running(s),
      cards: () => state.liveAnswers,
      memoryTags: () => state.memoryTags,
      workspaceId: ws,
      patch,
      publish,
      stopCard,
      askQuestion,
      followUp,
      reshape,
      setSettings,
      screenshot,
      sendScreenshot,
      pickScreenshotQuestion,
      end,
      keepGoing,
      renewConsent: () => renewConsent(s),
      setDisplayLanguage(language) {
        if (!s.cloudAnswers) return false;
        s.displayLanguage = language;
        publish("session.display_language", { language });
        return true;
      },
    };
  }

  // What the phone may ask of this session beyond its controls: another
  // answer and the language of the answers are Cloud AI's, and a private
  // session answers from this computer.
  function publishOffers(s) {
    publish("session.offers", { answerAgain: s.cloudAnswers, displayLanguage: s.cloudAnswers });
    if (s.cloudAnswers && s.displayLanguage) publish("session.display_language", { language: s.displayLanguage });
  }

  // ---- pause, inactivity, tray, memory ---------------------------------------------

  // The speech busy detector's notice, and its switch to cloud speech.
  function canSwitchToCloud() {
    const s = session;
    return !!s && !s.private && !s.cloudSpeech && s.acct.cloudSpeech === true;
  }

  function setSpeechBusy(busy) {
    if (!session) return;
    const next = busy ? { busy: true, canSwitch: canSwitchToCloud() } : null;
    if (JSON.stringify(next) === JSON.stringify(state.speechBusy)) return;
    patch({ speechBusy: next });
    publish("session.speech_busy", { busy: busy === true });
  }

  async function switchToCloud() {
    const s = session;
    if (!running(s) || !canSwitchToCloud()) return;
    s.cloudSpeech = true;
    s.cloudStream = state.othersAre === "in_room" ? "mic" : "loopback";
    s.vendors = preferredVendors(readLiveSettings(ws()), s.acct.vendors);
    try {
      await transcriptionBridge.stop();
      // Ending while the recognizer stopped: the end stops it too, and nothing starts again.
      if (!running(s)) return;
      await transcriptionBridge.start(transcriptionArgs(s));
      if (!running(s)) return;
      if (state.paused) await transcriptionBridge.pause();
      if (running(s)) patch({ speechTier: { tier: "cloud", reason: null }, speechStream: s.cloudStream, speechBusy: null });
    } catch (err) {
      if (running(s)) patch({ notice: errorText(err) || TEXT.speechStopped });
    }
  }

  async function markActivity() {
    await invoke("transcript_bridge_mark_activity").catch(() => {});
  }

  async function togglePause() {
    const s = session;
    if (!running(s) || !state.active) return;
    try {
      if (state.paused) {
        await transcriptionBridge.resume();
        if (running(s)) patch({ paused: false, status: TEXT.resumed });
      } else {
        await transcriptionBridge.pause();
        if (running(s)) patch({ paused: true, status: TEXT.paused });
      }
    } catch (err) {
      if (running(s)) patch({ notice: errorText(err) || TEXT.wrong });
    }
    if (running(s)) await markActivity();
  }

  function onInactivity(p) {
    if (!running(session) || !isRecord(p)) return;
    if (p.kind === "warning") {
      const left = Number(p.secondsLeft);
      const until = d.now() + (Number.isFinite(left) && left > 0 ? left * 1000 : 0);
      patch({ inactivityWarning: until, silentSeconds: null });
      publish("session.inactivity_warning", { endsAt: until });
      // The warning says how long it has been quiet, as the back end counts it.
      invoke("transcript_bridge_idle_seconds").then(
        (n) => {
          if (state.inactivityWarning === until && typeof n === "number" && Number.isFinite(n) && n >= 0) patch({ silentSeconds: Math.floor(n) });
        },
        () => {},
      );
    } else if (p.kind === "active") {
      patch({ inactivityWarning: null, silentSeconds: null });
      publish("session.inactivity_cleared", {});
    } else end("inactivity");
  }

  async function keepGoing() {
    await markActivity();
    patch({ inactivityWarning: null, silentSeconds: null });
  }

  function onMemory(p) {
    if (!isRecord(p) || !Number.isInteger(p.level)) return;
    patch({ memoryPressure: { level: p.level, rerankerShed: p.rerankerShed === true } });
  }

  // ---- compact window and kept conversation -----------------------------------------

  function compactMirror() {
    if (!d.desktop || !state.active || !session) return;
    const update = compactState(state.liveAnswers, {
      active: true,
      clickThroughKey: session.shortcuts ? session.shortcuts.click_through : null,
      privateSession: session.private,
    });
    compactWindow.update(update).catch(() => {});
  }

  function keptTurns() {
    return state.liveAnswers.filter((c) => finishedCard(c) && c.text.trim()).map((c) => ({ q: c.question, a: c.text }));
  }

  function keepsHere(s) {
    return !s.private && keepsConversations(ws());
  }

  async function saveKept(s) {
    clearTimeout(s.keptTimer);
    if (!keepsHere(s)) return null;
    const turns = keptTurns();
    if (!turns.length) return null;
    // What the store said when it refused, "" when it gave no reason.
    let why = "";
    try {
      if (await keptConversationsCopy.put(ws(), s.id, turns)) {
        s.keptHere = true;
        s.keptLost = null;
        return true;
      }
    } catch (err) {
      why = errorText(err);
    }
    // Kept earlier, the copy on disk is the last save that worked. At the
    // end the summary says so: the session no longer carries on.
    s.keptLost = why;
    if (running(s)) patch({ notice: TEXT.keptFailed });
    return false;
  }

  function answersChanged() {
    compactMirror();
    const s = session;
    if (!s || s.ending || !keepsHere(s)) return;
    clearTimeout(s.keptTimer);
    s.keptTimer = setTimeout(() => track(saveKept(s)), KEPT_SAVE_DELAY_MS);
  }

  // ---- end -----------------------------------------------------------------------------

  async function step(fn) {
    try {
      return await fn();
    } catch {
      return undefined;
    }
  }

  // The error a step failed with, or null once it is done.
  async function failureOf(fn) {
    try {
      await fn();
      return null;
    } catch (err) {
      return err ?? new Error("failed");
    }
  }

  // What the summary says of the account: saved only once the end call was
  // taken, and the transcript kept for notes as far as the account took its
  // lines (after an objection the rest is not sent, by design).
  function accountOutcome(s, objection) {
    const chosen = s.saveToAccount && !!s.liveSessionId;
    const heard = s.keepForNotes && !!s.liveSessionId && s.linesHeard > 0;
    const lost = heard && !objection && s.linesTaken < s.linesHeard;
    return {
      savedToAccount: chosen && !s.endError,
      saveFailed: chosen && s.endError ? accountFailureText(s.endError) : null,
      transcriptKept: heard && s.linesTaken > 0,
      transcriptLost: lost ? accountFailureText(s.uploadError) : null,
    };
  }

  async function end(reason = "user") {
    const s = session;
    if (!s || s.ending) return;
    s.ending = true;
    patch({ busy: true });
    const objection = reason === "objection";
    // 1. Someone objected: the capture stops first, and the account hears of it.
    if (objection) {
      await step(() => captureSession.stop());
      if (s.liveSessionId) await step(() => postSignedIn("/prep/sessions/live/objection", { sessionId: s.liveSessionId }));
    }
    // 2. The kept conversation, the session files, timers, the relay, the screenshot.
    await step(() => saveKept(s));
    // The summary says what of the conversation is on disk: the session no longer carries on.
    if (state.notice === TEXT.keptFailed) patch({ notice: null });
    await step(() => d.forgetSessionFiles());
    clearTimers(s);
    for (const ctl of s.streams.values()) ctl.abort();
    s.streams.clear();
    // Every card still open is cut short: one streaming, one whose question
    // was being looked up, one whose answer waited to be tried again.
    for (const c of state.liveAnswers) if (!c.done || c.streaming) patchCard(c.id, { done: true, streaming: false, stopped: true });
    // Ending the relay session tells the phone ("session.end").
    closeRelay(s);
    patch({ screenshot: null });
    // 3. Transcription and its figures.
    await step(() => transcriptionBridge.stop());
    s.stats = await step(() => transcriptionBridge.stats());
    // 4. The transcript upload, pending writes and the live session on the account.
    if (!objection) await step(() => flushUploads(s));
    await Promise.race([Promise.allSettled([...s.writes]), sleep(PENDING_WRITES_MS)]);
    if (s.liveSessionId) s.endError = await failureOf(() => postSignedIn("/prep/sessions/live/end", { sessionId: s.liveSessionId, reason }));
    // 5. Capture.
    if (!objection) await step(() => captureSession.stop());
    s.failures = (await step(() => captureSession.takeFailures())) || [];
    // The shortcuts go with the session.
    if (s.unlistenShortcut) s.unlistenShortcut();
    if (d.desktop) {
      await step(() => compactWindow.setClickThrough(false));
      await step(() => audioInput.releaseShortcuts());
      await step(() => compactWindow.update(compactState(state.liveAnswers, { active: false, clickThroughKey: null, privateSession: s.private })));
    }
    // 6. The summary.
    const endedAt = d.now();
    const summary = buildSummary({
      reason,
      sessionType: s.sessionType,
      startedAt: s.startedAt,
      endedAt,
      privateSession: s.private,
      ...accountOutcome(s, objection),
      keptHere: !!s.keptHere,
      keptLost: typeof s.keptLost === "string" ? keptFailureText(s.keptLost) : null,
      liveSessionId: s.liveSessionId || null,
      detected: state.detectedQuestions,
      suppressed: state.suppressedQuestions,
      cards: state.liveAnswers,
    });
    session = null;
    summaryOwner = s;
    s.keeping = s.private;
    // What a private session keeps is read now: a session started while it is
    // kept has answers of its own.
    const keptItems = s.private ? keptQuestions({ cards: state.liveAnswers, suppressed: state.suppressedQuestions }) : null;
    patch({
      active: false,
      busy: false,
      paused: false,
      summary,
      status: TEXT.stopped,
      thirdPartyNotified: false,
      sessionLineConfirmed: false,
      saveToAccount: false,
      inactivityWarning: null,
      silentSeconds: null,
      phoneLink: null,
      reconsentDue: null,
      captureSessionId: null,
    });
    // Signed out meanwhile by another road than the user's sign-out: the summary is not for whoever signs in next.
    if (!d.signedIn()) signedOut();
    if (s.private) await hold(keepsUnderway, keepPrivate(s, summary, keptItems));
    releaseIfIdle();
    return summary;
  }

  // The summary this ended session shows, changed only while it is still the one shown.
  function patchSummaryOf(s, p) {
    if (summaryOwner === s && state.summary) patch({ summary: { ...state.summary, ...p } });
  }

  // items: the same list the summary counted, so History says what the summary said.
  async function keepPrivate(s, summary, items) {
    await step(() => compactWindow.close());
    let kept = false;
    try {
      const id = await privateSessions.save({
        startedAtMs: s.startedAt,
        endedAtMs: summary.endedAt,
        durationSeconds: summary.durationSeconds,
        questions: summary.questions,
        answered: summary.answered,
        skipped: summary.unanswered,
        items,
      });
      kept = typeof id === "string" && id !== "";
      s.privateId = kept ? id : null;
    } catch {
      kept = false;
    }
    s.keeping = false;
    // Deleted before it was kept (the summary closed with its box ticked): it goes now.
    if (s.deleteWhenKept && s.privateId) {
      try {
        await privateSessions.delete(s.privateId);
        s.privateId = null;
      } catch {
        patch({ notice: TEXT.privateDeleteFailed });
      }
    }
    // 0 keeps everything: nothing is removed.
    const days = s.acct.retentionDays ?? readRetention(ws());
    if (days > 0) await step(() => privateSessions.applyRetention(days));
    patchSummaryOf(s, { privateKept: kept ? "kept" : "failed", privateId: s.privateId || null });
  }

  // Every copy the program made of an ended session: the account's, the
  // conversation kept on this computer and the private session. Each is
  // tried; one deleted is not asked for again when the user tries once more.
  // Says what could not be deleted, or null.
  async function deleteCopies(sum, owner) {
    let failed = null;
    if (sum.liveSessionId && !(owner && owner.accountDeleted)) {
      try {
        await postSignedIn("/prep/sessions/live/delete", { sessionId: sum.liveSessionId });
        if (owner) owner.accountDeleted = true;
      } catch {
        failed = TEXT.deleteFailed;
      }
    }
    if (owner && owner.keptHere) {
      if (await keptConversationsCopy.remove(ws(), owner.id)) owner.keptHere = false;
      else failed = failed || TEXT.keptDeleteFailed;
    }
    try {
      // Still being kept: deleted as soon as it is.
      if (owner && owner.keeping) owner.deleteWhenKept = true;
      else if (sum.privateId) await privateSessions.delete(sum.privateId);
    } catch {
      failed = TEXT.deleteFailed;
    }
    return failed;
  }

  // Closing the summary; after an objection the ticked box deletes the session.
  async function closeSummary() {
    const sum = state.summary;
    const owner = summaryOwner;
    if (!sum) return true;
    if (owner && owner.closing) return false;
    if (sum.offerDelete && sum.deleteTicked) {
      if (owner) owner.closing = true;
      const error = await deleteCopies(sum, owner);
      if (error) {
        if (owner) owner.closing = false;
        if (summaryOwner === owner && state.summary) patch({ summary: { ...state.summary, deleteError: error } });
        return false;
      }
    }
    if (summaryOwner !== owner) return true;
    summaryOwner = null;
    // What the session said while it ran goes with its summary.
    patch({ summary: null, status: "", notice: null });
    return true;
  }

  function setDeleteTicked(on) {
    if (state.summary) patch({ summary: { ...state.summary, deleteTicked: on === true } });
  }

  // Quitting and signing out: a running session ends as End session ends it
  // (one starting is let start first, so nothing it started stays on), and
  // what a private session keeps is kept. Resolves once that is done, also
  // when the end was already under way; at once when there is nothing to do.
  async function endAndKeep() {
    await until(() => !state.busy);
    const s = session;
    if (s && !s.ending) await end("user");
    else if (s) await until(() => session !== s);
    await Promise.allSettled([...keepsUnderway]);
  }

  // ---- remote starts ------------------------------------------------------------------

  async function remoteStart(request) {
    if (state.busy || state.active) return { outcome: "refused", reason: "busy" };
    try {
      if (modelsSummary(await models.state(), LIVE_MODELS) === "downloading") return { outcome: "refused", reason: "models_downloading" };
    } catch {
      // No model state: the start finds out for itself.
    }
    const acct = await accountSettings();
    if (acct.memoryCheck) {
      const check = await startCheck();
      if (check && check.band === "floor") return { outcome: "refused", reason: "low_memory" };
    }
    // A session started here meanwhile keeps its own settings.
    if (state.busy || state.active) return { outcome: "refused", reason: "busy" };
    setSettings({
      sessionType: request.sessionType,
      answerSource: request.answerSource,
      saveToAccount: request.saveToAccount,
      ...(typeof request.keepForNotes === "boolean" ? { keepForNotes: request.keepForNotes } : {}),
    });
    try {
      await start({ remote: request, acct });
      return { outcome: "started" };
    } catch (err) {
      return { outcome: "refused", reason: err.kind || "start_failed" };
    }
  }

  // ---- listeners ------------------------------------------------------------------------

  const handlers = {
    "transcript-event": onTranscript,
    "asr-endpoint-event": () => {},
    "question-cascade-event": onCascade,
    "question-trigger-event": onTrigger,
    "live-answer-context-event": onAnswerContext,
    "live-inactivity": onInactivity,
    "transcript-cloud-token-request-event": onCloudToken,
    "tray-end-session": () => end("user"),
    "tray-someone-objected": () => end("objection"),
    "memory-elasticity-event": onMemory,
  };

  // A bad payload never breaks the page: a handler that throws drops that event.
  function guarded(fn) {
    return (payload) => {
      try {
        const r = fn(payload);
        if (r && typeof r.catch === "function") r.catch(() => {});
      } catch {
        // Dropped.
      }
    };
  }

  // The listeners stay while a page holds them or a session runs, so a
  // session outlives a visit to another page and ends with its events heard.
  let holders = 0;
  let registration = null;

  function register() {
    let gone = false;
    const pending = LISTENED_EVENTS.map((event) =>
      listen(event, guarded(handlers[event])).then(
        (u) => (gone ? u() : unlisteners.push(u)),
        () => {},
      ),
    );
    return () => {
      gone = true;
      unlisteners.forEach((u) => u());
      unlisteners = [];
      return Promise.allSettled(pending);
    };
  }

  function releaseIfIdle() {
    if (holders === 0 && !session && registration) {
      const stop = registration;
      registration = null;
      stop();
    }
  }

  // The account's own answer tells whether it offers Cloud AI answers; where
  // it doesn't, the next session answers from this computer.
  async function readOffers() {
    const acct = await accountSettings();
    const cloud = acct.cloudAnswers === true;
    patch({ cloudAnswers: cloud });
    if (!cloud && !state.active && !state.busy && state.answerSource !== "private") dispatch({ type: "settings", patch: { answerSource: "private" } });
  }

  function attach() {
    holders++;
    readOffers().catch(() => {});
    if (!registration) registration = register();
    let released = false;
    return () => {
      if (released) return;
      released = true;
      holders--;
      releaseIfIdle();
    };
  }

  return {
    getState: () => state,
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    attach,
    setSettings,
    requestStart,
    memoryChoice,
    start,
    remoteStart,
    end,
    togglePause,
    typed,
    askLine,
    followUp,
    reshape,
    askCloud,
    feedback,
    renewConsent: () => renewConsent(),
    keepGoing,
    setSpeechBusy,
    setTestAudio,
    switchToCloud,
    screenshot,
    recordScreenshotConsent,
    chooseDisplay,
    sendScreenshot,
    pickScreenshotQuestion,
    cancelScreenshot,
    closeSummary,
    setDeleteTicked,
    endForQuit: endAndKeep,
    // The page's session files picker: `load` gives the files, `forget` drops the unkept ones.
    useSessionFiles({ load, forget }) {
      d.sessionFiles = load;
      d.forgetSessionFiles = forget;
    },
    openCompact: () => compactWindow.open().then(() => compactMirror()),
    dismissNotice: () => patch({ notice: null }),
    // For the tests: the running session's inner record.
    sessionForTests: () => session,
  };
}
