// A running session's record kept as it grows, and what a later start finds
// unfinished: the record goes to the back end at the start, at each card and
// every few seconds while it changed; the finished save replaces it; an
// objection drops it, and so does the account's end of an ordinary session.
// A start that finds sessions left unfinished keeps them, ends the ordinary
// ones on the account and says so once, with the summary of the latest.
import { describe, expect, it, vi } from "vitest";
import { flush, liveFlowTests, liveHarness, runningSession } from "./liveHarness.js";
import { KEEP_SO_FAR_EVERY_MS, KEEP_WAIT_MS, SAVE_RETRY_MS } from "./keeping.js";
import { summaryButtons, summaryLines } from "./summary.js";
import { OWED_END_RETRY_MS, unfinishedTaken } from "./recovery.js";
import { deferred } from "../../testing/fakeBridge.js";
import { ApiError } from "../apiClient.js";
import { clearSession, readSession, saveSession, signOut } from "../session.js";
import { asksBeforeSignOut } from "../quitRoad.js";

liveFlowTests({ fakeClock: true });

const kept = (h) => h.bridge.called("live_session_checkpoint");

describe("a running session's record so far", () => {
  it("a private session's is kept at the start, at each card and while it changes, and its save replaces it", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: { text: "From your notes." } } });
    await flush();
    expect(kept(h)).toEqual([
      { workspace: "ws1", session: { startedAtMs: expect.any(Number), endedAtMs: expect.any(Number), durationSeconds: expect.any(Number), questions: 0, answered: 0, skipped: 0, items: [], sessionType: "mock_interview" } },
    ]);
    await h.live.typed("What is a lock?");
    await flush();
    // Its question as it came, then its card's answer.
    expect(kept(h).at(-1)).toMatchObject({ workspace: "ws1", checkpoint: "cp-1", session: { questions: 1, answered: 1, items: [{ kind: "answered", question: "What is a lock?", answer: "From your notes." }] } });
    const afterCard = kept(h).length;
    // Nothing changed: the clock alone keeps nothing.
    await vi.advanceTimersByTimeAsync(3 * KEEP_SO_FAR_EVERY_MS);
    expect(kept(h)).toHaveLength(afterCard);
    // A question skipped comes in between cards: the next beat keeps it.
    h.bridge.emit("question-trigger-event", { kind: "suppressed", source: "loopback", text: "Is it a latch?", reason: "off_topic" });
    await vi.advanceTimersByTimeAsync(KEEP_SO_FAR_EVERY_MS);
    expect(kept(h)).toHaveLength(afterCard + 1);
    expect(kept(h).at(-1).session).toMatchObject({ questions: 2, skipped: 1 });

    await h.live.end("user");
    await vi.advanceTimersByTimeAsync(2 * KEEP_SO_FAR_EVERY_MS);
    // As the end began, the record said so and why; nothing after it.
    expect(kept(h)).toHaveLength(afterCard + 2);
    expect(kept(h).at(-1)).toMatchObject({ checkpoint: "cp-1", outcome: "ending", endReason: "user", session: { questions: 2, answered: 1, skipped: 1 } });
    const [save] = h.bridge.called("private_session_save");
    expect(save).toMatchObject({ checkpoint: "cp-1", session: { questions: 2, answered: 1, skipped: 1 } });
    expect(h.bridge.called("live_session_checkpoint_drop")).toEqual([]);
  });

  it("the save waits for a keep still under way and replaces the record that keep made", async () => {
    const first = deferred();
    const h = await runningSession({ answerSource: "private" }, { script: { live_session_checkpoint: () => first.promise } });
    const ending = h.live.end("user");
    await flush();
    expect(h.bridge.called("private_session_save")).toHaveLength(0);
    first.resolve("cp-9");
    await ending;
    await flush();
    expect(h.bridge.called("private_session_save")).toEqual([expect.objectContaining({ checkpoint: "cp-9" })]);
  });

  it("says the end at once beside the record while a keep of it still waits on the drive", async () => {
    const stalled = deferred();
    let calls = 0;
    const h = await runningSession({ answerSource: "private" }, { script: { live_session_checkpoint: () => (++calls === 1 ? "cp-1" : stalled.promise) } });
    await flush();
    await h.live.typed("What is a lock?");
    await flush();
    expect(calls).toBe(2);
    const ending = h.live.end("user");
    await flush();
    // The record's own word of its end waits behind the keep under way; the mark does not.
    expect(kept(h).filter((c) => c.outcome === "ending")).toEqual([]);
    expect(h.bridge.called("live_session_end_mark")).toEqual([{ workspace: "ws1", checkpoint: "cp-1", endReason: "user" }]);
    stalled.resolve("cp-1");
    await vi.advanceTimersByTimeAsync(KEEP_WAIT_MS + 3000);
    await ending;
  });

  it("the save waits only a while for a keep that waits for the keyring, and the record that keep makes later goes", async () => {
    const first = deferred();
    const h = await runningSession({ answerSource: "private" }, { script: { live_session_checkpoint: () => first.promise } });
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(KEEP_WAIT_MS + 3000);
    await ending;
    await flush();
    expect(h.bridge.called("private_session_save")).toHaveLength(1);
    expect(h.bridge.called("private_session_save")[0].checkpoint).toBeUndefined();
    first.resolve("cp-late");
    await flush();
    expect(h.bridge.called("live_session_checkpoint_drop")).toEqual([{ workspace: "ws1", checkpoint: "cp-late" }]);
  });

  it("a record the back end could not keep leaves the save as it always was", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { live_session_checkpoint: () => { throw "key_denied: cancelled"; } } });
    await h.live.end("user");
    await flush();
    const [save] = h.bridge.called("private_session_save");
    expect(save.checkpoint).toBeUndefined();
    expect(h.state().summary).toMatchObject({ privateKept: "kept" });
  });

  it("an objection drops the record before the session ends", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { private_session_delete: null } });
    await flush();
    h.bridge.emit("tray-someone-objected");
    await vi.advanceTimersByTimeAsync(0);
    await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
    expect(h.bridge.called("live_session_checkpoint_drop")).toEqual([{ workspace: "ws1", checkpoint: "cp-1" }]);
    const [save] = h.bridge.called("private_session_save");
    expect(save.checkpoint).toBeUndefined();
  });

  const offline = () => {
    throw new ApiError("network_error", "Could not reach the server.");
  };
  it.each([
    ["goes once the account took the end", null, "user", 1, []],
    ["goes when the account refused the end for good", () => { throw new ApiError("live.session_closed", "Already ended.", 409); }, "user", 1, []],
    ["says, when the account can't be reached for the end, that the end is owed with the user's reason", offline, "user", 0, [{ outcome: "endOwed", endReason: "user" }]],
    ["says an owed end's own reason", offline, "inactivity", 0, [{ outcome: "endOwed", endReason: "inactivity" }]],
  ])("an ordinary session's record %s", async (_, end, reason, drops, owed) => {
    const h = await runningSession({}, { routes: end ? { "/prep/sessions/live/end": end } : {} });
    await flush();
    expect(kept(h)).toEqual([{ workspace: "ws1", liveSessionId: "live-1" }]);
    const ending = h.live.end(reason);
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await flush();
    expect(h.bridge.called("live_session_checkpoint_drop")).toHaveLength(drops);
    // The end began with its reason before the account was asked.
    expect(kept(h)[1]).toEqual({ workspace: "ws1", checkpoint: "cp-1", liveSessionId: "live-1", outcome: "ending", endReason: reason });
    expect(kept(h).slice(2)).toEqual(owed.map((o) => ({ workspace: "ws1", checkpoint: "cp-1", liveSessionId: "live-1", ...o })));
  });

  it("an ordinary session whose owed end couldn't be recorded says so, not that it reaches the account later", async () => {
    const keep = (args) => {
      if (args.outcome) throw "read_only: Read-only file system";
      return "cp-1";
    };
    const h = await runningSession({}, { routes: { "/prep/sessions/live/end": offline }, script: { live_session_checkpoint: keep } });
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await flush();
    expect(kept(h).at(-1)).toMatchObject({ outcome: "endOwed" });
    expect(h.state().summary).toMatchObject({ endOwed: false });
    expect(summaryLines(h.state().summary)).toEqual([
      "This session wasn't saved anywhere, so there's no debrief or practice for it.",
      "Its end didn't reach your account, and it couldn't be kept on this computer to make later.",
    ]);
  });

  it.each([
    ["the disk is full", "disk_full: No space left on device"],
    ["the data folder is read-only", "read_only: attempt to write a readonly database"],
    ["this computer couldn't save it", "database is locked"],
  ])("a private session whose save fails says it will be in History and why (%s), its record says so, and Try again keeps it", async (why, error) => {
    let fails = true;
    const save = () => {
      if (fails) throw error;
      return "ps-2";
    };
    const h = await runningSession({ answerSource: "private" }, { script: { private_session_save: save } });
    await flush();
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("failed"));
    expect(summaryLines(h.state().summary)).toEqual([`Private session: it couldn't be saved in History just now: ${why}. It will be in History as far as it was kept. Nothing was saved to your account.`]);
    expect(kept(h).at(-1)).toMatchObject({ workspace: "ws1", checkpoint: "cp-1", outcome: "saveFailed", session: { sessionType: "mock_interview" } });
    fails = false;
    expect(await h.live.retrySave()).toBe(true);
    expect(h.bridge.called("private_session_save").map((c) => c.checkpoint)).toEqual(["cp-1", "cp-1"]);
    expect(h.state().summary).toMatchObject({ privateKept: "kept", privateId: "ps-2" });
  });
});

