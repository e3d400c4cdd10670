// What a session keeps and what its summary owes: the conversation kept on
// this computer (saved as the answers change and again at the end), the
// summary of an ended session and which session owns it, a private
// session kept in History with the retention applied, "Delete this
// session" after an objection (the account's copy, the kept conversation
// and the private session), and what a page that goes (a quit, a sign-out)
// still carries out of its summary.
//
// While a session runs, its record so far is handed to the back end, sealed
// there and replaced whole: a private session's questions and answers as
// keepPrivate saves them, an ordinary one's id on the account whose end call
// is still to be made. It goes at the start, at every card, and every few
// seconds while anything changed, one keep at a time, so an end the page
// never reaches (the display gone, the program or this page killed) loses at
// most those seconds. At the end the record says the session's outcome
// (outcome.js): the finished save replaces it, an objection drops it, an
// ordinary session's record goes once the account took its end; a save
// that failed and an end the account could not be reached for stay, for
// the next start to finish (recovery.js), and an owed end is made as soon
// as the account answers again in the same sign-in (recovery.js too). As the
// end begins the record says so, with the end's reason, so that a start
// after the program went (a quit, a crash) keeps it as ended, never as one
// that ended unexpectedly.
import { errorText } from "../bridge.js";
import { compactWindow } from "../compactWindow.js";
import { keepsConversations } from "../liveSettings.js";
import { keptConversationsCopy } from "../bindings/keptConversationsCopy.js";
import { privateSessions } from "../bindings/privateSessions.js";
import { keyChangedReason } from "../bindings/memoryNotes.js";
import { readRetention } from "../retention.js";
import { dataFolderAway } from "../dataFolder.js";
import { buildSummary, finishedCard } from "./summary.js";
import { endStillOwed } from "./outcome.js";
import { accountFailureText, keepFailedNotice, keptFailedNotice, keptFailureText, saveFailureKind, saveFailureText, TEXT, unsavedClosedNotice } from "./texts.js";
import { sleep, step } from "./values.js";

export const KEPT_SAVE_DELAY_MS = 3000;
// How often a running session's record so far is kept while it changes.
export const KEEP_SO_FAR_EVERY_MS = 5000;
// How long the finished save waits for a keep still under way.
export const KEEP_WAIT_MS = 3000;
// How often a failed save of a private session is tried again.
export const SAVE_RETRY_MS = 5000;

