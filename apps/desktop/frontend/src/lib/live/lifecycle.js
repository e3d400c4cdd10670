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
// once what it keeps is kept.
import { isRecord } from "./values.js";

export const PHASES = ["idle", "checking", "starting", "running", "ending", "keeping", "ended"];

// Each phase and the phases it may go to, written once.
export const TRANSITIONS = {
  idle: ["checking", "starting"],
  checking: ["starting", "idle", "keeping", "ended"],
  starting: ["running", "idle", "keeping", "ended"],
  running: ["ending"],
  ending: ["keeping", "ended"],
  keeping: ["ended", "idle", "checking", "starting"],
  ended: ["idle", "checking", "starting"],
};

// Every way into the live session and the phases that permit it.
// outward: it sends what was said in the session off this computer (to the
// account service, the answer stream or the phone), which nothing does once
// the end after an objection has begun.
export const WAYS_IN = {
  // The page's actions.
  start: { in: ["idle", "keeping", "ended"] },
  ask: { in: ["running"] },
  control: { in: ["running"] },
  summary: { in: ["keeping", "ended"] },
  // The back end's events. What was said keeps coming while the session
  // ends: the end's stop of the transcription brings the last words.
  transcript: { in: ["starting", "running", "ending"] },
  question: { in: ["running", "ending"] },
  cascade: { in: ["running"] },
  inactivity: { in: ["running"] },
  cloudSocket: { in: ["running"] },
  // The session's own timers, and the phone's requests through its gate.
  timer: { in: ["running"] },
  phone: { in: ["running"] },
  // What leaves this computer.
  publish: { in: ["starting", "running", "ending"], outward: true },
  upload: { in: ["running", "ending"], outward: true },
  answer: { in: ["running"], outward: true },
};

// The phases a session rests in between starts.
const REST = ["idle", "keeping", "ended"];

export function createLifecycle() {
  let phase = "idle";
  // The session record the page's events go to: set once the start has one.
  let session = null;
  // The rest phase a start left: where a start that does not happen goes back to.
  let rest = "idle";
  // Someone objected: set as the end begins, for the rest of that session.
  let objected = false;

  function go(to) {
    if (!TRANSITIONS[phase].includes(to)) return false;
    if (REST.includes(phase)) rest = phase;
    phase = to;
    return true;
  }

  return {
    get phase() {
      return phase;
    },
    get session() {
      return session;
    },
    go,
    // The start has its session record: its events go to it from now on.
    enter(s) {
      session = s;
      objected = false;
    },
    leave(s) {
      if (session === s) session = null;
    },
    // A start that does not happen goes back to the rest phase it left.
    back: () => go(rest),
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
    objection() {
      objected = true;
    },
    // The session still takes what is asked of it: it is the page's and is
    // not ending.
    running: (s) => !!s && session === s && !s.ending,
    // Whether `way` (a key of WAYS_IN) is permitted now, for session `s`
    // when it names one.
    permits(way, s) {
      const w = Object.hasOwn(WAYS_IN, way) ? WAYS_IN[way] : null;
      if (!isRecord(w) || !w.in.includes(phase)) return false;
      if (s !== undefined && s !== session) return false;
      return !(w.outward && objected);
    },
  };
}