describe("what a later start finds unfinished", () => {
  const privateOne = {
    id: "cp-7",
    savedAtMs: Date.parse("2026-12-19T10:05:00"),
    kept: { id: "cp-7", startedAtMs: null, endedAtMs: Date.parse("2026-12-19T10:05:00"), durationSeconds: 300, questions: 2, answered: 1, skipped: 1, sessionType: "mock_interview", endedUnexpectedly: true },
    liveSessionId: null,
  };
  const ordinaryOne = { id: "cp-3", savedAtMs: Date.parse("2026-12-19T09:00:00"), kept: null, liveSessionId: "live-old" };

  it("says once that a private session ended unexpectedly, with what was kept of it", async () => {
    vi.setSystemTime(Date.parse("2026-12-19T12:00:00"));
    const h = liveHarness({ script: { live_session_recover: [privateOne] } });
    await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
    const summary = h.state().summary;
    expect(summary.reasonLines[0]).toBe("This session ended unexpectedly: Brisvander or its window closed while it ran.");
    expect(summary.reasonLines[1]).toMatch(/^Its questions and answers until 10:05\sAM are kept\.$/);
    expect(summary).toMatchObject({ title: "Session ended", typeLabel: "Mock Interview", duration: "5 min", questions: 2, answered: 1, unanswered: 1, privateKept: "kept" });
    expect(summaryLines(summary)).toEqual(["Private session: it is kept only on this computer, in History. Nothing was saved to your account."]);
    expect(summaryButtons(summary)).toEqual([{ label: "Practice these questions", to: "/practice?source=local" }]);
    expect(h.bridge.called("live_session_recover")).toEqual([{ workspace: "ws1" }]);
    // Closed, the page starts as ever; a sign-in again does not say it twice.
    expect(await h.live.closeSummary()).toBe(true);
    localStorage.setItem("brisvander.session", JSON.stringify({ accessToken: "b", refreshToken: "", workspaceId: "ws1" }));
    await flush();
    expect(h.state().summary).toBeNull();
    expect(h.bridge.called("live_session_recover")).toHaveLength(1);
  });

  it("ends an ordinary session on the account with the reason that it ended unexpectedly, then lets its record go", async () => {
    const h = liveHarness({ script: { live_session_recover: [ordinaryOne] } });
    await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
    expect(h.posted("/prep/sessions/live/end")).toEqual([{ sessionId: "live-old", reason: "unexpected" }]);
    expect(h.bridge.called("live_session_checkpoint_drop")).toEqual([{ workspace: "ws1", checkpoint: "cp-3" }]);
    expect(h.state().summary.reasonLines).toEqual(["This session ended unexpectedly: Brisvander or its window closed while it ran."]);
    expect(summaryLines(h.state().summary)).toEqual(["It was ended on your account with what the account had taken of it."]);
  });

  it.each([
    {
      name: "can't be reached for is not said to be ended: its record is kept as an owed end, told of no more",
      refuse: () => { throw new ApiError("network_error", "Could not reach the server."); },
      lines: ["Its end reaches your account once it can be reached."],
      kept: [{ workspace: "ws1", liveSessionId: "live-old", outcome: "endOwed", endReason: "unexpected" }],
    },
    {
      name: "refuses is not said to be ended, nor that it may be taken later, and its record goes: nothing more can be done",
      refuse: () => { throw new ApiError("live.session_unknown", "No such session.", 404); },
      lines: ["Its end couldn't be made on your account. The account service refused it."],
      kept: [],
    },
    {
      name: "says was ended already is said to be ended, and its record goes",
      refuse: () => { throw new ApiError("live.session_closed", "Already ended.", 409); },
      lines: ["It was ended on your account with what the account had taken of it."],
      kept: [],
    },
  ])("an earlier run's session whose end the account $name", async ({ refuse, lines, kept: keptNow }) => {
    const h = liveHarness({ script: { live_session_recover: [ordinaryOne] }, routes: { "/prep/sessions/live/end": refuse } });
    await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
    expect(h.state().summary.reasonLines).toEqual(["This session ended unexpectedly: Brisvander or its window closed while it ran."]);
    expect(summaryLines(h.state().summary)).toEqual(lines);
    expect(kept(h)).toEqual(keptNow);
    expect(h.bridge.called("live_session_checkpoint_drop")).toEqual([{ workspace: "ws1", checkpoint: "cp-3" }]);
  });

  it.each([
    {
      name: "an ordinary session whose end was owed is ended with the reason its end gave, and not told as unexpected",
      found: { id: "cp-4", savedAtMs: Date.parse("2026-12-19T09:00:00"), kept: null, liveSessionId: "live-off", outcome: "endOwed", endReason: "inactivity" },
      ends: [{ sessionId: "live-off", reason: "inactivity" }],
      drops: [{ workspace: "ws1", checkpoint: "cp-4" }],
    },
    {
      name: "a private session whose save failed is in History as it ended, and not told as unexpected",
      // Its outcome, not what the kept part says, tells how it ended.
      found: { ...privateOne, outcome: "saveFailed" },
      ends: [],
      drops: [],
    },
    {
      name: "an ordinary session whose end had begun (End, then a quit) is ended with its end's reason, and not told as unexpected",
      found: { id: "cp-5", savedAtMs: Date.parse("2026-12-19T09:00:00"), kept: null, liveSessionId: "live-ending", outcome: "ending", endReason: "user" },
      ends: [{ sessionId: "live-ending", reason: "user" }],
      drops: [{ workspace: "ws1", checkpoint: "cp-5" }],
    },
    {
      name: "a private session whose end had begun is in History as it ended, and not told as unexpected",
      found: { ...privateOne, kept: { ...privateOne.kept, endedUnexpectedly: undefined }, outcome: "ending", endReason: "user" },
      ends: [],
      drops: [],
    },
  ])("$name", async ({ found, ends, drops }) => {
    const h = liveHarness({ script: { live_session_recover: [found] } });
    await vi.waitFor(() => expect(h.bridge.called("live_session_recover")).toHaveLength(1));
    // What History and Home read first is that same reading, with nothing of it to tell.
    expect(await unfinishedTaken()).toEqual({ kept: [], account: ends.length ? [found] : [] });
    await vi.waitFor(() => expect(h.posted("/prep/sessions/live/end")).toEqual(ends));
    await vi.waitFor(() => expect(h.bridge.called("live_session_checkpoint_drop")).toEqual(drops));
    await flush(50);
    expect(h.state().summary).toBeNull();
  });

  // Its page stopped (its web process ended) while the program went on: the
  // page loaded again says so, never that Brisvander or its window closed.
  it.each([
    {
      name: "a private session",
      found: { ...privateOne, kept: { ...privateOne.kept, endedUnexpectedly: undefined, pageStopped: true }, outcome: "ending", endReason: "page_gone" },
      ends: [],
      lines: ["Private session: it is kept only on this computer, in History. Nothing was saved to your account."],
    },
    {
      name: "an ordinary session, ended on the account as one that ended unexpectedly",
      found: { ...ordinaryOne, outcome: "ending", endReason: "page_gone" },
      ends: [{ sessionId: "live-old", reason: "unexpected" }],
      lines: ["It was ended on your account with what the account had taken of it."],
    },
  ])("$name whose page stopped is told so once", async ({ found, ends, lines }) => {
    vi.setSystemTime(Date.parse("2026-12-19T12:00:00"));
    const h = liveHarness({ script: { live_session_recover: [found] } });
    await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
    const summary = h.state().summary;
    expect(summary.reasonLines[0]).toBe("This session stopped when Brisvander's page stopped working, and the page was loaded again.");
    expect(summary.reasonLines.join(" ")).not.toContain("unexpectedly");
    expect(summaryLines(summary)).toEqual(lines);
    expect(h.posted("/prep/sessions/live/end")).toEqual(ends);
  });

  // What an earlier run left on a disk that is still full (or read-only) at
  // this start is tried again as the Live page tries a save again, and kept
  // once the disk takes it; another failure waits for a later start.
  it.each([
    { name: "a full disk", refusal: "disk_full: database or disk is full", retried: true },
    { name: "a read-only data folder", refusal: "read_only: attempt to write a readonly database", retried: true },
    { name: "another failure", refusal: "could not read the live session records: Input/output error", retried: false },
  ])("a start that could not keep what was left for $name tries again only for it", async ({ refusal, retried }) => {
    vi.setSystemTime(Date.parse("2026-12-19T12:00:00"));
    let refusals = 2;
    const h = liveHarness({
      script: {
        live_session_recover: () => {
          if (refusals > 0) {
            refusals -= 1;
            throw refusal;
          }
          return [privateOne];
        },
      },
    });
    await vi.waitFor(() => expect(h.bridge.called("live_session_recover")).toHaveLength(1));
    await vi.advanceTimersByTimeAsync(3 * SAVE_RETRY_MS);
    if (retried) {
      await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
      expect(h.bridge.called("live_session_recover")).toHaveLength(3);
      expect(h.state().summary.reasonLines[0]).toBe("This session ended unexpectedly: Brisvander or its window closed while it ran.");
      // Kept: tried no more.
      await vi.advanceTimersByTimeAsync(3 * SAVE_RETRY_MS);
      expect(h.bridge.called("live_session_recover")).toHaveLength(3);
    } else {
      expect(h.bridge.called("live_session_recover")).toHaveLength(1);
      expect(h.state().summary).toBeNull();
    }
  });

  it("shows nothing to a user who signed out while the account's end call was under way", async () => {
    const ended = deferred();
    const h = liveHarness({ script: { live_session_recover: [ordinaryOne] }, routes: { "/prep/sessions/live/end": () => ended.promise } });
    await vi.waitFor(() => expect(h.posted("/prep/sessions/live/end")).toHaveLength(1));
    localStorage.removeItem("brisvander.session");
    ended.resolve({});
    await flush();
    expect(h.state().summary).toBeNull();
  });

  it("an end owed in this run reaches the account at the next sign-in", async () => {
    let reachable = false;
    const end = () => {
      if (!reachable) throw new ApiError("network_error", "Could not reach the server.");
      return null;
    };
    const h = await runningSession({}, { script: { session_token_store: null, session_token_clear: null, retrieval_set_account: null }, routes: { "/prep/sessions/live/end": end } });
    const ending = h.live.end("inactivity");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    expect(kept(h).at(-1)).toMatchObject({ checkpoint: "cp-1", outcome: "endOwed", endReason: "inactivity" });
    expect(await h.live.closeSummary()).toBe(true);
    // What the back end now gives back: the record that end left.
    h.bridge.answer("live_session_recover", [{ id: "cp-1", savedAtMs: Date.now(), kept: null, liveSessionId: "live-1", outcome: "endOwed", endReason: "inactivity" }]);
    reachable = true;
    await clearSession();
    await saveSession({ accessToken: "again", refreshToken: "", workspaceId: "ws1" });
    await vi.waitFor(() => expect(h.bridge.called("live_session_checkpoint_drop")).toEqual([{ workspace: "ws1", checkpoint: "cp-1" }]));
    expect(h.posted("/prep/sessions/live/end").at(-1)).toEqual({ sessionId: "live-1", reason: "inactivity" });
    // An owed end is told of no more: its summary did.
    expect(h.state().summary).toBeNull();
  });

  it("shows the latest of several", async () => {
    const h = liveHarness({ script: { live_session_recover: [ordinaryOne, privateOne] } });
    await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
    expect(h.state().summary.privateKept).toBe("kept");
  });

  it("shows nothing over a session the page runs by the time the answer comes", async () => {
    const answer = deferred();
    const h = liveHarness({ script: { live_session_recover: () => answer.promise } });
    h.live.setSettings({ thirdPartyNotified: true, sessionLineConfirmed: true });
    await h.live.start();
    answer.resolve([privateOne]);
    await flush();
    expect(h.state()).toMatchObject({ active: true, summary: null });
  });
});

