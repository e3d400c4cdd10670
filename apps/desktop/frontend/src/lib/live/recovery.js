// What an earlier run (or this window's page before it was loaded again)
// left unfinished, taken once per workspace by whichever comes first: the
// live page, History or Home. Each record is finished as its outcome says
// (outcome.js): a private session that ran is in History as one that ended
// unexpectedly, one whose page stopped as such, one whose end began or whose
// save failed as it ended; an ordinary session that ran is ended on the
// account with that reason, one whose end began or was owed with the end's
// own reason. The live page says once what ended unexpectedly or with its
// page, with the summary of the latest. Where the disk refuses it (full,
// read-only, the data folder away), the live page tries again every few
// seconds, as it tries a failed save again.
//
// An end still owed (an earlier run's, or one of this run whose end call
// could not reach the account) is made once the account answers again in
// the same sign-in: at the next answer to any of the live page's calls,
// or at the next try, every half minute while one is owed. Under another
// sign-in it is left to its record, for that sign-in's reading.
import { errorText, isDesktop } from "../bridge.js";
import { privateSessions } from "../bindings/privateSessions.js";
import { readSession } from "../session.js";
import { buildSummary, durationText } from "./summary.js";
import { endReasonOf, endStillOwed, pageStopped, recordOutcome } from "./outcome.js";
import { SAVE_RETRY_MS } from "./keeping.js";
import { END_REFUSED, saveFailureKind, unexpectedEndLines } from "./texts.js";
import { isRecord, step } from "./values.js";

// One recovery per workspace for the life of the page: its promise.
const recoveries = new Map();
// The workspaces whose summary of a session that ended unexpectedly was shown.
const unfinishedShown = new Set();
// The ordinary sessions whose end call this page made or is making, by
// sign-in and record: each sign-in makes what is still owed anew.
const accountEnds = new Set();
// How often an owed end is tried again while the page asks the account nothing.
export const OWED_END_RETRY_MS = 30000;

// kept: private sessions now in History that ended unexpectedly (one whose
// save failed is there too, and told of no more: its summary said so);
// account: ordinary ones whose end on the account is to be made.
function readUnfinished(list) {
  const found = { kept: [], account: [] };
  for (const u of Array.isArray(list) ? list : []) {
    if (!isRecord(u) || typeof u.id !== "string" || !Number.isFinite(u.savedAtMs)) continue;
    if (isRecord(u.kept)) {
      if ((u.kept.endedUnexpectedly === true && recordOutcome(u) === "running") || (u.kept.pageStopped === true && pageStopped(u)))
        found.kept.push(u);
    } else if (typeof u.liveSessionId === "string" && u.liveSessionId) found.account.push(u);
  }
  return found;
}

// What the workspace left unfinished, read once for History's and Home's
// first reading; again: read anew (at a sign-in, which may now reach the
// account for an end owed in this run). Never fails: what could not be
// taken waits, with `refused` set where a full, read-only or gone data
// folder refused it (the live page tries that again), else for a later start.
export function recoverUnfinished(workspace, { again = false } = {}) {
  if (!workspace || !isDesktop()) return Promise.resolve(readUnfinished([]));
  if (again || !recoveries.has(workspace))
    recoveries.set(
      workspace,
      privateSessions.recover(workspace).then(readUnfinished, (err) => ({ ...readUnfinished([]), refused: saveFailureKind(errorText(err)) !== null })),
    );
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

// The summary of a session that ended unexpectedly, from what was kept of
// it; an ordinary one's says what became of its end on the account.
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
    reasonLines: unexpectedEndLines(u.savedAtMs, !!kept, now, pageStopped(u)),
    duration: kept ? durationText(seconds) : "-",
    durationSeconds: seconds,
    questions: kept ? kept.questions : "-",
    answered: kept ? kept.answered : "-",
    unanswered: kept ? kept.skipped : "-",
    privateKept: kept ? "kept" : null,
    privateId: kept ? kept.id : null,
    // "ended", "owed" (it reaches the account later) or the reason the account refused it.
    accountEnd: kept ? null : u.accountEnd || "ended",
    // The record it was read from: an owed end made later tells this summary.
    unfinishedOf: u.id,
  };
}

