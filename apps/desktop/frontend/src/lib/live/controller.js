// The live session as the page runs it. This file owns the page state (one
// reducer, liveState.js), the back end's listeners and the controller the
// page calls, and puts the parts together; each job has its own file:
//   lifecycle.js    the session's one state, its transitions, and which way in each state permits
//   start.js        the next session's settings, the checks before a start, the start's steps
//   running.js      the running session's timers, consent renewal, pause, inactivity, cloud speech
//   questions.js    transcript lines, the question events and the watchdog
//   cards.js        answer cards and their streams, questions asked by hand, the compact window
//   phone.js        the relay to the phone and what the phone may ask
//   screenshots.js  screenshot questions
//   ending.js       the end of a running session, and the end quitting and signing out wait for
//   keeping.js      the kept conversation, the summary, private sessions, deletes
//   outcome.js      what became of a session, as its kept record says it
//   recovery.js     what an earlier run left unfinished, finished as its record's outcome says,
//                   and the ends owed to the account, made once it answers again
//   signOut.js      the sign-in each start and session belongs to, and what a change of it ends
// Everything outside (the account service, the answer stream, the relay,
// the clock) is injected so the flows run the same under the tests' fakes.
import { accountGet, accountGetOffered, accountPost } from "../accountApi.js";
import { isDesktop, listen } from "../bridge.js";
import { askBeforeSignOut, beforeSignOut, readEnrollment, readSession, setSignInNotice, signInEpoch, subscribeSession } from "../session.js";
import { compactWindow } from "../compactWindow.js";
import { confirmSignOut } from "../quitRoad.js";
import { modelsStore } from "../bindings/models.js";
import { startRelaySession } from "../realtime/relay.js";
import { WEB_ORIGIN } from "../apiClient.js";
import { initialLiveState, liveReducer, NO_CONSENT } from "./liveState.js";
import { createQuestionIds } from "./questionIds.js";
import { streamAnswer } from "./answerStream.js";
import { createLifecycle } from "./lifecycle.js";
import { createAccountCalls, refreshSignInOnce } from "./accountCalls.js";
import { answerSourceFor, createStart, nextSessionDefaults } from "./start.js";
import { createRunning } from "./running.js";
import { createQuestions } from "./questions.js";
import { createCards } from "./cards.js";
import { createPhone, enrollmentLink } from "./phone.js";
import { createScreenshots } from "./screenshots.js";
import { createEnding } from "./ending.js";
import { createKeeping } from "./keeping.js";
import { createRecovery } from "./recovery.js";
import { createSignOut } from "./signOut.js";
import { endStillOwed } from "./outcome.js";

export { ACCOUNT_DEFAULTS } from "./accountCalls.js";
export { NOTES_COUNTED, POLICY_VERSION, StartError } from "./start.js";
export { CONSENT_MS, RENEW_BEFORE_MS, SPEECH_POLL_MS, UPLOAD_EVERY_MS } from "./running.js";
export { ASK_AFTER_MS, CHECK_CONTEXT_CHARS, CHECK_CONTEXT_MS, FAIL_AFTER_MS } from "./questions.js";
export { HAND_STEP_MS, HAND_WAIT_MS, PROVIDER_RETRY_MS, REPAIR_WAIT_MS } from "./cards.js";
export { KEPT_SAVE_DELAY_MS } from "./keeping.js";
export { PENDING_WRITES_MS } from "./ending.js";