describe("a private session whose save failed, once space is freed", () => {
  it.each([
    ["is kept within a few seconds, its summary closed or not", async (h) => {
      expect(await h.live.closeSummary()).toBe(true);
      await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
    }],
    ["is kept at the quit that comes first", (h) => h.live.endForQuit()],
  ])("%s, with every question and answer it had", async (_, then) => {
    let full = true;
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: { text: "From your notes." }, private_session_save: () => { if (full) throw "disk_full: No space left on device"; return "ps-3"; } } });
    await h.live.typed("What is a lock?");
    await h.live.typed("What is a fence?");
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("failed"));
    full = false;
    await then(h);
    const saves = h.bridge.called("private_session_save");
    expect(saves).toHaveLength(2);
    expect(saves[1]).toMatchObject({ checkpoint: "cp-1", session: { questions: 2, answered: 2, items: [{ question: "What is a lock?" }, { question: "What is a fence?" }] } });
    // Kept: nothing more is tried.
    await vi.advanceTimersByTimeAsync(3 * SAVE_RETRY_MS);
    expect(h.bridge.called("private_session_save")).toHaveLength(2);
  });

  it("is not kept after an objection whose summary closed with Delete this session ticked", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { private_session_delete: null, private_session_save: () => { throw "disk_full: No space left on device"; } } });
    const ending = h.live.end("objection");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("failed"));
    expect(await h.live.closeSummary()).toBe(true);
    h.bridge.answer("private_session_save", "ps-4");
    await vi.advanceTimersByTimeAsync(3 * SAVE_RETRY_MS);
    expect(h.bridge.called("private_session_save")).toHaveLength(1);
  });

  it("is not kept after an objection whose summary closed with Delete this session ticked while its save, which then failed, was under way", async () => {
    const saving = deferred();
    const h = await runningSession({ answerSource: "private" }, { script: { private_session_delete: null, private_session_save: () => saving.promise } });
    const ending = h.live.end("objection");
    await vi.waitFor(() => expect(h.state().summary).toMatchObject({ privateKept: "keeping", deleteTicked: true }));
    expect(await h.live.closeSummary()).toBe(true);
    saving.reject("disk_full: No space left on device");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    h.bridge.answer("private_session_save", "ps-4");
    await vi.advanceTimersByTimeAsync(3 * SAVE_RETRY_MS);
    await h.live.endForQuit();
    expect(h.bridge.called("private_session_save")).toHaveLength(1);
    expect(h.bridge.called("private_session_delete")).toEqual([]);
    // Nothing of it was to be kept: the Live page says nothing of its save.
    expect(h.state().notice).toBeNull();
  });
});

