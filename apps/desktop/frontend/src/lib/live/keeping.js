// What a session keeps and what its summary owes: the conversation kept on
// this computer (saved as the answers change and again at the end), the
// summary of an ended session and which session owns it, a private
// session kept in History with the retention applied, "Delete this
// session" after an objection (the account's copy, the kept conversation
// and the private session), and what a sign-out still carries out while the
// account answers.
//
// While a session runs, its record so far is handed to the back end, sealed
// there and replaced whole: a private session's questions and answers as
// keepPrivate saves them, an ordinary one's id on the account whose end call
// is still to be made. It goes at the start, at every card, and every few
// seconds while anything changed, one keep at a time, so an end the page
// never reaches (the display gone, the program or this page killed) loses at
// most those seconds. The finished save replaces it; an objection drops it;
// an ordinary session's record goes once the account took its end.
//
// What an earlier run (or this window's page before it was loaded again)
// left unfinished is taken once per workspace, by whichever comes first:
// the live page, History or Home. A private session is then in History as
// one that ended unexpectedly; an ordinary one is ended on the account with
// that reason. The live page says so once, with the summary of the latest.
import { errorText, isDesktop } from "../bridge.js";
import { compactState, compactWindow } from "../compactWindow.js";
import { keepsConversations } from "../liveSettings.js";
import { keptConversationsCopy } from "../bindings/keptConversationsCopy.js";
import { privateSessions } from "../bindings/privateSessions.js";
import { readRetention } from "../../components/settings/privacyData.js";
import { readSession, signInEpoch } from "../session.js";
import { buildSummary, durationText, finishedCard } from "./summary.js";
import { accountFailureText, keptFailureText, TEXT, unexpectedEndLines } from "./texts.js";
import { isRecord, sleep, step } from "./values.js";

export const KEPT_SAVE_DELAY_MS = 3000;
// How often a running session's record so far is kept while it changes.
export const KEEP_SO_FAR_EVERY_MS = 5000;
// How long the finished save waits for a keep still under way.
export const KEEP_WAIT_MS = 3000;

// ---- what an earlier run left unfinished ------------------------------------------

// One recovery per workspace for the life of the page: its promise.
const recoveries = new Map();
// The workspaces whose summary of a session that ended unexpectedly was shown.
const unfinishedShown = new Set();
// The ordinary sessions whose end call this page made or is making.
const accountEnds = new Set();

function readUnfinished(list) {
  const found = { kept: [], account: [] };
  for (const u of Array.isArray(list) ? list : []) {
    if (!isRecord(u) || typeof u.id !== "string" || !Number.isFinite(u.savedAtMs)) continue;
    if (isRecord(u.kept) && u.kept.endedUnexpectedly === true) found.kept.push(u);
    else if (typeof u.liveSessionId === "string" && u.liveSessionId) found.account.push(u);
  }
  return found;
}

// What the workspace left unfinished, taken once for the life of the page:
// {kept: private sessions now in History, account: ordinary ones to end on
// the account}. Never fails: what could not be taken waits for a later start.
export function recoverUnfinished(workspace) {
  if (!workspace || !isDesktop()) return Promise.resolve(readUnfinished([]));
  if (!recoveries.has(workspace)) recoveries.set(workspace, privateSessions.recover(workspace).then(readUnfinished, () => readUnfinished([])));
  return recoveries.get(workspace);
}

// History and Home list private sessions only once the signed-in workspace's
// unfinished ones are in, so they show there from the first reading.
export function unfinishedTaken() {
  const session = readSession();
  return recoverUnfinished(session && session.workspaceId);
}

// For the tests: a page loaded anew.
export function forgetRecoveriesForTests() {
  recoveries.clear();
  unfinishedShown.clear();
  accountEnds.clear();
}

// The summary of a session that ended unexpectedly, from what was kept of it.
function unfinishedSummary(u, now) {
  const kept = u.kept || null;
  const summary = buildSummary({
    reason: "unexpected",
    sessionType: kept && typeof kept.sessionType === "string" ? kept.sessionType : null,
    startedAt: null,
    endedAt: u.savedAtMs,
    privateSession: !!kept,
    savedToAccount: false,
    keptHere: false,
    liveSessionId: null,
    detected: [],
    suppressed: [],
    cards: [],
  });
  const seconds = kept && Number.isFinite(kept.durationSeconds) ? kept.durationSeconds : null;
  return {
    ...summary,
    reasonLines: unexpectedEndLines(u.savedAtMs, !!kept, now),
    duration: kept ? durationText(seconds) : "-",
    durationSeconds: seconds,
    questions: kept ? kept.questions : "-",
    answered: kept ? kept.answered : "-",
    unanswered: kept ? kept.skipped : "-",
    privateKept: kept ? "kept" : null,
    privateId: kept ? kept.id : null,
    endedOnAccount: !kept,
  };
}

