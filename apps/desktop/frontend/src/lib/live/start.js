// The start of a live session: the next session's settings, the checks
// before a start (the account's settings, the memory screen, a phone's
// remote start), the consent record and the start's steps in order, with
// everything undone when a step fails. Every step asks, as it answers,
// whether the start's sign-in still holds (signOut.js): under another one
// the start undoes what it began and leaves nothing of itself.
import { notOffered } from "../accountApi.js";
import { errorText, invoke, listen } from "../bridge.js";
import { LIVE_SETTINGS, preferredVendors, readLiveSettings, rememberedLiveSettings, speechChoice, writeLiveSetting, MIC_QUESTIONS_PREFIX } from "../liveSettings.js";
import { readStartChoices, writeStartChoices } from "./startChoices.js";
import { memoryNotes } from "../bindings/memoryNotes.js";
import { audioInput, readShortcuts, takenShortcutsNotice } from "../bindings/audioInput.js";
import { desktopLimits } from "../bindings/desktopLimits.js";
import { captureSession } from "../bindings/captureSession.js";
import { capturePermissions } from "../bindings/capturePermissions.js";
import { isSpeechModelMissing, liveStartArgs, SPEECH_MODEL_MISSING, transcriptionBridge, wantSpeechModel } from "../bindings/transcriptionBridge.js";
import { models, modelsSummary, LIVE_MODELS } from "../bindings/models.js";
import { desktopRemoteStart } from "../realtime/remoteStart.js";
import { isEnglish } from "../realtime/relay.js";
import { notificationWanted } from "../notificationPrefs.js";
import { dataFolderRefusal } from "../dataFolder.js";
import { CONSENT_TEXTS, SESSION_TYPES, TEXT } from "./texts.js";
import { isRecord, step, text } from "./values.js";

export const POLICY_VERSION = 6;
export const NOTES_COUNTED = 200;
// The account's live session id as the back end keeps it in a record.
const LIVE_SESSION_ID = /^[\x21-\x7e]{1,256}$/;

export class StartError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind;
  }
}