describe("a private session whose save failed is not tried for ever", () => {
  const SIGN_IN = { session_token_store: null, session_token_clear: null, retrieval_set_account: null };
  const endFailing = async (error) => {
    const h = await runningSession({ answerSource: "private" }, { script: { ...SIGN_IN, private_session_save: () => { throw error; } } });
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("failed"));
    return h;
  };

  it("is not tried again on its own for a failure that freeing space won't mend: Try again is the way", async () => {
    const h = await endFailing("database is locked");
    await vi.advanceTimersByTimeAsync(3 * SAVE_RETRY_MS);
    expect(h.bridge.called("private_session_save")).toHaveLength(1);
    h.bridge.answer("private_session_save", "ps-5");
    expect(await h.live.retrySave()).toBe(true);
    expect(h.bridge.called("private_session_save")).toHaveLength(2);
  });

  it("is waited for at a quit while a try of its own is under way", async () => {
    const h = await endFailing("disk_full: No space left on device");
    expect(await h.live.closeSummary()).toBe(true);
    // A second session whose save fails too; its summary's Try again is under way at the quit.
    h.live.setSettings({ thirdPartyNotified: true, sessionLineConfirmed: true, answerSource: "private" });
    await h.live.start();
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("failed"));
    const held = [];
    h.bridge.answer("private_session_save", () => {
      const d = deferred();
      held.push(d);
      return d.promise;
    });
    h.live.retrySave();
    expect(held).toHaveLength(1);
    let quit = false;
    const quitting = h.live.endForQuit().then(() => (quit = true));
    await flush(50);
    // The first session's try on its beat begins while the quit waits for the Try again.
    await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
    expect(held).toHaveLength(2);
    held[0].reject("disk_full: No space left on device");
    await flush(50);
    expect(held).toHaveLength(3);
    held[2].resolve("ps-second");
    await flush(50);
    expect(quit).toBe(false);
    held[1].resolve("ps-first");
    await quitting;
  });

  it("is tried once more at a sign-out and then no more under the next sign-in", async () => {
    const h = await endFailing("disk_full: No space left on device");
    await signOut(50);
    expect(h.bridge.called("private_session_save")).toHaveLength(2);
    await saveSession({ accessToken: "next", refreshToken: "", workspaceId: "ws2" });
    await vi.advanceTimersByTimeAsync(5 * SAVE_RETRY_MS);
    expect(h.bridge.called("private_session_save")).toHaveLength(2);
  });
});