export function createRecovery(ctx) {
  const { d, life, patch } = ctx;
  const ws = ctx.ws;

  // The account's end of one ordinary session with its reason; its record
  // (`record()`, its id or null) goes once the account took it, or refused
  // it for good. Gives "ended", "owed" (not reached) or why it was refused,
  // with the refusal.
  async function endCall(workspace, liveSessionId, reason, record, stillSignedIn) {
    try {
      await ctx.accountCalls.postSignedIn("/prep/sessions/live/end", { sessionId: liveSessionId, reason }, stillSignedIn);
    } catch (err) {
      if (endStillOwed(err)) return { end: "owed", err };
      const id = record();
      if (id) await step(() => privateSessions.dropCheckpoint(workspace, id));
      // Already ended on the account: it is ended, as asked.
      return { end: err && err.status === 409 ? "ended" : END_REFUSED, err };
    }
    const id = record();
    if (id) await step(() => privateSessions.dropCheckpoint(workspace, id));
    return { end: "ended", err: null };
  }

  // ---- the ends owed in this sign-in ----------------------------------------------------

  // Each: {key, workspace, epoch, liveSessionId, reason, record(), made(result)}.
  const owed = new Map();
  let retry = null;
  let trying = null;

  // An owed end belongs to the sign-in it was owed under (its epoch and workspace).
  const holdsFor = (e) => ctx.signOut.holds(e);

  function oweEnd(e) {
    if (!holdsFor(e) || owed.has(e.key)) return;
    accountEnds.add(e.key);
    owed.set(e.key, e);
    if (!retry) retry = setInterval(() => tryOwed(), OWED_END_RETRY_MS);
  }

  function forget(e) {
    owed.delete(e.key);
    if (!owed.size && retry) {
      clearInterval(retry);
      retry = null;
    }
  }

  // Those of another sign-in are left to their records, for the reading of the sign-in now.
  function forgetOthers() {
    for (const e of [...owed.values()]) {
      if (holdsFor(e)) continue;
      accountEnds.delete(e.key);
      forget(e);
    }
  }

  // One try at a time, each owed end in turn until one is still not reached.
  function tryOwed() {
    if (trying) return trying;
    trying = (async () => {
      forgetOthers();
      for (const e of [...owed.values()]) {
        if (!holdsFor(e)) break;
        const result = await endCall(e.workspace, e.liveSessionId, e.reason, e.record, () => holdsFor(e));
        // Still not reached: the others wait for the next answer too.
        if (result.end === "owed") break;
        forget(e);
        await step(() => e.made(result));
      }
    })().finally(() => {
      trying = null;
    });
    return trying;
  }

  // An answer of the account: what is owed to it in this sign-in is made now.
  function accountAnswered() {
    if (owed.size && !trying) tryOwed().catch(() => {});
  }

  // An ended session of this run whose end did not reach the account, while its sign-in holds.
  function owe(s, reason) {
    const workspace = s.soFarWorkspace || s.workspace;
    oweEnd({
      key: `${s.epoch}:session:${s.id}`,
      workspace,
      epoch: s.epoch,
      liveSessionId: s.liveSessionId,
      reason,
      // Its record is the session's own, which keeping.js drops as the end is made.
      record: () => null,
      made: ({ err }) => ctx.keeping.endMade(s, err),
    });
  }

  // ---- what an earlier run left --------------------------------------------------------

  // The account's end of one ordinary session an earlier run left, with the
  // reason its record keeps. One the account can't be reached for is kept as
  // owed, made once the account answers again in this sign-in, and told of
  // no more. Gives "ended", "owed" or why it was refused.
  async function endOne(workspace, u, epoch, stillSignedIn) {
    const wasOwed = recordOutcome(u) === "endOwed";
    // Its end began (or was owed) with a reason of its own, which the
    // account hears; one whose page stopped ended unexpectedly to the account.
    const ownReason = (wasOwed || recordOutcome(u) === "ending") && !pageStopped(u);
    const reason = ownReason ? endReasonOf(u.endReason) : "unexpected";
    let id = u.id;
    const { end } = await endCall(workspace, u.liveSessionId, reason, () => id, stillSignedIn);
    if (end !== "owed") return end;
    if (!wasOwed) {
      const owedId = await step(() => privateSessions.checkpoint(workspace, null, { liveSessionId: u.liveSessionId, outcome: "endOwed", endReason: reason }));
      if (typeof owedId === "string" && owedId) {
        await step(() => privateSessions.dropCheckpoint(workspace, u.id));
        id = owedId;
      }
    }
    oweEnd({ key: `${epoch}:${u.id}`, workspace, epoch, liveSessionId: u.liveSessionId, reason, record: () => id, made: ({ end: made }) => toldOfEnd(u, made) });
    return "owed";
  }

  // The summary of an unfinished session that said its end is owed says what became of it.
  function toldOfEnd(u, end) {
    const sum = ctx.state.summary;
    if (sum && sum.unfinishedOf === u.id && sum.accountEnd === "owed") patch({ summary: { ...sum, accountEnd: end } });
  }

  // Ends the ordinary ones on the account; gives those to tell of, each with
  // what became of its end. An owed end is told of no more: its summary did.
  async function endOnAccount(workspace, list, epoch, stillSignedIn) {
    const told = [];
    for (const u of list) {
      const key = `${epoch}:${u.id}`;
      if (accountEnds.has(key)) continue;
      accountEnds.add(key);
      // Owed, its record now says so, and it is made once the account answers again.
      const end = await endOne(workspace, u, epoch, stillSignedIn);
      if (recordOutcome(u) === "running" || pageStopped(u)) told.push({ ...u, accountEnd: end });
      if (!stillSignedIn()) break;
    }
    return told;
  }

  // Once per workspace, the page says what ended unexpectedly: the summary of
  // the latest such session, where no session or summary holds the page.
  // The sign-in whose unfinished sessions were last read: each sign-in reads them anew.
  let readUnder = null;
  // A disk that refused what an earlier run left is tried again as a save is.
  let recoverRetry = null;
  function retryLater() {
    if (recoverRetry) return;
    recoverRetry = setTimeout(() => {
      recoverRetry = null;
      takeUnfinished({ retried: true }).catch(() => {});
    }, SAVE_RETRY_MS);
  }

  async function takeUnfinished({ retried = false } = {}) {
    const workspace = ws();
    if (!d.desktop || !workspace || !d.signedIn()) return;
    // Each wait may outlive the sign-in it began under.
    const epoch = d.signInEpoch();
    const stillSignedIn = () => ctx.signOut.holds({ epoch, workspace });
    const again = retried || (readUnder !== null && readUnder !== epoch);
    readUnder = epoch;
    const found = await recoverUnfinished(workspace, { again });
    if (!stillSignedIn()) return;
    if (found.refused) retryLater();
    const told = await endOnAccount(workspace, found.account, epoch, stillSignedIn);
    if (!stillSignedIn()) return;
    const all = [...found.kept, ...told].sort((a, b) => a.savedAtMs - b.savedAtMs);
    if (!all.length || unfinishedShown.has(workspace)) return;
    if (life.phase !== "idle" || ctx.state.summary || ctx.state.busy) return;
    unfinishedShown.add(workspace);
    if (!life.go("ended")) return;
    ctx.keeping.newSessionShown();
    patch({ summary: unfinishedSummary(all[all.length - 1], d.now()) });
  }

  // What an earlier run left unfinished, at the start and at each sign-in.
  d.watchSignIn(() => {
    forgetOthers();
    takeUnfinished().catch(() => {});
  });
  takeUnfinished().catch(() => {});

  return { owe, accountAnswered };
}