export const LISTENED_EVENTS = [
  "transcript-event", "asr-endpoint-event", "question-cascade-event", "question-trigger-event", "live-answer-context-event",
  "live-inactivity", "transcript-cloud-token-request-event", "tray-end-session", "tray-someone-objected", "memory-elasticity-event",
];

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
    // Moves with each change of who is signed in: a start begun under another is cancelled.
    signInEpoch,
    // Takes a step that the user's sign-out waits for while still signed in,
    // and what the sign-in page then says.
    beforeSignOut,
    signInNotice: setSignInNotice,
    // Asks, once those steps are done, whether the sign-out goes on; and the user's answer over an owed save.
    askBeforeSignOut,
    confirmSignOut,
    ...deps,
  };
  // Every answer of the account to this page says it can be reached again:
  // an end still owed to it in this sign-in is made then.
  function heard(call) {
    let answer;
    try {
      answer = Promise.resolve(call());
    } catch (err) {
      answer = Promise.reject(err);
    }
    return answer.then(
      (value) => {
        ctx.recovery?.accountAnswered();
        return value;
      },
      (err) => {
        if (!endStillOwed(err)) ctx.recovery?.accountAnswered();
        throw err;
      },
    );
  }
  const account = d.account;
  d.account = {
    get: (...args) => heard(() => account.get(...args)),
    getOffered: (...args) => heard(() => account.getOffered(...args)),
    post: (...args) => heard(() => account.post(...args)),
  };
  let state = initialLiveState(nextSessionDefaults(d));
  const subscribers = new Set();

  function dispatch(action) {
    const before = state;
    state = liveReducer(state, action);
    if (state === before) return;
    subscribers.forEach((fn) => fn());
    if (state.liveAnswers !== before.liveAnswers) ctx.keeping.answersChanged();
    // The last sign-in's session has ended, under the next one's.
    if (before.active && !state.active) ownChoices();
  }

  // The start panel starts from the signed-in user's own kept choices: read
  // again at each new sign-in, once the last one's session has ended (a
  // start of theirs is undone by then, and what the next user chooses
  // meanwhile stays theirs).
  let choicesOf = { epoch: d.signInEpoch(), workspace: d.workspaceId() };
  function ownChoices() {
    if (!d.signedIn() || state.active) return;
    const now = { epoch: d.signInEpoch(), workspace: d.workspaceId() };
    if (now.epoch === choicesOf.epoch && now.workspace === choicesOf.workspace) return;
    choicesOf = now;
    dispatch({ type: "settings", patch: initialLiveState(nextSessionDefaults(d)) });
    ctx.forgetOffers();
  }

  // The promise, in `set` until it settles.
  function hold(set, promise) {
    set.add(promise);
    const done = () => set.delete(promise);
    promise.then(done, done);
    return promise;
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

  // What every part shares: the page's state and helpers here, and each
  // part's functions under the name of its file (ctx.keeping.keepAsItGrows
  // is in keeping.js).
  const life = createLifecycle();
  const ctx = {
    d,
    life,
    ws: () => d.workspaceId(),
    dispatch,
    patch: (p) => dispatch({ type: "patch", patch: p }),
    patchCard: (id, p) => dispatch({ type: "card", id, patch: p }),
    cardById: (id) => state.liveAnswers.find((c) => c.id === id) || null,
    hold,
    until,
    // A write the session's end waits for (at most a few seconds).
    track: (promise) => (life.session ? hold(life.session.writes, promise) : promise),
    questionIds: createQuestionIds(() => `q-${d.newId()}`),
    releaseIfIdle: () => releaseIfIdle(),
    // The boxes ticked for a session go with it: after its start or its end, or a sign-out.
    forgetConsent: () => dispatch({ type: "settings", patch: NO_CONSENT }),
    forgetOffers: () => forgetOffers(),
  };
  Object.defineProperty(ctx, "state", { get: () => state });
  ctx.accountCalls = createAccountCalls(d);
  ctx.phone = createPhone(ctx);
  ctx.start = createStart(ctx);
  ctx.running = createRunning(ctx);
  ctx.questions = createQuestions(ctx);
  ctx.cards = createCards(ctx);
  ctx.screenshots = createScreenshots(ctx);
  ctx.keeping = createKeeping(ctx);
  ctx.ending = createEnding(ctx);
  ctx.recovery = createRecovery(ctx);
  ctx.signOut = createSignOut(ctx);
  // After the sign-out's own work on the same change.
  d.watchSignIn(() => ownChoices());
  const { patch } = ctx;
  const { end } = ctx.ending;

  // ---- listeners ------------------------------------------------------------------------

  const handlers = {
    "transcript-event": ctx.questions.onTranscript,
    "asr-endpoint-event": () => {},
    "question-cascade-event": ctx.questions.onCascade,
    "question-trigger-event": ctx.questions.onTrigger,
    "live-answer-context-event": ctx.cards.onAnswerContext,
    "live-inactivity": ctx.running.onInactivity,
    "transcript-cloud-token-request-event": ctx.running.onCloudToken,
    "tray-end-session": () => end("user"),
    "tray-someone-objected": () => end("objection"),
    "memory-elasticity-event": ctx.running.onMemory,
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
  let unlisteners = [];

  // A page about to go (a reload, the window's page replaced) is a way out
  // too: its session ends as far as the page gets.
  const pageGoes = () => {
    if (life.phase !== "idle") ctx.ending.leave().catch(() => {});
  };

  function register() {
    let gone = false;
    const pending = LISTENED_EVENTS.map((event) =>
      listen(event, guarded(handlers[event])).then(
        (u) => (gone ? u() : unlisteners.push(u)),
        () => {},
      ),
    );
    globalThis.addEventListener?.("pagehide", pageGoes);
    return () => {
      gone = true;
      globalThis.removeEventListener?.("pagehide", pageGoes);
      unlisteners.forEach((u) => u());
      unlisteners = [];
      return Promise.allSettled(pending);
    };
  }

  function releaseIfIdle() {
    if (holders === 0 && !life.session && registration) {
      const stop = registration;
      registration = null;
      stop();
    }
  }

  // The account's own answer tells whether it offers Cloud AI answers; where
  // it doesn't, the next session answers from this computer. Until it
  // answers the start panel offers only what works on every account, so the
  // answer adds choices and never takes one away that was clicked.
  async function readOffers() {
    const epoch = d.signInEpoch();
    const workspace = d.workspaceId();
    const acct = await ctx.accountCalls.accountSettings();
    // An answer for the last sign-in says nothing of this one's account.
    if (d.signInEpoch() !== epoch || d.workspaceId() !== workspace) return;
    const cloud = acct.cloudAnswers === true;
    patch({ cloudAnswers: cloud });
    if (state.active || state.busy) return;
    // Only a source the user could not yet choose moves: a click on this computer is kept.
    if (cloud ? state.answerSource === "private" : state.answerSource !== "private") {
      const source = answerSourceFor(workspace, cloud);
      if (source !== state.answerSource) dispatch({ type: "settings", patch: { answerSource: source } });
    }
  }

  // Another sign-in: its account has not said yet what it offers.
  function forgetOffers() {
    patch({ cloudAnswers: null });
    if (!state.active && !state.busy && state.answerSource !== "private") dispatch({ type: "settings", patch: { answerSource: "private" } });
    if (holders > 0 && d.signedIn()) readOffers().catch(() => {});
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
    setSettings: ctx.start.setSettings,
    requestStart: ctx.start.requestStart,
    memoryChoice: ctx.start.memoryChoice,
    start: ctx.start.start,
    remoteStart: ctx.start.remoteStart,
    end,
    togglePause: ctx.running.togglePause,
    typed: ctx.cards.typed,
    askLine: ctx.cards.askLine,
    followUp: ctx.cards.followUp,
    reshape: ctx.cards.reshape,
    askCloud: ctx.cards.askCloud,
    feedback: ctx.cards.feedback,
    renewConsent: () => ctx.running.renewConsent(),
    keepGoing: ctx.running.keepGoing,
    setSpeechBusy: ctx.running.setSpeechBusy,
    setTestAudio: ctx.questions.setTestAudio,
    switchToCloud: ctx.running.switchToCloud,
    screenshot: ctx.screenshots.screenshot,
    recordScreenshotConsent: ctx.screenshots.recordScreenshotConsent,
    chooseDisplay: ctx.screenshots.chooseDisplay,
    sendScreenshot: ctx.screenshots.sendScreenshot,
    pickScreenshotQuestion: ctx.screenshots.pickScreenshotQuestion,
    cancelScreenshot: ctx.screenshots.cancelScreenshot,
    closeSummary: ctx.keeping.closeSummary,
    retrySave: ctx.keeping.retrySave,
    // A private session whose save is still owed, which a quit asks about: {why, kept}, or null.
    owedSave: ctx.keeping.owedSave,
    // A delete asked for that could not be done, which a quit asks about too: {why}, or null.
    owedDelete: ctx.keeping.owedDelete,
    // A private session's save still under way, which a quit that asks waits for with a word: {kept, done}, or null.
    savingNow: ctx.keeping.savingNow,
    setDeleteTicked: ctx.keeping.setDeleteTicked,
    endForQuit: ctx.ending.leave,
    // The page's session files picker: `load` gives the files, `forget` drops the unkept ones.
    useSessionFiles({ load, forget }) {
      d.sessionFiles = load;
      d.forgetSessionFiles = forget;
    },
    openCompact: () => compactWindow.open().then(() => ctx.cards.compactMirror()),
    dismissNotice: () => patch({ notice: null }),
    // For the tests: the running session's inner record.
    sessionForTests: () => life.session,
  };
}