async function sha256Hex(value) {
  const bytes = new TextEncoder().encode(value);
  const digest = await crypto.subtle.digest("SHA-256", bytes);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

// The next session starts from the user's last choices, also after the
// window was closed and opened again. Until the account says whether it has
// Cloud AI, answers come from this computer, which works on every account,
// unless a Cloud AI source was chosen and kept (see answerSourceFor).
export function nextSessionDefaults(d) {
  const s = readLiveSettings(d.workspaceId());
  return { answerSource: answerSourceFor(d.workspaceId(), null), answerStyle: s.answerStyle, ...readStartChoices(d.storage, d.workspaceId()) };
}

// The answer source the start panel begins with once the account said
// whether it has Cloud AI (cloud true or false), or before (null).
export function answerSourceFor(workspaceId, cloud) {
  if (cloud === false) return "private";
  const kept = rememberedLiveSettings(workspaceId).answerSource;
  if (kept) return kept;
  return cloud ? LIVE_SETTINGS.answerSource.default : "private";
}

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

async function startCheck() {
  try {
    const c = await invoke("live_start_check");
    return isRecord(c) ? c : null;
  } catch {
    return null;
  }
}

export function createStart(ctx) {
  const { d, life } = ctx;
  const { ws, patch, dispatch } = ctx;

  // remember: the user chose these on the start panel; they are kept for
  // the next page (the consent boxes never are).
  function setSettings(p, { remember = false } = {}) {
    const style = ctx.state.answerStyle;
    const chip = ctx.state.answerChip;
    dispatch({ type: "settings", patch: p });
    if (remember) rememberStartChoices(p);
    if ("answerSource" in p) ctx.cards.compactMirror();
    if (ctx.state.answerStyle !== style) ctx.phone.publish("session.answer_style", { style: ctx.state.answerStyle });
    if (ctx.state.answerChip !== chip) ctx.phone.publish("session.answer_chip", { chip: ctx.state.answerChip });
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

  // The user's speech place for the chosen session.
  function speechPlace(answerSource, sessionType) {
    if (answerSource === "private") return "computer";
    const choice = ctx.state.speech || speechChoice(readLiveSettings(ws()));
    if (choice) return choice;
    return sessionType === "mock_interview" ? "computer" : "cloud";
  }

  // The screen to show before a start, or null to start as chosen.
  function memoryScreenFor(check, acct) {
    if (!check) return null;
    const state = ctx.state;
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

  // The start goes on only while no way out cancelled it and the one who
  // asked for it is still the one signed in.
  const goesOn = (a) => !a.signal.aborted && ctx.signOut.holds(a);

  function begin(to) {
    const a = life.begin(to);
    if (a) {
      a.epoch = d.signInEpoch();
      a.workspace = ws();
    }
    return a;
  }

  // A start cancelled in its checks (by a way out, or a sign-out meanwhile):
  // nothing of it started, and what the user ticked for it goes with it.
  function cancelChecks(a) {
    if (life.stopped(a)) forgetStart(a);
  }

  // A start that was cancelled leaves no ticked box and no error for the
  // next; under another sign-in, nothing of itself at all.
  function forgetStart(a) {
    if (!ctx.signOut.holds(a)) return ctx.signOut.startLost(a);
    ctx.forgetConsent();
    patch({ busy: false, error: null, memoryScreen: null });
  }

  // The Start button.
  async function requestStart() {
    const a = begin("checking");
    if (!a) return;
    patch({ status: "", error: null, busy: true, memoryScreen: null });
    const acct = await ctx.accountCalls.accountSettings();
    if (!goesOn(a)) return cancelChecks(a);
    const check = acct.memoryCheck ? await startCheck() : null;
    if (!goesOn(a)) return cancelChecks(a);
    const screen = memoryScreenFor(check, acct);
    if (screen) {
      life.stopped(a);
      patch({ busy: false, memoryScreen: screen });
      return;
    }
    await start({ acct, attempt: a }).catch(() => {
      // The page shows the failure as its error.
    });
  }

  async function memoryChoice(choice) {
    const screen = ctx.state.memoryScreen;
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

  // After each of the start's waits: it stops here once it was cancelled.
  function goOn(a) {
    if (!goesOn(a)) throw new StartError("cancelled", "");
  }

  // opts: {cloudChoice, remote: {consentId, ...settings}, acct, attempt: the checks' own}
  async function start(opts = {}) {
    const state = () => ctx.state;
    const a = opts.attempt ? (life.proceed(opts.attempt) ? opts.attempt : null) : begin("starting");
    if (!a) throw new StartError("busy", "A session is already starting or running.");
    const restore = { answerSource: state().answerSource, saveToAccount: state().saveToAccount, keepForNotes: state().keepForNotes };
    // What a start that does not happen gives back; under another sign-in it
    // is given back as the sign-in changes (signOut.js), not when a step answers.
    a.restore = restore;
    patch({ status: "", error: null, busy: true, memoryScreen: null });
    const undo = [];
    // One step of the start: `run`'s answer, with what undoes what it began
    // (`undoWith(answer)`) once it answered. Whatever it answered, a value or
    // a failure, the start stops here once it was cancelled or its sign-in
    // went, and undoes what it began.
    async function stepOf(run, undoWith = null) {
      try {
        const answer = await run();
        if (undoWith) undo.push(() => undoWith(answer));
        return answer;
      } finally {
        goOn(a);
      }
    }
    const s = {
      id: null,
      // The sign-in the session belongs to: its end asks whether it still holds.
      epoch: a.epoch,
      workspace: a.workspace,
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
      const acct = opts.acct || (await stepOf(() => ctx.accountCalls.accountSettings()));
      s.acct = acct;
      // 1. This computer must be connected.
      if (!d.enrolled()) throw new StartError("not_connected", TEXT.notConnected);
      // 2. The microphone.
      const perm = await stepOf(() => capturePermissions.status());
      if (perm.microphone === "denied") throw new StartError("mic_denied", `${TEXT.micDenied[0]} ${TEXT.micDenied[1]}${TEXT.micDenied[2]}`);
      // 3. Confirmations (a remote start brings the consent the phone recorded).
      if (!opts.remote) {
        if (!state().thirdPartyNotified) throw new StartError("not_notified", TEXT.notNotified);
        if (state().sessionType === "ai_permitted_session" && !state().sessionLineConfirmed) throw new StartError("not_confirmed", TEXT.needPermission);
        if (state().sessionType === "mock_interview" && !state().sessionLineConfirmed) throw new StartError("not_confirmed", TEXT.needPractice);
      }
      if (opts.cloudChoice) {
        const wasPrivate = state().answerSource === "private";
        setSettings({ answerSource: "always_cloud", ...(wasPrivate ? { saveToAccount: false } : {}) });
        s.dropLocalFiles = wasPrivate;
      }
      s.sessionType = state().sessionType;
      s.answerSource = state().answerSource;
      s.private = s.answerSource === "private";
      s.saveToAccount = state().saveToAccount && !s.private;
      s.keepForNotes = state().keepForNotes && !s.private;
      // Again, the styles, code versions and the answers' language are
      // Cloud AI's: only where the account offers it, and never in a private
      // session, which answers from this computer only.
      s.cloudAnswers = !s.private && acct.cloudAnswers === true;
      // 4. Live language.
      s.liveLanguage = s.private ? "en" : acct.liveLanguage || readLiveSettings(ws()).liveLanguage || "en";
      s.english = isEnglish(s.liveLanguage);
      // 5. Consent.
      s.consentId = opts.remote ? opts.remote.consentId : await stepOf(() => recordConsent(s));
      // 6. The session id and the cloud-speech decision.
      s.id = d.newId();
      const place = speechPlace(s.answerSource, s.sessionType);
      s.cloudSpeech = !!opts.cloudChoice || !s.english || place === "cloud";
      s.cloudOnly = !!opts.cloudChoice;
      s.cloudStream = s.cloudSpeech ? (state().othersAre === "in_room" ? "mic" : "loopback") : null;
      s.vendors = s.cloudSpeech ? preferredVendors(readLiveSettings(ws()), acct.vendors) : [];
      s.files = (await stepOf(sessionFilesOf)).filter((f) => !(s.dropLocalFiles && f.local));
      patch({ speechTier: s.cloudSpeech ? { tier: "cloud", reason: null } : { tier: "local", reason: null }, speechStream: s.cloudStream });
      // 7. Capture.
      await stepOf(() => captureSession.start(), () => captureSession.stop());
      // 8. The live session on the account.
      if (!s.private) await stepOf(() => openOnAccount(s), () => ctx.keeping.endOpened(s));
      // 9. Memory notes, the capture state and the relay.
      const notes = await stepOf(() => memoryNotes.list(ws()));
      s.notesCounted = Math.min(notes.length, NOTES_COUNTED);
      s.notes = notes.slice(0, NOTES_COUNTED);
      s.models = await stepOf(modelStateOf);
      dispatch({ type: "sessionReset" });
      s.startedAt = d.now();
      life.enter(s);
      await stepOf(() => ctx.phone.openRelay(s), () => ctx.phone.closeRelay(s));
      await stepOf(() => indexSessionFiles(s));
      // 10. Transcription.
      await stepOf(() => transcriptionBridge.start(transcriptionArgs(s)), () => transcriptionBridge.stop());
      // 11. Active.
      ctx.keeping.newSessionShown();
      life.started(a);
      patch({ active: true, busy: false, paused: false, status: TEXT.started, captureSessionId: s.id, sessionStartedAt: s.startedAt, summary: null });
      ctx.running.startTimers(s);
      ctx.keeping.keepAsItGrows(s);
      // The session runs from here (End is offered): its end waits for the shortcuts taken.
      if (d.desktop) await (s.shortcutsHeld = holdShortcuts(s));
      if (opts.remote) desktopRemoteStart.notify().catch(() => {});
      ctx.cards.compactMirror();
      if (s.private) ctx.phone.publish("session.private", { private: true });
      ctx.phone.publishOffers(s);
      return s;
    } catch (err) {
      // 12. Nothing stays running, and the Cloud AI choice is undone.
      life.leave(s);
      for (const fn of undo.reverse()) {
        try {
          await fn();
        } catch {
          // Undoing goes on with the next step.
        }
      }
      ctx.running.clearTimers(s);
      for (const ctl of s.streams.values()) ctl.abort();
      s.streams.clear();
      // Asked once more after the undoing, which waits: a failure under
      // another sign-in is no one's to see, as a cancel is not. The page
      // forgot that start as the sign-in changed, and what the one signed
      // in now chose and ticked since is theirs: it is left as it is.
      const gone = !ctx.signOut.holds(a);
      const cancelled = (err instanceof StartError && err.kind === "cancelled") || gone;
      // A step refused while the data folder is away, or its drive does not answer, says the folder's reason.
      const message = cancelled ? "" : err instanceof StartError ? err.message : dataFolderRefusal(errorText(err)) ?? (startFailureText(errorText(err)) || TEXT.wrong);
      if (!gone) dispatch({ type: "settings", patch: restore });
      patch({ busy: false, active: false, ...(gone ? {} : { error: cancelled ? null : message }), speechTier: null, speechStream: null, captureSessionId: null, sessionStartedAt: null, phoneLink: null });
      life.stopped(a);
      if (cancelled) {
        if (!gone) forgetStart(a);
        throw err instanceof StartError && err.kind === "cancelled" ? err : new StartError("cancelled", "");
      }
      throw err instanceof StartError ? err : new StartError("start_failed", message);
    }
  }

  // The live session on the account (not for a private session), kept in
  // its record the moment the account opened it.
  async function openOnAccount(s) {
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
    // An id its record can't keep (1-256 visible characters) could never be
    // ended later: it is ended now, while its sign-in holds.
    if (!LIVE_SESSION_ID.test(live.sessionId)) {
      if (ctx.signOut.holds(s)) await step(() => d.account.post("/prep/sessions/live/end", { sessionId: live.sessionId }));
      throw new StartError("live_session_failed", TEXT.wrong);
    }
    s.liveSessionId = live.sessionId;
    s.displayLanguage = text(live.displayLanguage) || null;
    ctx.keeping.keepOpened(s);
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
    // A private session has no screenshot questions: their key stays the other apps'.
    const shortcuts = s.private ? { ...readShortcuts(d.storage), screenshot: null } : readShortcuts(d.storage);
    try {
      s.unlistenShortcut = await listen("live-shortcut", (action) => ctx.cards.onShortcut(action));
    } catch {
      s.unlistenShortcut = null;
    }
    try {
      const [taken, limits] = await Promise.all([audioInput.setShortcuts(shortcuts), desktopLimits()]);
      // The compact window names the key that brings it back only when that key is held.
      s.shortcuts = taken.includes("click_through") || limits.shortcuts ? { ...shortcuts, click_through: null } : shortcuts;
      const note = takenShortcutsNotice(taken, shortcuts, limits.shortcuts);
      // Said only while the session runs: an end meanwhile ended what it is about.
      if (note && life.permits("control", s)) patch(note);
    } catch {
      // Without shortcuts the buttons still work.
    }
  }

  // A start the phone asked for, with the consent it recorded there. Its
  // checks hold the page as the Start button's do.
  async function remoteStart(request) {
    const a = begin("checking");
    if (!a) return { outcome: "refused", reason: "busy" };
    patch({ busy: true });
    const refused = (reason) => {
      if (goesOn(a) && life.stopped(a)) patch({ busy: false });
      else cancelChecks(a);
      return { outcome: "refused", reason };
    };
    // The start is let in over an ended session's summary; after an
    // objection its ticked delete is the start's first step, asked as the
    // others are: the start's reset takes the summary away, and with it the
    // only thing that would delete the session. Refused while the delete
    // could not be done: the summary stays, saying why.
    const deleted = await ctx.keeping.carryOutOwedDelete();
    if (!goesOn(a)) return refused("cancelled");
    if (!deleted) return refused("busy");
    let downloading = false;
    try {
      downloading = modelsSummary(await models.state(), LIVE_MODELS) === "downloading";
    } catch {
      // No model state: the start finds out for itself.
    }
    if (!goesOn(a)) return refused("cancelled");
    if (downloading) return refused("models_downloading");
    const acct = await ctx.accountCalls.accountSettings();
    if (!goesOn(a)) return refused("cancelled");
    if (acct.memoryCheck) {
      const check = await startCheck();
      if (!goesOn(a)) return refused("cancelled");
      if (check && check.band === "floor") return refused("low_memory");
    }
    setSettings({
      sessionType: request.sessionType,
      answerSource: request.answerSource,
      saveToAccount: request.saveToAccount,
      ...(typeof request.keepForNotes === "boolean" ? { keepForNotes: request.keepForNotes } : {}),
    });
    try {
      await start({ remote: request, acct, attempt: a });
      return { outcome: "started" };
    } catch (err) {
      return { outcome: "refused", reason: err.kind || "start_failed" };
    }
  }

  return { setSettings, requestStart, memoryChoice, start, remoteStart, recordConsent, transcriptionArgs, cancelChecks };
}
