// What a session keeps and what its summary owes: the conversation kept on
// this computer (saved as the answers change and again at the end), the
// summary of an ended session and which session owns it, a private
// session kept in History with the retention applied, "Delete this
// session" after an objection (the account's copy, the kept conversation
// and the private session), and what a sign-out still carries out while the
// account answers.
//
// A private session is kept here once, at its end (keepPrivate). What is
// kept while it runs, the summary of a session that ended without its end
// (a dead page, a lost display) and the page's own reload belong here too,
// beside keepPrivate and summaryOf.
import { errorText } from "../bridge.js";
import { compactState, compactWindow } from "../compactWindow.js";
import { keepsConversations } from "../liveSettings.js";
import { keptConversationsCopy } from "../bindings/keptConversationsCopy.js";
import { privateSessions } from "../bindings/privateSessions.js";
import { readRetention } from "../../components/settings/privacyData.js";
import { buildSummary, finishedCard } from "./summary.js";
import { accountFailureText, keptFailureText, TEXT } from "./texts.js";
import { step } from "./values.js";

export const KEPT_SAVE_DELAY_MS = 3000;

export function createKeeping(ctx) {
  const { d, life, patch, dispatch } = ctx;
  const ws = ctx.ws;
  // The ended session whose summary is shown: what finishes after the end
  // (keeping a private session, deleting it) touches only that summary.
  let summaryOwner = null;
  // The private sessions still being kept, which a sign-out waits for.
  const keepsUnderway = new Set();

  // ---- the kept conversation -----------------------------------------------------

  function keptTurns() {
    return ctx.state.liveAnswers.filter((c) => finishedCard(c) && c.text.trim()).map((c) => ({ q: c.question, a: c.text }));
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
    if (life.permits("control", s)) patch({ notice: TEXT.keptFailed });
    return false;
  }

  function answersChanged() {
    ctx.compactMirror();
    const s = life.session;
    if (!life.permits("timer", s) || !keepsHere(s)) return;
    clearTimeout(s.keptTimer);
    s.keptTimer = setTimeout(() => ctx.track(saveKept(s)), KEPT_SAVE_DELAY_MS);
  }

  // ---- the summary ---------------------------------------------------------------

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

  function summaryOf(s, { reason, objection, endedAt }) {
    const state = ctx.state;
    return buildSummary({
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
  }

  // The end's last step: the summary opens, owned by the session that ended,
  // and a private session is kept. Resolves once it is.
  async function showSummary(s, summary) {
    life.leave(s);
    summaryOwner = s;
    s.keeping = s.private;
    life.go(s.private ? "keeping" : "ended");
    // What a private session keeps is the list its summary shows, read as it
    // ended: a session started while it is kept has answers of its own.
    const keptItems = s.private ? summary.items : null;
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
    if (s.private) await ctx.hold(keepsUnderway, keepPrivate(s, summary, keptItems));
  }

  // A new session's start takes the page: what the last one still finishes is its own.
  function newSessionShown() {
    summaryOwner = null;
  }

  // The summary this ended session shows, changed only while it is still the one shown.
  function patchSummaryOf(s, p) {
    if (summaryOwner === s && ctx.state.summary) patch({ summary: { ...ctx.state.summary, ...p } });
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
        sessionType: s.sessionType,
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
    if (summaryOwner === s) life.kept();
  }

  // Every copy the program made of an ended session: the account's, the
  // conversation kept on this computer and the private session. Each is
  // tried; one deleted is not asked for again when the user tries once more.
  // Says what could not be deleted, or null.
  async function deleteCopies(sum, owner) {
    let failed = null;
    if (sum.liveSessionId && !(owner && owner.accountDeleted)) {
      try {
        await ctx.postSignedIn("/prep/sessions/live/delete", { sessionId: sum.liveSessionId });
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
    const sum = ctx.state.summary;
    const owner = summaryOwner;
    if (!sum || !life.permits("summary")) return true;
    if (owner && owner.closing) return false;
    if (sum.offerDelete && sum.deleteTicked) {
      if (owner) owner.closing = true;
      const error = await deleteCopies(sum, owner);
      if (error) {
        if (owner) owner.closing = false;
        if (summaryOwner === owner && ctx.state.summary) patch({ summary: { ...ctx.state.summary, deleteError: error } });
        return false;
      }
    }
    if (summaryOwner !== owner) return true;
    summaryOwner = null;
    life.closed();
    // What the session said while it ran goes with its summary.
    patch({ summary: null, status: "", notice: null });
    return true;
  }

  function setDeleteTicked(on) {
    if (life.permits("summary") && ctx.state.summary) patch({ summary: { ...ctx.state.summary, deleteTicked: on === true } });
  }

  // ---- signing out -----------------------------------------------------------------

  // Consent is given for one session, by the one signed in: after a sign-out
  // the boxes and the last start's error are not there for whoever signs in
  // next, nor the last session's summary, cards and transcript.
  function signedOut() {
    if (d.signedIn() || life.session || ctx.state.busy) return;
    dispatch({ type: "settings", patch: { thirdPartyNotified: false, sessionLineConfirmed: false, saveToAccount: false } });
    patch({ error: null, memoryScreen: null });
    forgetLastSession();
  }

  // A private session still being kept goes on: it keeps its own record, not the page's.
  function forgetLastSession() {
    const state = ctx.state;
    if (!summaryOwner && !state.summary && !state.liveAnswers.length && !state.transcriptLines.length) return;
    summaryOwner = null;
    life.closed();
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
    const owner = await ctx.leave();
    const failed = ctx.state.summary && ctx.state.summary.deleteError ? ctx.state.summary : null;
    const untold = [
      failed && failed.privateSession ? TEXT.privateDeleteFailed : null,
      failed && failed.liveSessionId && !(owner && owner.accountDeleted) ? TEXT.accountDeleteFailed : null,
      failed && owner && owner.keptHere ? TEXT.keptDeleteFailedSignedOut : null,
      ctx.state.notice === TEXT.privateDeleteFailed ? TEXT.privateDeleteFailed : null,
    ].filter(Boolean);
    if (untold.length) d.signInNotice([...new Set(untold)].join(" "));
  }

  // The summary of a page that goes (a quit, a sign-out) is closed by no
  // one: what closing it owes is done now (the ticked delete after an
  // objection, once a delete already under way answered), and every private
  // session still being kept is kept. Gives the summary's owner.
  async function settleSummary() {
    await ctx.until(() => !(summaryOwner && summaryOwner.closing));
    const sum = ctx.state.summary;
    const owner = summaryOwner;
    if (sum && sum.offerDelete && sum.deleteTicked) await closeSummary();
    await Promise.allSettled([...keepsUnderway]);
    return owner;
  }

  return { saveKept, answersChanged, summaryOf, showSummary, newSessionShown, closeSummary, setDeleteTicked, signedOut, settleForSignOut, settleSummary };
}