describe("a private session whose save fails and whose record can't be made to say so", () => {
  it("says it will be in History as a session that ended unexpectedly", async () => {
    const keep = (args) => {
      if (args.outcome) throw "read_only: Read-only file system";
      return "cp-1";
    };
    const h = await runningSession({ answerSource: "private" }, { script: { live_session_checkpoint: keep, private_session_save: () => { throw "read_only: Read-only file system"; } } });
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("failed"));
    expect(kept(h).at(-1)).toMatchObject({ outcome: "saveFailed" });
    expect(summaryLines(h.state().summary)).toEqual([
      "Private session: it couldn't be saved in History just now: the data folder is read-only. It will be in History as far as it was kept, as a session that ended unexpectedly: how it ended couldn't be recorded. Nothing was saved to your account.",
    ]);
  });
});

describe("a private session whose save fails with no record of it kept", () => {
  it("does not say it will be in History: Try again is the way there", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { live_session_checkpoint: null, private_session_save: () => { throw "disk_full: No space left on device"; } } });
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("failed"));
    expect(summaryLines(h.state().summary)).toEqual(["Private session: it couldn't be saved in History just now: the disk is full. Try again to keep it in History. Nothing was saved to your account."]);
  });
});

// The data folder deleted or moved away under the program took the record
// with it: the summary promises nothing of History, says what may still
// keep it, and the save is tried again while the folder may come back.
describe("a private session whose data folder went while it ran", () => {
  it("says so, promises nothing, and keeps it once the folder is back", async () => {
    let gone = true;
    const save = () => {
      if (gone) throw "folder_gone: the data folder was deleted or moved while Brisvander ran";
      return "ps-3";
    };
    const h = await runningSession({ answerSource: "private" }, { script: { private_session_save: save } });
    await flush();
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("failed"));
    expect(h.state().summary).toMatchObject({ keptSoFar: false, folderGone: true });
    expect(summaryLines(h.state().summary)).toEqual([
      "Private session: it couldn't be saved in History just now: Brisvander's data folder was deleted or moved while it ran. Put the data folder back where it was, then Try again: if it was deleted, this session can't be kept. Nothing was saved to your account.",
    ]);
    expect(h.live.owedSave()).toEqual({ why: "Brisvander's data folder was deleted or moved while it ran", kept: false });
    gone = false;
    await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
    await vi.waitFor(() => expect(h.state().summary).toMatchObject({ privateKept: "kept", privateId: "ps-3" }));
    expect(h.live.owedSave()).toBeNull();
  });
});

