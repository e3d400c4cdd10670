// What an earlier run (or this window's page before it was loaded again)
// left unfinished, taken once per workspace by whichever comes first: the
// live page, History or Home. Each record is finished as its outcome says
// (outcome.js): a private session that ran is in History as one that ended
// unexpectedly, one whose save failed is in History as it ended; an ordinary
// session that ran is ended on the account with that reason, one whose end
// was owed is ended with the end's own reason. The live page says once what
// ended unexpectedly, with the summary of the latest.
import { isDesktop } from "../bridge.js";
import { privateSessions } from "../bindings/privateSessions.js";
import { readSession, signInEpoch } from "../session.js";
import { buildSummary, durationText } from "./summary.js";
import { endReasonOf, endStillOwed, recordOutcome } from "./outcome.js";
import { END_REFUSED, unexpectedEndLines } from "./texts.js";
import { isRecord, step } from "./values.js";

// One recovery per workspace for the life of the page: its promise.
const recoveries = new Map();
// The workspaces whose summary of a session that ended unexpectedly was shown.
const unfinishedShown = new Set();
// The ordinary sessions whose end call this page made or is making.
const accountEnds = new Set();

// kept: private sessions now in History that ended unexpectedly (one whose
// save failed is there too, and told of no more: its summary said so);
// account: ordinary ones whose end on the account is to be made.
function readUnfinished(list) {
  const found = { kept: [], account: [] };
  for (const u of Array.isArray(list) ? list : []) {
    if (!isRecord(u) || typeof u.id !== "string" || !Number.isFinite(u.savedAtMs)) continue;
    if (isRecord(u.kept)) {
      if (u.kept.endedUnexpectedly === true && recordOutcome(u) === "running") found.kept.push(u);
    } else if (typeof u.liveSessionId === "string" && u.liveSessionId) found.account.push(u);
  }
  return found;
}

// What the workspace left unfinished, read once for History's and Home's
// first reading; again: read anew (at a sign-in, which may now reach the
// account for an end owed in this run). Never fails: what could not be
// taken waits for a later start.
export function recoverUnfinished(workspace, { again = false } = {}) {
  if (!workspace || !isDesktop()) return Promise.resolve(readUnfinished([]));
  if (again || !recoveries.has(workspace)) recoveries.set(workspace, privateSessions.recover(workspace).then(readUnfinished, () => readUnfinished([])));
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
    reasonLines: unexpectedEndLines(u.savedAtMs, !!kept, now),
    duration: kept ? durationText(seconds) : "-",
    durationSeconds: seconds,
    questions: kept ? kept.questions : "-",
    answered: kept ? kept.answered : "-",
    unanswered: kept ? kept.skipped : "-",
    privateKept: kept ? "kept" : null,
    privateId: kept ? kept.id : null,
    // "ended", "owed" (it reaches the account later) or the reason the account refused it.
    accountEnd: kept ? null : u.accountEnd || "ended",
  };
}

export function createRecovery(ctx) {
  const { d, life, patch } = ctx;
  const ws = ctx.ws;

  // The account's end of one ordinary session, with the reason its record
  // keeps; the record goes once the account took it, or refused it for good.
  // One the account can't be reached for is kept as owed, so a later start
  // ends it with that reason and tells of it no more. Gives "ended", "owed"
  // or why it was refused.
  async function endOne(workspace, u, stillSignedIn) {
    const owed = recordOutcome(u) === "endOwed";
    const reason = owed ? endReasonOf(u.endReason) : "unexpected";
    try {
      await ctx.accountCalls.postSignedIn("/prep/sessions/live/end", { sessionId: u.liveSessionId, reason }, stillSignedIn);
    } catch (err) {
      if (!endStillOwed(err)) {
        await step(() => privateSessions.dropCheckpoint(workspace, u.id));
        // Already ended on the account: it is ended, as asked.
        return err && err.status === 409 ? "ended" : END_REFUSED;
      }
      if (!owed) {
        const id = await step(() => privateSessions.checkpoint(workspace, null, { liveSessionId: u.liveSessionId, outcome: "endOwed", endReason: reason }));
        if (typeof id === "string" && id) await step(() => privateSessions.dropCheckpoint(workspace, u.id));
      }
      return "owed";
    }
    await step(() => privateSessions.dropCheckpoint(workspace, u.id));
    return "ended";
  }

  // Ends the ordinary ones on the account; gives those to tell of, each with
  // what became of its end. An owed end is told of no more: its summary did.
  async function endOnAccount(workspace, list, stillSignedIn) {
    const told = [];
    for (const u of list) {
      if (accountEnds.has(u.id)) continue;
      accountEnds.add(u.id);
      // Owed, its record now says so for a later start.
      const end = await endOne(workspace, u, stillSignedIn);
      // Still owed under this record: a later sign-in tries it again.
      if (end === "owed") accountEnds.delete(u.id);
      if (recordOutcome(u) === "running") told.push({ ...u, accountEnd: end });
      if (!stillSignedIn()) break;
    }
    return told;
  }

  // Once per workspace, the page says what ended unexpectedly: the summary of
  // the latest such session, where no session or summary holds the page.
  // The sign-in whose unfinished sessions were last read: each sign-in reads them anew.
  let readUnder = null;

  async function takeUnfinished() {
    const workspace = ws();
    if (!d.desktop || !workspace || !d.signedIn()) return;
    // Each wait may outlive the sign-in it began under.
    const epoch = signInEpoch();
    const stillSignedIn = () => signInEpoch() === epoch && d.signedIn() && ws() === workspace;
    const again = readUnder !== null && readUnder !== epoch;
    readUnder = epoch;
    const found = await recoverUnfinished(workspace, { again });
    if (!stillSignedIn()) return;
    const told = await endOnAccount(workspace, found.account, stillSignedIn);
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
    takeUnfinished().catch(() => {});
  });
  takeUnfinished().catch(() => {});
}
