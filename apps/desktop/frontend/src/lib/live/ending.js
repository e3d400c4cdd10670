// The one end every way out goes through (End, the tray's End session, an
// objection, the inactivity and consent ends, the phone, quitting, signing
// out, a page about to go), through the lifecycle: a start still in its
// checks is cancelled, one in its steps is let start and then ended, and an
// end under way is the one every later way out waits for. An objection
// while an end runs is taken at once: that end goes on as an objection's.
//
// A running session ends once, in order: after an objection capture stops
// first and the account hears of it; then the kept conversation, the
// session files, timers, streams and open cards, the relay; transcription
// and its figures; the transcript upload, pending writes and the account's
// end; capture and its failures; the shortcuts and the compact window; and
// the summary (keeping.js).
import { compactState, compactWindow } from "../compactWindow.js";
import { audioInput } from "../bindings/audioInput.js";
import { captureSession } from "../bindings/captureSession.js";
import { transcriptionBridge } from "../bindings/transcriptionBridge.js";
import { keptFailedNotice } from "./texts.js";
import { sleep, step } from "./values.js";

export const PENDING_WRITES_MS = 3000;

// The error a step failed with, or null once it is done.
async function failureOf(fn) {
  try {
    await fn();
    return null;
  } catch (err) {
    return err ?? new Error("failed");
  }
}

export function createEnding(ctx) {
  const { d, life, patch, patchCard } = ctx;

  function end(reason = "user") {
    return life.end(reason, { cancel: ctx.start.cancelChecks, finish: (s) => endRunning(s, reason), object: objected });
  }

  // Each step after a wait asks this: under another sign-in (the sign-out
  // let go of this end before it finished) nothing goes to the account
  // with the next user's sign-in, and the page forgets the session.
  const ours = (s) => () => ctx.signOut.holds(s);

  // Capture stops once, at the first step that asks for it.
  function stopCapture(s) {
    if (!s.captureStopping) s.captureStopping = step(() => captureSession.stop());
    return s.captureStopping;
  }

  // Someone objected, as the end began or while it runs: from then on it is
  // the end's reason. Capture stops first, nothing of the session stays on
  // this computer unless the summary keeps it, and the account hears of it.
  function objected(s) {
    if (!s || s.objecting) return s ? s.objecting : null;
    s.endReason = "objection";
    s.objecting = (async () => {
      await stopCapture(s);
      // An outcome already set made its record say it: the summary's Delete takes what stays.
      if (!s.outcome) await step(() => ctx.keeping.dropSoFar(s));
      if (s.liveSessionId && ours(s)()) await step(() => ctx.accountCalls.postSignedIn("/prep/sessions/live/objection", { sessionId: s.liveSessionId }, ours(s)));
    })();
    return s.objecting;
  }

  const objection = (s) => s.endReason === "objection";

  async function endRunning(s, reason) {
    patch({ busy: true });
    s.endReason = reason;
    // First of all the record says the end began and why: whatever cuts the
    // steps below short, the next start keeps the session as ended so.
    ctx.keeping.markEnding(s, reason);
    // 1. Someone objected: the capture stops first, and the account hears of it.
    if (reason === "objection") await objected(s);
    // 2. The kept conversation, the session files, timers, the relay, the screenshot.
    if (ours(s)()) await step(() => ctx.keeping.saveKept(s));
    // The summary says what of the conversation is on disk: the session no longer carries on.
    if (ctx.state.notice === keptFailedNotice(s.keptLost) || (s.keepNotice && ctx.state.notice === s.keepNotice)) patch({ notice: null });
    await step(() => d.forgetSessionFiles());
    ctx.running.clearTimers(s);
    for (const ctl of s.streams.values()) ctl.abort();
    s.streams.clear();
    // Every card still open is cut short: one streaming, one whose question
    // was being looked up, one whose answer waited to be tried again.
    for (const c of ctx.state.liveAnswers) if (!c.done || c.streaming) patchCard(c.id, { done: true, streaming: false, stopped: true });
    // Ending the relay session tells the phone ("session.end").
    ctx.phone.closeRelay(s);
    patch({ screenshot: null });
    // 3. Transcription and its figures.
    await step(() => transcriptionBridge.stop());
    s.stats = await step(() => transcriptionBridge.stats());
    // 4. The transcript upload, pending writes and the live session on the
    // account, which hears of an objection first.
    if (!objection(s)) await step(() => ctx.questions.flushUploads(s));
    await Promise.race([Promise.allSettled([...s.writes]), sleep(PENDING_WRITES_MS)]);
    if (s.objecting) await s.objecting;
    if (s.liveSessionId) s.endError = ours(s)() ? await failureOf(() => ctx.accountCalls.postSignedIn("/prep/sessions/live/end", { sessionId: s.liveSessionId, reason: s.endReason }, ours(s))) : new Error("signed out");
    // 5. Capture.
    await stopCapture(s);
    s.failures = (await step(() => captureSession.takeFailures())) || [];
    // The shortcuts go with the session, once its start has taken them:
    // one taken after this would be held, and heard, for good.
    await step(() => s.shortcutsHeld);
    if (s.unlistenShortcut) s.unlistenShortcut();
    if (d.desktop) {
      await step(() => compactWindow.setClickThrough(false));
      await step(() => audioInput.releaseShortcuts());
      await step(() => compactWindow.update(compactState(ctx.state.liveAnswers, { active: false, clickThroughKey: null, privateSession: s.private })));
    }
    // 6. The summary, with the end's reason as it stands then.
    const shown = await ctx.keeping.showSummary(s, d.now());
    ctx.releaseIfIdle();
    return shown;
  }

  // Quitting, signing out and a page about to go: the session ends as End
  // session ends it, and the summary, which no one will close, is settled:
  // the delete its ticked box asks for after an objection is carried out and
  // what a private session keeps is kept. Resolves once that is done, also
  // when the end was already under way; at once when there is nothing to do.
  // Gives the owner of the summary it settled, or null.
  async function leave() {
    await end("user");
    return ctx.keeping.settleSummary();
  }

  return { end, leave };
}