// A sign-out over the same owed save asks as a quit does; with no window to
// ask, the save is still tried while the program runs, for nothing else keeps it.
describe("a sign-out over a private session whose data folder went", () => {
  const SIGN_IN = { session_token_store: null, session_token_clear: null, retrieval_set_account: null };
  it.each([
    // the user's answer (none: no window asks), whether the sign-out went on, whether the save is tried after it
    ["staying signed in keeps the summary and the save owed", false, false, true],
    ["signing out anyway gives it up", true, true, false],
    ["with no window to ask, it is still tried after the sign-out", undefined, true, true],
  ])("%s", async (_, answer, signedOut, triedAfter) => {
    let gone = true;
    const save = () => {
      if (gone) throw "folder_gone: the data folder was deleted or moved while Brisvander ran";
      return "ps-3";
    };
    const h = await runningSession({ answerSource: "private" }, { script: { ...SIGN_IN, private_session_save: save } });
    await flush();
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("failed"));
    const asked = [];
    const stop = answer === undefined ? () => {} : asksBeforeSignOut((owed) => (asked.push(owed), answer));
    try {
      const went = await signOut(50);
      expect(went).toBe(signedOut);
      expect(asked).toEqual(answer === undefined ? [] : [{ why: "Brisvander's data folder was deleted or moved while it ran", kept: false }]);
      expect(readSession() === null).toBe(signedOut);
      if (!signedOut) expect(h.state().summary).toMatchObject({ privateKept: "failed", folderGone: true });
      const tries = h.bridge.called("private_session_save").length;
      gone = false;
      await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
      expect(h.bridge.called("private_session_save").length > tries).toBe(triedAfter);
      expect(h.live.owedSave()).toBeNull();
    } finally {
      stop();
    }
  });

  // Past the sign-out's wait, the save still waits on the drive: it is
  // waited for with a word, as a quit waits, and asked of as it came to;
  // with no window to ask, one of which nothing is kept is still tried.
  it.each([
    // the answers to the questions put (none: no window asks), the questions, whether the sign-out went on, whether the save is tried after it
    ["staying signed in while it waits", [false], ["saving"], false, true],
    ["signing out anyway while it waits gives it up", [true], ["saving"], true, false],
    ["once it fails, staying signed in", ["wait", false], ["saving", "unsaved"], false, true],
    ["once it fails, signing out anyway gives it up", ["wait", true], ["saving", "unsaved"], true, false],
    ["with no window to ask, it is still tried after the sign-out", undefined, [], true, true],
  ])("a sign-out while the save still waits on the drive: %s", async (_, answers, questions, signedOut, triedAfter) => {
    const drive = deferred();
    let first = true;
    let gone = true;
    const save = () => {
      if (first) return (first = false), drive.promise;
      if (gone) throw "folder_gone: the data folder was deleted or moved while Brisvander ran";
      return "ps-3";
    };
    const h = await runningSession({ answerSource: "private" }, { script: { ...SIGN_IN, private_session_save: save } });
    await flush();
    const ending = h.live.end("user");
    await vi.waitFor(() => expect(h.state().summary).toMatchObject({ privateKept: "keeping" }));
    const asked = [];
    const stop =
      answers === undefined
        ? () => {}
        : asksBeforeSignOut((owed, until) => {
            asked.push(owed.saving ? "saving" : "unsaved");
            const answer = answers[asked.length - 1];
            // "wait": the question is left open until what it waits for comes.
            return answer === "wait" ? until.then(() => "saved") : answer;
          });
    try {
      const leaving = signOut(50);
      await vi.advanceTimersByTimeAsync(50);
      // The save then fails, with nothing of it kept.
      drive.reject("folder_gone: the data folder was deleted or moved while Brisvander ran");
      await vi.advanceTimersByTimeAsync(0);
      expect(await leaving).toBe(signedOut);
      await ending;
      expect(asked).toEqual(questions);
      expect(readSession() === null).toBe(signedOut);
      const tries = h.bridge.called("private_session_save").length;
      gone = false;
      await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
      expect(h.bridge.called("private_session_save").length > tries).toBe(triedAfter);
    } finally {
      stop();
    }
  });
});

// The summary closed while the save was under way: the Live page says it
// failed, and takes that back once a later try keeps it.
describe("a private session whose save fails after its summary closed", () => {
  it.each([
    ["the disk is full", "disk_full: No space left on device", "Your last private session couldn't be saved in History: the disk is full. Brisvander tries again while it runs: free some space.", true],
    [
      "the data folder went",
      "folder_gone: the data folder was deleted or moved while Brisvander ran",
      "Your last private session couldn't be saved in History: Brisvander's data folder was deleted or moved while it ran. Brisvander tries again while it runs: put the data folder back where it was.",
      true,
    ],
    ["the store is locked", "database is locked", "Your last private session couldn't be saved in History: this computer couldn't save it. It will be in History as far as it was kept.", false],
  ])("says so on the Live page when %s", async (_, error, notice, triedAgain) => {
    const saving = deferred();
    let fails = true;
    const h = await runningSession({ answerSource: "private" }, { script: { private_session_save: () => (fails ? saving.promise : "ps-6") } });
    await flush();
    const ending = h.live.end("user");
    await vi.waitFor(() => expect(h.state().summary).toMatchObject({ privateKept: "keeping" }));
    expect(await h.live.closeSummary()).toBe(true);
    saving.reject(error);
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await vi.waitFor(() => expect(h.state().notice).toBe(notice));
    expect(h.state().summary).toBeNull();
    fails = false;
    await vi.advanceTimersByTimeAsync(SAVE_RETRY_MS);
    expect(h.state().notice).toBe(triedAgain ? null : notice);
  });

  // A session in which no one spoke leaves nothing else on the page for the sign-out to clear.
  it.each([
    // how the session ended, what its save and delete met, what the quit would ask of it
    ["its save failed", "user", () => Promise.reject("disk_full: No space left on device"), null, "owedSave"],
    ["its ticked delete failed", "objection", () => "ps-7", () => Promise.reject("locked"), "owedDelete"],
  ])("once %s, the notice goes with the sign-out: whoever signs in next is told nothing of it", async (_, reason, save, remove, question) => {
    const saving = deferred();
    const script = { session_token_store: null, session_token_clear: null, retrieval_set_account: null, private_session_save: () => saving.promise.then(save), private_session_delete: remove ?? true };
    const h = await runningSession({ answerSource: "private" }, { script });
    await flush();
    const ending = h.live.end(reason);
    await vi.waitFor(() => expect(h.state().summary).toMatchObject({ privateKept: "keeping" }));
    expect(await h.live.closeSummary()).toBe(true);
    saving.resolve();
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await vi.waitFor(() => expect(h.state().notice).not.toBeNull());
    const stop = asksBeforeSignOut(() => true);
    try {
      expect(await signOut(50)).toBe(true);
    } finally {
      stop();
    }
    await saveSession({ accessToken: "next", refreshToken: "", workspaceId: "ws2" });
    await flush();
    expect(h.state().notice).toBeNull();
    expect(h.live[question]()).toBeNull();
  });
});

