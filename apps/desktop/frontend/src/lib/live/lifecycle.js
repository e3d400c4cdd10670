// The live session's one state: which phase the page's session is in, the
// session record of that phase, and the two tables every part of the live
// page asks. A new kind of request is permitted here, in WAYS_IN, and
// nowhere else.
//
//   idle      no session; the start panel
//   checking  the checks before a start (the account's settings, the memory
//             check, the models), from the Start button or the phone
//   starting  the start's steps: consent, capture, the account's session,
//             the relay, transcription
//   running   the session runs
//   ending    the end's steps are under way
//   keeping   ended; its summary shows while a private session is kept
//   ended     ended; its summary shows
//
// A start that does not happen (refused, failed or cancelled) goes back to
// the phase it began from; `kept` moves a summary from keeping to ended
// once what it keeps is kept. A start carries an attempt whose abort signal
// it checks after each of its waits; `end` is the one way out: it cancels a
// start in its checks, lets one in its steps settle, ends a running session
// once and hands every later way out the end under way. An objection that
// comes while an end is under way is that end's reason from then on.
import { isRecord } from "./values.js";

export const PHASES = ["idle", "checking", "starting", "running", "ending", "keeping", "ended"];

// Each phase and the phases it may go to, written once.
export const TRANSITIONS = {
  // ended: the summary of a session an earlier run, or this window's page
  // before it loaded again, left unfinished.
  idle: ["checking", "starting", "ended"],
  checking: ["starting", "idle", "keeping", "ended"],
  starting: ["running", "idle", "keeping", "ended"],
  running: ["ending"],
  ending: ["keeping", "ended"],
  keeping: ["ended", "idle", "checking", "starting"],
  ended: ["idle", "checking", "starting"],
};

// Every way into the live session and the phases that permit it. A new kind
// of request gets its row here (or takes the row of its kind) and asks
// `permits` before it acts, again after each of its waits.
// outward: it sends what was said in the session off this computer (to the
// account service, the answer stream or the phone), which nothing does once
// someone objected (as the end began, or while it runs).
export const WAYS_IN = {
  // The page's actions: a start, the running session's controls (pause,
  // renewal, keep going, cloud speech, screenshots), and the summary (shown
  // from the end until it closes, also while a new start runs over it).
  start: { in: ["idle", "keeping", "ended"] },
  control: { in: ["running"] },
  summary: { in: ["checking", "starting", "keeping", "ended"] },
  // A question asked by hand, from a line, the phone, a screenshot, the
  // watchdog or a check's yes; the phone's requests through its gate.
  ask: { in: ["starting", "running"] },
  phone: { in: ["starting", "running"] },
  // Someone objected, told by the phone: also while the session ends, as
  // the tray's objection is (the phone follows until the relay closes).
  objection: { in: ["starting", "running", "ending"] },
  // The back end's events, once the start has its session record. What was
  // said keeps coming while the session ends: the end's stop of the
  // transcription brings the last words, whose cards are kept.
  transcript: { in: ["starting", "running", "ending"] },
  question: { in: ["starting", "running", "ending"] },
  cascade: { in: ["starting", "running"] },
  cloudSocket: { in: ["starting", "running"] },
  inactivity: { in: ["running"] },
  // The running session's own timers.
  timer: { in: ["running"] },
  // What leaves this computer: to the phone, the transcript kept for notes,
  // an answer's stream, and a look-up with the account's services (the
  // question check, the repair of a misheard question, a question found
  // across languages).
  publish: { in: ["starting", "running", "ending"], outward: true },
  upload: { in: ["running", "ending"], outward: true },
  answer: { in: ["starting", "running"], outward: true },
  lookup: { in: ["starting", "running"], outward: true },
};

// The phases a session rests in between starts.
const REST = ["idle", "keeping", "ended"];

export function createLifecycle() {
  let phase = "idle";
  // The session record the page's events go to: set once the start has one.
  let session = null;
  // The rest phase a start left: where a start that does not happen goes back to.
  let rest = "idle";
  // Someone objected: set as that end begins or while it runs, for the rest of the session.
  let objected = false;
  // The start under way (checking or starting), and the end under way.
  let attempt = null;
  let ending = null;
  // The session the end under way ends (its events may have stopped already).
  let endingOf = null;

  function go(to) {
    if (!TRANSITIONS[phase].includes(to)) return false;
    if (REST.includes(phase)) rest = phase;
    phase = to;
    return true;
  }

  function permits(way, s) {
    const w = Object.hasOwn(WAYS_IN, way) ? WAYS_IN[way] : null;
    if (!isRecord(w) || !w.in.includes(phase)) return false;
    if (s !== undefined && (!s || s !== session)) return false;
    return !(w.outward && objected);
  }

  // The start `a` did not happen: back to the rest phase it left. False
  // when it had already settled.
  function stopped(a) {
    if (!a || attempt !== a) return false;
    attempt = null;
    go(rest);
    a.settle();
    return true;
  }

  return {
    get phase() {
      return phase;
    },
    get session() {
      return session;
    },
    // The start under way (checking or starting), or null.
    get attempt() {
      return attempt;
    },
    go,
    permits,
    // A start begins, with its checks ("checking") or straight at its steps
    // ("starting"). Gives the attempt whose signal the start checks after
    // each of its waits, or null where no start is permitted now.
    begin(to) {
      if (!permits("start") || !go(to)) return null;
      const controller = new AbortController();
      let settle;
      const settled = new Promise((resolve) => (settle = resolve));
      attempt = { signal: controller.signal, abort: () => controller.abort(), settled, settle };
      objected = false;
      return attempt;
    },
    // The checks passed: the same attempt goes on to its steps.
    proceed: (a) => attempt === a && !a.signal.aborted && go("starting"),
    // The start has its session record: its events go to it from now on.
    enter(s) {
      session = s;
    },
    leave(s) {
      if (session === s) session = null;
    },
    // The start `a` ran to its end: the session runs.
    started(a) {
      if (attempt !== a || !go("running")) return false;
      attempt = null;
      a.settle();
      return true;
    },
    stopped,
    // The one end every way out goes through. A start still in its checks
    // is cancelled at once (`cancel(a)`: nothing of it has started); one in
    // its steps is let settle, then ended if it runs; a running session
    // ends through `finish(s)`; an end under way is the one returned, and
    // an objection during it is told to it once (`object(s)`). Once an
    // objection is taken nothing outward is permitted.
    async end(reason, { cancel, finish, object }) {
      if (phase === "checking" && attempt) {
        const a = attempt;
        a.abort();
        cancel(a);
        return null;
      }
      if (phase === "starting" && attempt) await attempt.settled;
      if (phase === "running" && go("ending")) {
        if (reason === "objection") objected = true;
        endingOf = session;
        ending = finish(session);
        return ending;
      }
      if (phase !== "ending") return null;
      if (reason === "objection" && !objected) {
        objected = true;
        object(endingOf);
      }
      return ending;
    },
    // The summary's private session is kept.
    kept() {
      if (phase === "keeping") go("ended");
      else if (rest === "keeping") rest = "ended";
    },
    // The summary is closed (or forgotten at a sign-out).
    closed() {
      if (phase === "keeping" || phase === "ended") go("idle");
      else if (!REST.includes(phase)) rest = "idle";
    },
  };
}