export function createKeeping(ctx) {
  const { d, life, patch } = ctx;
  const ws = ctx.ws;
  // The ended session whose summary is shown: what finishes after the end
  // (keeping a private session, deleting it) touches only that summary.
  let summaryOwner = null;
  // The private sessions still being kept, which a sign-out waits for.
  const keepsUnderway = new Set();
  // The private sessions whose save in History is under way.
  const beingSaved = new Set();
  // The private sessions whose save failed, tried again until kept.
  const savesOwed = new Set();
  // The private sessions not saved in History yet because their save failed
  // (for any reason), which a quit asks about first.
  const unsaved = new Set();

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
  // opening: the start's own keep, made while its steps still run.
  function keepSoFar(s, { opening = false } = {}) {
    if (!d.desktop || s.soFarDropped) return s.soFarChain || Promise.resolve();
    if (s.soFarWaiting) return s.soFarChain;
    s.soFarWaiting = true;
    const keep = async () => {
      s.soFarWaiting = false;
      if (s.soFarDropped || s.soFarDone || !(opening || life.permits("timer", s))) return;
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
          if (s.keepNotice && ctx.state.notice === s.keepNotice) patch({ notice: null });
          s.keepNotice = null;
        }
      } catch (err) {
        // Kept at the next change or beat, from the page's own lists; the
        // page says at once why a full or read-only folder refused it.
        const notice = keepFailedNotice(errorText(err));
        if (notice && life.permits("control", s)) {
          s.keepNotice = notice;
          patch({ notice });
        }
      }
    };
    // The first keep goes at once: the start's steps after it may take seconds.
    s.soFarChain = s.soFarChain ? s.soFarChain.then(keep) : keep();
    return s.soFarChain;
  }

  // The end began: the record so far says so, with its reason, after the
  // keep under way. The finished save waits for it as for any keep; once that
  // save (or a drop) has come it writes nothing.
  function markEnding(s, reason) {
    if (!d.desktop || s.soFarDropped || s.soFarDone || reason === "objection") return;
    // The record waits for the keep under way, which may wait on a drive
    // that does not answer: its end is said at once beside it, so a program
    // that goes meanwhile still leaves the session ended as the user ended it.
    if (s.checkpoint && s.soFarWorkspace) step(() => privateSessions.markEnd(s.soFarWorkspace, s.checkpoint, reason));
    const mark = async () => {
      if (s.soFarDropped || s.soFarDone) return;
      const record = recordSoFar(s);
      if (!record) return;
      if (!s.soFarWorkspace) s.soFarWorkspace = s.workspace || ws();
      const workspace = s.soFarWorkspace;
      try {
        const id = await privateSessions.checkpoint(workspace, s.checkpoint, { ...record, outcome: "ending", endReason: reason });
        if (typeof id !== "string" || !id) return;
        // Landed after the session was saved, or its record dropped: it goes.
        if ((s.soFarDone || s.soFarDropped) && s.checkpoint !== id) {
          await step(() => privateSessions.dropCheckpoint(workspace, id));
          return;
        }
        s.checkpoint = id;
        s.endingKept = true;
      } catch {
        // Said at the end's last step, as far as it matters: the summary's save.
      }
    };
    s.soFarChain = s.soFarChain ? s.soFarChain.then(mark) : mark();
  }

  // The account opened the session: its record is kept at once, so that
  // nothing (a sign-out, a quit, the program killed) leaves it open for good
  // before the start's later steps are done.
  function keepOpened(s) {
    if (d.desktop && !s.private && s.liveSessionId) keepSoFar(s, { opening: true });
  }

  // A start that did not happen ends the account's session it opened, while
  // its sign-in still holds; signed out (or unreachable) its record keeps
  // the end owed, for a later start to make.
  async function endOpened(s) {
    const ours = () => ctx.signOut.holds(s);
    let err = new Error("signed out");
    if (ours()) {
      try {
        await ctx.accountCalls.postSignedIn("/prep/sessions/live/end", { sessionId: s.liveSessionId }, ours);
        err = null;
      } catch (e) {
        err = e ?? new Error("failed");
      }
    }
    await settleEnd(s, err, "user");
  }

  // The one place an ordinary session's end is settled once its end call
  // answered with `err` (null: taken): the account took it or refused it
  // for good, and nothing is left to end at a later start; or it could not
  // be reached, and the end is owed. Gives whether it is owed and whether
  // its record says so.
  async function settleEnd(s, err, reason) {
    const owed = !!err && endStillOwed(err);
    const recorded = owed ? await settle(s, "endOwed", { liveSessionId: s.liveSessionId }, reason) : await settle(s, "ended");
    if (owed) ctx.recovery.owe(s, reason);
    return { owed, recorded };
  }

  // An owed end that the account took later in the same sign-in (err
  // null), or refused for good: nothing of it is owed any more, its record
  // goes (one still being written goes as it lands, settle), and a summary
  // of it still shown says what became of it.
  async function endMade(s, err) {
    s.outcome = "ended";
    s.endError = err;
    const checkpoint = s.checkpoint;
    s.checkpoint = null;
    if (d.desktop && checkpoint) await step(() => privateSessions.dropCheckpoint(s.soFarWorkspace || s.workspace, checkpoint));
    patchSummaryOf(s, { ...accountOutcome(s, s.endReason === "objection"), endOwed: false, endNotKept: false });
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

  // A keep still under way lands first, unless it waits (for the keyring's
  // unlock, say) longer than the deadline: the record it makes then is seen
  // to when it lands (keepSoFar).
  function keepLanded(s, deadline = sleep(KEEP_WAIT_MS)) {
    return Promise.race([s.soFarChain, deadline]);
  }

  async function dropRecord(s) {
    s.soFarDropped = true;
    await keepLanded(s);
    if (!s.checkpoint) return;
    const checkpoint = s.checkpoint;
    s.checkpoint = null;
    await step(() => privateSessions.dropCheckpoint(s.soFarWorkspace, checkpoint));
  }

  // ---- the kept conversation -----------------------------------------------------

  function keptTurns() {
    return ctx.state.liveAnswers.filter((c) => finishedCard(c) && c.text.trim()).map((c) => ({ q: c.question, a: c.text }));
  }

  // The workspace a session was started in: what it keeps on this computer
  // is kept there, and deleted from there, whoever is signed in by then.
  const homeOf = (s) => s.workspace || ws();

  function keepsHere(s) {
    return !s.private && keepsConversations(homeOf(s));
  }

  async function saveKept(s) {
    clearTimeout(s.keptTimer);
    if (!keepsHere(s)) return null;
    const turns = keptTurns();
    if (!turns.length) return null;
    // What the store said when it refused, "" when it gave no reason.
    let why = "";
    try {
      if (await keptConversationsCopy.put(homeOf(s), s.id, turns)) {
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
    if (life.permits("control", s)) patch({ notice: keptFailedNotice(why) });
    return false;
  }

  function answersChanged() {
    ctx.cards.compactMirror();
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
      keptRefusedForKey: keyChangedReason(s.keptLost) !== null,
      liveSessionId: s.liveSessionId || null,
      detected: state.detectedQuestions,
      suppressed: state.suppressedQuestions,
      cards: state.liveAnswers,
    });
  }

  // The end's last step: the summary opens, owned by the session that
  // ended, with the end's reason as it stands now (an objection may have
  // come while it ran), and a private session is kept. Resolves once it is.
  async function showSummary(s, endedAt) {
    life.leave(s);
    // An end the account could not be reached for is said to be owed only
    // once its record says it (and while it is: it may be made meanwhile).
    let account = {};
    if (!s.private) {
      const { owed, recorded } = await settleEnd(s, s.liveSessionId ? s.endError : null, s.endReason);
      const still = owed && s.outcome === "endOwed";
      account = { endOwed: still && recorded, endNotKept: still && !recorded };
    }
    const reason = s.endReason || "user";
    const summary = { ...summaryOf(s, { reason, objection: reason === "objection", endedAt }), ...account };
    // Only to the sign-in the session began under: under another, or signed
    // out by another road than the user's sign-out, the page forgets it.
    const shown = ctx.signOut.holds(s);
    summaryOwner = shown ? s : null;
    s.keeping = s.private;
    life.go(s.private ? "keeping" : "ended");
    // What a private session keeps is the list its summary shows, read as it
    // ended: a session started while it is kept has answers of its own.
    const keptItems = s.private ? summary.items : null;
    if (!shown) {
      ctx.signOut.endLost(s);
    } else {
      ctx.forgetConsent();
      patch({
      active: false,
      busy: false,
      paused: false,
      summary,
      status: TEXT.stopped,
      inactivityWarning: null,
      silentSeconds: null,
      phoneLink: null,
      reconsentDue: null,
      captureSessionId: null,
      });
    }
    if (s.private) await ctx.hold(keepsUnderway, keepPrivate(s, summary, keptItems));
    return summary;
  }

  // The one place a session's outcome is set (outcome.js), and its record
  // made to say it. ended: the record goes (a finished save replaced it
  // already); endOwed, saveFailed: the record says what the next start
  // finishes, with the end's reason. Gives whether the record says it.
  async function settle(s, outcome, record = null, endReason = "user") {
    s.outcome = outcome;
    if (!d.desktop) return false;
    if (outcome === "ended") {
      await dropSoFar(s);
      return true;
    }
    // Nothing to write: the outcome is this page's alone.
    if (!record) return false;
    s.soFarDone = true;
    // The keep under way and this write together wait no longer than one
    // keep's bound: the keyring may be prompting, and the end settles all the same.
    const deadline = sleep(KEEP_WAIT_MS);
    await keepLanded(s, deadline);
    const said = { ...record, outcome, ...(outcome === "endOwed" ? { endReason } : {}) };
    const workspace = s.soFarWorkspace || s.workspace;
    const written = step(() => privateSessions.checkpoint(workspace, s.checkpoint, said)).then(async (id) => {
      if (typeof id !== "string" || !id) return false;
      // Landed after the session was saved after all: what it says is done.
      if (s.outcome !== outcome) {
        await step(() => privateSessions.dropCheckpoint(workspace, id));
        return false;
      }
      s.checkpoint = id;
      return true;
    });
    // Not written in time reads as not written: nothing is promised of it.
    return (await Promise.race([written, deadline.then(() => false)])) === true;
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
    if (!s.soFarDropped) await keepLanded(s);
    s.finalRecord = privateRecord(s, summary, items);
    const kept = await savePrivate(s);
    s.keeping = false;
    if (kept) await afterKept(s);
    else oweSave(s);
    toldOfSave(s, kept);
    if (summaryOwner === s) life.kept();
  }

  // Kept in History: deleted at once where the summary closed with its box
  // ticked meanwhile, and the retention applied.
  async function afterKept(s) {
    if (s.deleteWhenKept && s.privateId) {
      try {
        await privateSessions.delete(s.privateId);
        s.privateId = null;
      } catch {
        // Said only to the one whose session it is.
        if (ctx.signOut.holds(s)) patch({ notice: TEXT.privateDeleteFailed });
      }
    }
    // 0 keeps everything: nothing is removed.
    const days = s.acct.retentionDays ?? readRetention(s.workspace || ws());
    if (days > 0) await step(() => privateSessions.applyRetention(days));
  }

  // A save that a full or read-only folder refused is tried again every few
  // seconds, whether or not its summary still shows, and once more at a quit
  // or a sign-out: space freed (or the folder made writable) before the
  // program goes loses nothing. Another failure is for the summary's Try again.
  function oweSave(s) {
    // Its summary closed with Delete this session ticked: nothing of it is kept.
    if (savesOwed.has(s) || s.outcome !== "saveFailed" || s.deleteWhenKept || !saveFailureKind(s.saveError)) return;
    savesOwed.add(s);
    s.saveRetry = setInterval(() => {
      trySaveAgain(s).catch(() => {});
    }, SAVE_RETRY_MS);
  }

  function stopOwing(s) {
    clearInterval(s.saveRetry);
    savesOwed.delete(s);
  }

  // The first session whose save is still owed, for the quit's question:
  // why its save failed, and whether its record keeps it for the next start.
  function owedSave() {
    for (const s of unsaved) {
      if (s.outcome !== "saveFailed" || s.deleteWhenKept) continue;
      return { why: saveFailureText(s.saveError), kept: s.keptSoFar === true };
    }
    return null;
  }

  // A private session's save still under way (a drive that does not answer
  // may hold it for long), for the quit's word while it waits: whether its
  // record keeps it for the next start should the program go before it
  // answers, and `done`, settled once every save under way has answered.
  // Null with none.
  function savingNow() {
    if (!keepsUnderway.size) return null;
    // A data folder away took the records with it.
    const kept = dataFolderAway() === null && [...beingSaved].every((s) => !!s.checkpoint && !s.soFarDropped);
    return { kept, done: Promise.allSettled([...keepsUnderway]).then(() => {}) };
  }

  // A delete the user asked for that could not be done, for the quit's
  // question: the summary's ticked box's, or one made once the session was
  // kept after its summary closed. {why}, or null.
  function owedDelete() {
    const sum = ctx.state.summary;
    if (sum && typeof sum.deleteError === "string" && sum.deleteError) return { why: sum.deleteError };
    if (ctx.state.notice === TEXT.privateDeleteFailed) return { why: TEXT.privateDeleteFailed };
    return null;
  }

  // Gives whether it is kept now; a try already under way is the one
  // waited for. shown: the summary's own Try again, which says it is trying.
  async function trySaveAgain(s, { shown = false } = {}) {
    if (s.saveTry) {
      const kept = await s.saveTry;
      if (shown && !kept) toldOfSave(s, kept);
      return kept;
    }
    if (s.outcome !== "saveFailed" || s.keeping || s.deleteWhenKept) return false;
    s.keeping = true;
    if (shown) patchSummaryOf(s, { privateKept: "keeping" });
    const attempt = async () => {
      const kept = await ctx.hold(keepsUnderway, savePrivate(s));
      s.keeping = false;
      if (kept) {
        stopOwing(s);
        await afterKept(s);
      } else if (!saveFailureKind(s.saveError)) stopOwing(s);
      if (kept || shown) toldOfSave(s, kept);
      return kept;
    };
    s.saveTry = attempt();
    try {
      return await s.saveTry;
    } finally {
      s.saveTry = null;
    }
  }

  // The finished session's save in History, replacing its record so far.
  // Failed, its record says so (unless an objection dropped it): the next
  // start puts it in History as far as it was kept.
  async function savePrivate(s) {
    beingSaved.add(s);
    try {
      return await savePrivateNow(s);
    } finally {
      beingSaved.delete(s);
    }
  }

  async function savePrivateNow(s) {
    try {
      const id = await privateSessions.save(s.finalRecord, s.soFarDropped ? null : s.checkpoint);
      // Replaced: the record a later keep of it would name is gone.
      s.checkpoint = null;
      s.privateId = typeof id === "string" && id ? id : null;
      if (s.privateId) {
        unsaved.delete(s);
        await settle(s, "ended");
        return true;
      }
    } catch (err) {
      s.saveError = errorText(err);
    }
    // What a later start puts in History: this record, or the last kept as it grew.
    const write = !s.soFarDropped && !s.saveFailedKept;
    const recorded = await settle(s, "saveFailed", write ? { session: s.finalRecord } : null);
    if (write) s.saveFailedKept = recorded;
    // A data folder deleted or moved away took its record with it: nothing is promised of it.
    s.keptSoFar = !s.soFarDropped && !!s.checkpoint && saveFailureKind(s.saveError) !== "folder_gone";
    unsaved.add(s);
    return false;
  }

  // Said on the summary while it shows; closed before the save answered, on
  // the Live page, once, and taken away once the session is kept after all.
  function toldOfSave(s, kept) {
    if (summaryOwner !== s && ctx.signOut.holds(s)) {
      // Closed with Delete this session ticked: nothing of it was to be kept.
      if (!kept && !s.unsavedNotice && !s.deleteWhenKept) {
        s.unsavedNotice = unsavedClosedNotice(s.saveError, s.keptSoFar === true);
        patch({ notice: s.unsavedNotice });
      } else if (kept && s.unsavedNotice && ctx.state.notice === s.unsavedNotice) patch({ notice: null });
    }
    patchSummaryOf(s, {
      privateKept: kept ? "kept" : "failed",
      privateId: s.privateId || null,
      privateSaveFailed: kept ? null : saveFailureText(s.saveError),
      keptSoFar: !kept && s.keptSoFar === true,
      // Kept as it grew, but the record couldn't be made to say how it ended.
      endUnrecorded: !kept && s.keptSoFar === true && s.saveFailedKept !== true && s.endingKept !== true,
      folderGone: !kept && saveFailureKind(s.saveError) === "folder_gone",
    });
  }

  // The summary's Try again of a private session whose save failed: freed
  // space or a folder made writable keeps it now, under its record's id.
  function retrySave() {
    const s = summaryOwner;
    if (!s || !s.private || !life.permits("summary")) return Promise.resolve(false);
    return trySaveAgain(s, { shown: true });
  }

  // Every copy the program made of an ended session: the account's, the
  // conversation kept on this computer and the private session. Each is
  // tried; one deleted is not asked for again when the user tries once more.
  // Says what could not be deleted, or null.
  async function deleteCopies(sum, owner) {
    let failed = null;
    if (sum.liveSessionId && !(owner && owner.accountDeleted)) {
      try {
        // Sent again after a fresh sign-in only while it is the owner's.
        await ctx.accountCalls.postSignedIn("/prep/sessions/live/delete", { sessionId: sum.liveSessionId }, () => !owner || ctx.signOut.holds(owner));
        if (owner) owner.accountDeleted = true;
      } catch {
        failed = TEXT.deleteFailed;
      }
    }
    if (owner && owner.keptHere) {
      if (await keptConversationsCopy.remove(homeOf(owner), owner.id)) owner.keptHere = false;
      else failed = failed || TEXT.keptDeleteFailed;
    }
    // Its save failed after the objection dropped its record: nothing of it
    // is kept, and it is not tried again.
    if (owner && owner.outcome === "saveFailed" && !owner.keeping) {
      stopOwing(owner);
      unsaved.delete(owner);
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

  // ---- a page that goes ------------------------------------------------------------

  // The summary is no one's any more (a sign-out): gives whether it was someone's.
  function forgetSummary() {
    const owned = summaryOwner !== null;
    summaryOwner = null;
    return owned;
  }

  // A sign-out's last try of the failed saves was made: what is still owed is its record's, for the next start.
  function stopOwingSaves() {
    for (const s of [...savesOwed]) stopOwing(s);
    unsaved.clear();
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
    await Promise.allSettled([...savesOwed].map((s) => trySaveAgain(s)));
    return owner;
  }

  return {
    saveKept,
    answersChanged,
    summaryOf,
    showSummary,
    newSessionShown,
    closeSummary,
    retrySave,
    carryOutOwedDelete,
    setDeleteTicked,
    forgetSummary,
    stopOwingSaves,
    settleSummary,
    keepOpened,
    endOpened,
    endMade,
    keepAsItGrows,
    markEnding,
    dropSoFar,
    owedSave,
    owedDelete,
    savingNow,
  };
}