describe("a keep that fails while the session runs", () => {
  it.each([
    ["the disk is full", "disk_full: No space left on device", "free some space"],
    ["the data folder is read-only", "read_only: Read-only file system", "make the data folder writable again"],
    ["Brisvander's data folder was deleted or moved while it ran", "folder_gone: the data folder was deleted or moved while Brisvander ran", "put the data folder back where it was"],
  ])("says so at once when %s, tries again as the session grows, and keeps all of it once it can", async (why, error, what) => {
    let full = true;
    const keep = () => {
      if (full) throw error;
      return "cp-1";
    };
    const h = await runningSession({ answerSource: "private" }, { script: { live_session_checkpoint: keep, local_best_passage: { text: "From your notes." } } });
    await flush();
    expect(h.state()).toMatchObject({ active: true, notice: `This session can't be kept on this computer just now: ${why}. It carries on and is kept as soon as it can be: ${what}.` });
    expect(kept(h)).toHaveLength(1);
    await h.live.typed("What is a lock?");
    await flush();
    // Tried at the card's question and at its answer, each time with all the session has.
    expect(kept(h).slice(1).map((c) => [c.session.questions, c.session.answered])).toEqual([[1, 0], [1, 1]]);
    await vi.advanceTimersByTimeAsync(KEEP_SO_FAR_EVERY_MS);
    // And at the beat, though nothing changed since: the last keep was refused.
    expect(kept(h)).toHaveLength(4);
    expect(kept(h).at(-1).session).toMatchObject({ questions: 1, answered: 1 });
    full = false;
    await vi.advanceTimersByTimeAsync(KEEP_SO_FAR_EVERY_MS);
    expect(kept(h).at(-1)).toMatchObject({ workspace: "ws1", session: { questions: 1, answered: 1, items: [{ question: "What is a lock?", answer: "From your notes." }] } });
    expect(kept(h).at(-1).checkpoint).toBeUndefined();
    expect(h.state().notice).toBeNull();
  });

  it("says at the start, in the refusal's own words, that a record the keyring's missing key refuses can't be kept", async () => {
    const why = "This computer's keyring no longer holds the key your notes were sealed with. Restore the keyring, or remove the notes that can't be opened.";
    const h = await runningSession({ answerSource: "private" }, { script: { live_session_checkpoint: () => { throw `key_changed: ${why}`; } } });
    await flush();
    expect(kept(h)).toHaveLength(1);
    expect(h.state()).toMatchObject({ active: true, notice: `This session can't be kept on this computer as it goes: ${why}` });
  });

  it("says nothing on the page for a failure that is not the data folder's, as the keyring's refusal", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { live_session_checkpoint: () => { throw "key_denied: cancelled"; } } });
    await flush();
    expect(kept(h)).toHaveLength(1);
    expect(h.state().notice).toBeNull();
  });
});

describe("dropping the record while a keep waits", () => {
  it.each([
    ["an ordinary session's End", {}, "user"],
    ["an objection's end", {}, "objection"],
    ["an objection's end of a private session", { answerSource: "private" }, "objection"],
  ])("%s settles within the keep's bound, and the record that keep makes later goes", async (_, settings, reason) => {
    const held = deferred();
    const h = await runningSession(settings, { script: { live_session_checkpoint: () => held.promise, private_session_delete: null }, routes: { "/prep/sessions/live/objection": null } });
    let settled = false;
    const ending = h.live.end(reason).then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(KEEP_WAIT_MS + 1000);
    expect(settled).toBe(true);
    await ending;
    // Every step of the end was taken: the account told, the recognizer stopped, the summary shown.
    expect(h.bridge.called("transcript_bridge_stop")).toHaveLength(1);
    if (!settings.answerSource) expect(h.posted(reason === "objection" ? "/prep/sessions/live/objection" : "/prep/sessions/live/end")).toHaveLength(1);
    expect(h.state().summary).not.toBeNull();
    held.resolve("cp-late");
    await flush();
    expect(h.bridge.called("live_session_checkpoint_drop")).toEqual([{ workspace: "ws1", checkpoint: "cp-late" }]);
  });
});