export function createKeeping(ctx) {
  const { d, life, patch, dispatch } = ctx;
  const ws = ctx.ws;
  // The ended session whose summary is shown: what finishes after the end
  // (keeping a private session, deleting it) touches only that summary.
  let summaryOwner = null;
  // The private sessions still being kept, which a sign-out waits for.
  const keepsUnderway = new Set();

  // ---- the record kept as the session grows --------------------------------------

  // What a private session keeps, as private_session_save takes it: the
  // figures of the summary and the questions the summary counted.
  function privateRecord(s, summary, items) {
    return {
      startedAtMs: s.startedAt,
      endedAtMs: summary.endedAt,
      durationSeconds: summary.durationSeconds,
      questions: summary.questions,
      answered: summary.answered,
      skipped: summary.unanswered,
      items,
      sessionType: s.sessionType,
    };
  }

  function recordSoFar(s) {
    if (s.private) {
      const summary = summaryOf(s, { reason: "user", objection: false, endedAt: d.now() });
      return { session: privateRecord(s, summary, summary.items) };
    }
    return s.liveSessionId ? { liveSessionId: s.liveSessionId } : null;
  }

  // What a keep would change: the questions and answers, not the clock.
  const markOf = (record) => JSON.stringify(record.session ? [record.session.questions, record.session.answered, record.session.items] : record.liveSessionId);

  // Keeps the record so far unless nothing changed since the last keep; one
  // keep at a time, and one waiting reads the record when its turn comes.
  function keepSoFar(s) {
    if (!d.desktop || s.soFarDropped) return s.soFarChain || Promise.resolve();
    if (s.soFarWaiting) return s.soFarChain;
    s.soFarWaiting = true;
    s.soFarChain = (s.soFarChain || Promise.resolve()).then(async () => {
      s.soFarWaiting = false;
      if (s.soFarDropped || !life.permits("timer", s)) return;
      const record = recordSoFar(s);
      if (!record) return;
      const mark = markOf(record);
      if (mark === s.soFarMark) return;
      if (!s.soFarWorkspace) s.soFarWorkspace = s.workspace || ws();
      try {
        const id = await privateSessions.checkpoint(s.soFarWorkspace, s.checkpoint, record);
        if (typeof id === "string" && id) {
          // A record that came after the session was saved without it, or
          // after its record was dropped, goes at once.
          if ((s.soFarDone || s.soFarDropped) && s.checkpoint !== id) {
            await step(() => privateSessions.dropCheckpoint(s.soFarWorkspace, id));
            return;
          }
          s.checkpoint = id;
          s.soFarMark = mark;
        }
      } catch {
        // Kept at the next change; the end keeps the session as it always did.
      }
    });
    return s.soFarChain;
  }

  // From the start on: now, then every few seconds while the session runs.
  function keepAsItGrows(s) {
    if (!d.desktop) return;
    keepSoFar(s);
    s.intervals.push(setInterval(() => keepSoFar(s), KEEP_SO_FAR_EVERY_MS));
  }

  // The record goes: after an objection nothing of the session stays, and
  // an ordinary session's end was taken by the account.
  // Once per session: an objection's end drops it before the account's end would.
  function dropSoFar(s) {
    if (!s.soFarDropping) s.soFarDropping = dropRecord(s);
    return s.soFarDropping;
  }

  async function dropRecord(s) {
    s.soFarDropped = true;
    // A keep still under way lands first, unless it waits (for the
    // keyring's unlock, say): then the record it makes goes when it lands.
    await Promise.race([s.soFarChain, sleep(KEEP_WAIT_MS)]);
    if (!s.checkpoint) return;
    const checkpoint = s.checkpoint;
    s.checkpoint = null;
    await step(() => privateSessions.dropCheckpoint(s.soFarWorkspace, checkpoint));
  }

  // ---- sessions an earlier run left unfinished ---------------------------------------

  // Ends the ordinary ones on the account, then lets their records go; one
  // the account did not take waits for a later start.
  async function endOnAccount(workspace, list) {
    for (const u of list) {
      if (accountEnds.has(u.id)) continue;
      accountEnds.add(u.id);
      try {
        await ctx.postSignedIn("/prep/sessions/live/end", { sessionId: u.liveSessionId, reason: "unexpected" });
        await privateSessions.dropCheckpoint(workspace, u.id);
      } catch {
        accountEnds.delete(u.id);
      }
    }
  }

  // Once per workspace, the page says what ended unexpectedly: the summary of
  // the latest such session, where no session or summary holds the page.
  async function takeUnfinished() {
    const workspace = ws();
    if (!d.desktop || !workspace || !d.signedIn()) return;
    // Each wait may outlive the sign-in it began under.
    const epoch = signInEpoch();
    const stillSignedIn = () => signInEpoch() === epoch && d.signedIn() && ws() === workspace;
    const found = await recoverUnfinished(workspace);
    if (!stillSignedIn()) return;
    await endOnAccount(workspace, found.account);
    if (!stillSignedIn()) return;
    const all = [...found.kept, ...found.account].sort((a, b) => a.savedAtMs - b.savedAtMs);
    if (!all.length || unfinishedShown.has(workspace)) return;
    if (life.phase !== "idle" || ctx.state.summary || ctx.state.busy) return;
    unfinishedShown.add(workspace);
    if (!life.go("ended")) return;
    summaryOwner = null;
    patch({ summary: unfinishedSummary(all[all.length - 1], d.now()) });
  }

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
    // Every card's answer is in the record so far once it finished.
    if (s && s.private && life.permits("timer", s)) keepSoFar(s);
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
    // Forgotten by the page under another sign-in: the session's own lists as they were.
    const state = s.shownAtEnd || ctx.state;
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
    // Only to the sign-in the session began under: under another, or signed
    // out by another road than the user's sign-out, the page forgets it.
    const shown = ctx.signInHolds(s);
    summaryOwner = shown ? s : null;
    s.keeping = s.private;
    life.go(s.private ? "keeping" : "ended");
    // What a private session keeps is the list its summary shows, read as it
    // ended: a session started while it is kept has answers of its own.
    const keptItems = s.private ? summary.items : null;
    if (!shown) {
      forgetEnding(s);
      life.closed();
      patch({ active: false, busy: false, paused: false });
      if (!d.signedIn()) signedOut();
    } else patch({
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
    // The account took the end: nothing is left to end at a later start.
    if (!s.private && !s.endError) await dropSoFar(s);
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
    // The finished session replaces its record so far: a keep still under
    // way lands first, unless it waits (for the keyring's unlock, say).
    s.soFarDone = true;
    // Dropped (after an objection), it waited for that keep already.
    if (!s.soFarDropped) await Promise.race([s.soFarChain, sleep(KEEP_WAIT_MS)]);
    let kept = false;
    try {
      const id = await privateSessions.save(privateRecord(s, summary, items), s.soFarDropped ? null : s.checkpoint);
      // Replaced: the record a later keep of it would name is gone.
      s.checkpoint = null;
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
    const days = s.acct.retentionDays ?? readRetention(s.workspace || ws());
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

  // A start over the summary of an objection whose "Delete this session" is
  // ticked carries the delete out first, as closing the summary would: the
  // start's reset takes the summary away, and with it the only thing that
  // would delete the session. False while the delete could not be done.
  async function carryOutOwedDelete() {
    const sum = ctx.state.summary;
    if (!sum || !sum.offerDelete || !sum.deleteTicked) return true;
    return closeSummary();
  }

  function setDeleteTicked(on) {
    if (life.permits("summary") && ctx.state.summary) patch({ summary: { ...ctx.state.summary, deleteTicked: on === true } });
  }

  // ---- signing out -----------------------------------------------------------------

  // Consent is given for one session, by the one signed in: after a sign-out
  // the boxes and the last start's error are not there for whoever signs in
  // next, nor the last session's summary, cards and transcript.
  function signedOut() {
    const ending = life.session;
    if (ending && life.phase === "ending" && !ctx.signInHolds(ending)) forgetEnding(ending);
    if (d.signedIn() || life.session || ctx.state.busy) return;
    dispatch({ type: "settings", patch: { thirdPartyNotified: false, sessionLineConfirmed: false, saveToAccount: false } });
    patch({ error: null, memoryScreen: null });
    forgetLastSession();
  }

  // An end under way whose sign-in went: its view goes at once, what it
  // still keeps is read from its own lists, and its summary never shows.
  function forgetEnding(s) {
    if (s.shownAtEnd) return;
    const state = ctx.state;
    s.shownAtEnd = { detectedQuestions: state.detectedQuestions, suppressedQuestions: state.suppressedQuestions, liveAnswers: state.liveAnswers };
    dispatch({ type: "settings", patch: { thirdPartyNotified: false, sessionLineConfirmed: false, saveToAccount: false } });
    patch({ active: false, paused: false, notice: null, error: null, memoryScreen: null, inactivityWarning: null, silentSeconds: null, phoneLink: null, reconsentDue: null, speechBusy: null, screenshot: null });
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

  // What an earlier run left unfinished, at the start and at each sign-in.
  d.watchSignIn(() => {
    takeUnfinished().catch(() => {});
  });
  takeUnfinished().catch(() => {});

  return {
    saveKept,
    answersChanged,
    summaryOf,
    showSummary,
    newSessionShown,
    closeSummary,
    carryOutOwedDelete,
    setDeleteTicked,
    signedOut,
    settleForSignOut,
    settleSummary,
    keepAsItGrows,
    dropSoFar,
  };
}
