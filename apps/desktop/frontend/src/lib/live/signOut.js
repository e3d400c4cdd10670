// The sign-in the live page's work belongs to, and what a change of it
// ends: the one place a sign-out reaches the live page.
//
// A start and a session carry the sign-in they began under (its epoch and
// workspace); `holds` says whether it is still the one signed in, and every
// step of a start, of an end and of what comes after asks it when it
// answers. What began under a sign-in that went is undone and forgotten,
// never shown to whoever signs in next:
//   - the user's sign-out first waits (a while) for `settle`: the running
//     session ends as End ends it, the summary's ticked delete is done and
//     a private session being kept is kept; then a save still owed is
//     asked of as a quit asks (`goesOn`), and the user may stay signed in;
//   - at each change of sign-in (`changed`): a start in its checks is
//     cancelled, a start in its steps loses its view at once and undoes
//     itself as its step answers (`startLost`), a running session ends, and
//     an end under way loses its view (`endLost` once it ends);
//   - signed out with nothing under way, the last session's view goes.
import { compactState, compactWindow } from "../compactWindow.js";
import { TEXT } from "./texts.js";

export function createSignOut(ctx) {
  const { d, life, patch, dispatch } = ctx;

  // Whether the sign-in `x` (a start's attempt or a session) began under is still the one signed in.
  const holds = (x) => !!x && d.signInEpoch() === x.epoch && d.signedIn() && d.workspaceId() === x.workspace;

  // At every change of the sign-in (a refresh of the same one changes nothing here).
  function changed() {
    const a = life.attempt;
    if (life.phase === "checking" && a && !holds(a)) ctx.ending.end("user");
    if (life.phase === "starting" && a && !holds(a)) startLost(a);
    // A running session whose sign-in went ends: nothing of it is the next user's.
    if (life.phase === "running" && !holds(life.session)) ctx.ending.end("user");
    const ending = life.session;
    if (ending && life.phase === "ending" && !holds(ending)) forgetEnding(ending);
    if (d.signedIn() || life.session || ctx.state.busy) return;
    forgetForNextSignIn();
  }

  // A start whose sign-in went, as the sign-in changes: its session takes
  // no more events, and the page shows nothing of it or of the summary it
  // began over, keeps no box it ticked and no error. Its steps undo what
  // they began as they answer, and touch the page no more (start.js).
  function startLost(a) {
    const s = life.session;
    if (s && s.epoch === a.epoch) life.leave(s);
    // The settings the start changed for itself (Cloud AI chosen for it) go back now, once.
    if (a.restore) dispatch({ type: "settings", patch: a.restore });
    a.restore = null;
    patch({ busy: life.phase === "starting" && life.attempt === a, phoneLink: null });
    forgetForNextSignIn();
  }

  // An end whose sign-in went has shown no summary: it never does.
  function endLost(s) {
    forgetEnding(s);
    forgetLastSession();
    life.closed();
    patch({ active: false, busy: false, paused: false });
    if (!d.signedIn()) changed();
  }

  // What the page shows of the last sign-in goes, whoever is signed in now:
  // also a notice of a session whose summary had closed (its save or its
  // delete failed), which the sign-out was asked of or took to the sign-in page.
  function forgetForNextSignIn() {
    ctx.forgetConsent();
    ctx.forgetOffers();
    patch({ error: null, memoryScreen: null, notice: null });
    forgetLastSession();
  }

  // An end under way whose sign-in went: its view goes at once, what it
  // still keeps is read from its own lists, and its summary never shows.
  function forgetEnding(s) {
    if (s.shownAtEnd) return;
    // No event of it reaches the page from now on: its last words were the last user's.
    life.leave(s);
    const state = ctx.state;
    s.shownAtEnd = { detectedQuestions: state.detectedQuestions, suppressedQuestions: state.suppressedQuestions, liveAnswers: state.liveAnswers };
    ctx.forgetConsent();
    patch({ active: false, paused: false, notice: null, error: null, memoryScreen: null, inactivityWarning: null, silentSeconds: null, phoneLink: null, reconsentDue: null, speechBusy: null, screenshot: null });
    forgetLastSession();
  }

  // A private session still being kept goes on: it keeps its own record, not the page's.
  function forgetLastSession() {
    const state = ctx.state;
    const owned = ctx.keeping.forgetSummary();
    if (!owned && !state.summary && !state.liveAnswers.length && !state.transcriptLines.length) return;
    life.closed();
    dispatch({ type: "sessionReset" });
    patch({ status: "", captureSessionId: null, sessionStartedAt: null, speechTier: null, speechStream: null });
    if (d.desktop) compactWindow.update(compactState([], { active: false, clickThroughKey: null, privateSession: false })).catch(() => {});
  }

  // The user's sign-out waits for this while the account still answers: the
  // running session ends as End session ends it, the delete that the
  // summary's ticked box asks for is carried out, and each private session
  // still being kept is kept (and deleted where that was asked); a failed
  // save is tried once more.
  let leaving = null;
  async function settle() {
    const l = { owner: null, done: false, goesOn: false, answered: false };
    leaving = l;
    l.owner = await ctx.ending.leave();
    l.done = true;
    // The sign-out went on without waiting for this. Where the user chose
    // to sign out over the save, it is given up; where no one was asked of
    // a save that failed since, one of which nothing is kept is still tried
    // while the program runs, as with no window to ask.
    if (l.goesOn) letGo(l.owner, !l.answered && nothingKept(ctx.keeping.owedSave()));
  }

  const nothingKept = (owed) => !!owed && !owed.kept;

  // Then, before the sign-in goes: a save still owed is asked of as a quit
  // asks ("This session isn't saved yet..."), and the user may stay signed
  // in; one still waiting on the drive once the sign-out's wait ran out is
  // waited for with a word, as a quit waits ("Saving this session..."), and
  // asked of as it came to. With no window to ask, one of which nothing is
  // kept is still tried while the program runs; one whose record keeps it
  // is left to its record, for the next start.
  async function goesOn() {
    const l = leaving;
    leaving = null;
    // Whether the user chose to sign out over what is owed.
    let answered = false;
    const saving = l && !l.done ? ctx.keeping.savingNow() : null;
    if (saving) {
      const yes = await d.confirmSignOut({ saving: true, kept: saving.kept }, saving.done);
      if (yes === false) return false;
      answered = yes === true;
    }
    const owed = answered ? null : ctx.keeping.owedSave();
    let keepTrying = false;
    if (owed) {
      const yes = await d.confirmSignOut(owed);
      if (yes === false) return false;
      answered = yes === true;
      keepTrying = yes === null && nothingKept(owed);
    }
    if (!l || l.done) letGo(l ? l.owner : null, keepTrying);
    else Object.assign(l, { goesOn: true, answered });
    return true;
  }

  // The sign-out goes: the failed saves are tried no more (their records
  // keep what they can) unless `keepTrying`, and a delete that could not be
  // done is said on the sign-in page.
  function letGo(owner, keepTrying = false) {
    if (!keepTrying) ctx.keeping.stopOwingSaves();
    const failed = ctx.state.summary && ctx.state.summary.deleteError ? ctx.state.summary : null;
    const untold = [
      failed && failed.privateSession ? TEXT.privateDeleteFailed : null,
      failed && failed.liveSessionId && !(owner && owner.accountDeleted) ? TEXT.accountDeleteFailed : null,
      failed && owner && owner.keptHere ? TEXT.keptDeleteFailedSignedOut : null,
      ctx.state.notice === TEXT.privateDeleteFailed ? TEXT.privateDeleteFailed : null,
    ].filter(Boolean);
    if (untold.length) d.signInNotice([...new Set(untold)].join(" "));
  }

  d.watchSignIn(changed);
  d.beforeSignOut(settle);
  d.askBeforeSignOut(goesOn);

  return { holds, startLost, endLost };
}