// The record that says what an end still owes is written while the keyring
// may be prompting: the end waits for that write only a while.
describe("an end whose record's write waits", () => {
  it.each([
    ["an ordinary session's End the account can't be reached for", {}, { routes: { "/prep/sessions/live/end": () => { throw new ApiError("network_error", "Could not reach the server."); } } }, "endOwed", 1],
    // Its save waited for the keep first.
    ["a private session's End whose save fails", { answerSource: "private" }, { script: { private_session_save: () => { throw "disk_full: No space left on device"; } } }, "saveFailed", 2],
  ])("%s settles within the keep's bound", async (_, settings, options, outcome, bounds) => {
    const held = deferred();
    const h = await runningSession(settings, { ...options, script: { ...options.script, live_session_checkpoint: () => held.promise } });
    let settled = false;
    const ending = h.live.end("user").then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(bounds * KEEP_WAIT_MS + 1000);
    expect(settled).toBe(true);
    await ending;
    expect(h.state().summary).not.toBeNull();
    // The write that says what is owed was made all the same.
    expect(kept(h).filter((c) => c.outcome)).toEqual([expect.objectContaining({ outcome })]);
    held.resolve("cp-late");
    await flush();
  });
});

// An end that could not reach the account is owed, and the summary says it
// reaches the account once it can be reached: it is made as soon as the
// account answers again in the same sign-in, not only at the next sign-in.
describe("an end owed to the account", () => {
  const SIGN_IN = { session_token_store: null, session_token_clear: null, retrieval_set_account: null };
  const earlier = { id: "cp-40", savedAtMs: Date.parse("2026-12-19T09:00:00"), kept: null, liveSessionId: "live-off", outcome: "endOwed", endReason: "inactivity" };
  const unexpected = { id: "cp-41", savedAtMs: Date.parse("2026-12-19T09:00:00"), kept: null, liveSessionId: "live-gone" };
  function harness({ recover = [] } = {}) {
    const net = { up: false };
    const end = () => {
      if (!net.up) throw new ApiError("network_error", "Could not reach the server.");
      return null;
    };
    let n = 0;
    const checkpoint = (args) => args.checkpoint || `cp-${++n}`;
    let live = 0;
    const h = liveHarness({
      script: { ...SIGN_IN, live_session_checkpoint: checkpoint, live_session_recover: recover },
      routes: { "/prep/sessions/live/end": end, "/prep/sessions/live": () => ({ sessionId: `live-${++live}` }) },
    });
    return { h, net };
  }
  async function endedOwed(h) {
    h.live.setSettings({ thirdPartyNotified: true, sessionLineConfirmed: true, saveToAccount: true });
    await h.live.start();
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    expect(h.state().summary).toMatchObject({ endOwed: true, savedToAccount: false });
  }
  const endsOf = (h, id) => h.posted("/prep/sessions/live/end").filter((b) => b.sessionId === id);
  const nextStart = async (h) => {
    if (h.state().summary) await h.live.closeSummary();
    h.live.setSettings({ thirdPartyNotified: true, sessionLineConfirmed: true });
    await h.live.start();
  };

  it.each([
    {
      name: "of this run is made at the account's next answer, the next session's start",
      made: [{ sessionId: "live-1", reason: "user" }],
      act: async (h) => nextStart(h),
    },
    {
      name: "of this run is made at the next try while its summary shows, which then says it is saved",
      made: [{ sessionId: "live-1", reason: "user" }],
      act: (h) => vi.advanceTimersByTimeAsync(OWED_END_RETRY_MS),
      summary: { fields: { endOwed: false, savedToAccount: true }, lines: [], buttons: [{ label: "Debrief this interview", to: "/history/live-1" }] },
    },
    {
      name: "an earlier run's is made at the account's next answer",
      recover: [earlier],
      id: "live-off",
      record: "cp-40",
      made: [{ sessionId: "live-off", reason: "inactivity" }],
      act: async (h) => nextStart(h),
    },
    {
      name: "an earlier run's that ended unexpectedly is made at the next try, and its summary then says it is ended",
      recover: [unexpected],
      id: "live-gone",
      // Its record, rewritten to say the end is owed.
      record: "cp-1",
      made: [{ sessionId: "live-gone", reason: "unexpected" }],
      before: ["Its end reaches your account once it can be reached."],
      act: (h) => vi.advanceTimersByTimeAsync(OWED_END_RETRY_MS),
      summary: { fields: { accountEnd: "ended" }, lines: ["It was ended on your account with what the account had taken of it."], buttons: [] },
    },
  ])("$name", async ({ recover = [], id = "live-1", record = "cp-1", made, before, act, summary }) => {
    const { h, net } = harness({ recover });
    if (recover.length) await vi.waitFor(() => expect(endsOf(h, id)).toHaveLength(1));
    else await endedOwed(h);
    if (before) await vi.waitFor(() => expect(summaryLines(h.state().summary)).toEqual(before));
    const tried = endsOf(h, id).length;
    net.up = true;
    await act(h);
    await vi.waitFor(() => expect(endsOf(h, id).slice(tried)).toEqual(made));
    await vi.waitFor(() => expect(h.bridge.called("live_session_checkpoint_drop")).toContainEqual({ workspace: "ws1", checkpoint: record }));
    if (summary) {
      expect(h.state().summary).toMatchObject(summary.fields);
      expect(summaryLines(h.state().summary)).toEqual(summary.lines);
      expect(summaryButtons(h.state().summary)).toEqual(summary.buttons);
    }
    // Made once: later answers and tries ask nothing more of it.
    await vi.advanceTimersByTimeAsync(2 * OWED_END_RETRY_MS);
    expect(endsOf(h, id).slice(tried)).toEqual(made);
  });

  it("is not made under the next sign-in by this one's tries: its record is left to that sign-in's reading", async () => {
    const { h, net } = harness();
    await endedOwed(h);
    await clearSession();
    await saveSession({ accessToken: "next", refreshToken: "", workspaceId: "ws1" });
    net.up = true;
    await vi.advanceTimersByTimeAsync(OWED_END_RETRY_MS);
    await nextStart(h);
    await flush(50);
    expect(endsOf(h, "live-1")).toHaveLength(1);
    expect(h.bridge.called("live_session_checkpoint_drop")).not.toContainEqual({ workspace: "ws1", checkpoint: "cp-1" });
  });
});
