import { describe, expect, it, vi } from "vitest";
import { flush, liveFlowTests, liveHarness, READY, runningSession } from "./liveHarness.js";
import { deferred } from "../../testing/fakeBridge.js";
import { clearSession, readSession, saveSession, signOut, takeSignInNotice } from "../session.js";
import { TEXT } from "./texts.js";
import { ApiError } from "../apiClient.js";

liveFlowTests();

// The sign-in's own commands, each answering nothing.
const SIGN_IN = { session_token_store: null, session_token_clear: null, retrieval_set_account: null };

// The account, as the real one does, takes no call made signed out.
const refusedSignedOut = (body) => {
  if (readSession() === null) throw new ApiError("auth.missing_token", "Sign in first.", 401);
  return body && null;
};

// What a step found: whether the one who asked for it was still signed in.
const signedInWhen = (seen, answer = null) => (body) => {
  seen.push(readSession() !== null);
  return typeof answer === "function" ? answer(body) : answer;
};

function expectNothingLeft(h) {
  expect(h.state()).toMatchObject({ summary: null, liveAnswers: [], transcriptLines: [], detectedQuestions: [], status: "", notice: null, active: false });
  expect(h.bridge.called("live_compact_window_update").at(-1).update).toMatchObject({ active: false, answers: [] });
}

async function spokenSession(settings, options = {}) {
  const h = await runningSession(settings, { ...options, script: { ...SIGN_IN, ...options.script } });
  h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "What is a lock?" });
  await h.live.typed("What is a lock?");
  expect(h.state().liveAnswers).toHaveLength(1);
  return h;
}

describe("after a sign-out, whoever signs in next sees nothing of the last session", () => {
  it("a running session is ended first, as End session ends it, while its account still answers", async () => {
    const seen = [];
    const h = await spokenSession({ saveToAccount: true }, { routes: { "/prep/sessions/live/end": signedInWhen(seen) } });
    await signOut();
    expect(seen).toEqual([true]);
    expect(h.posted("/prep/sessions/live/transcript")).toHaveLength(1);
    expect(h.names()).toContain("capture_session_stop");
    expectNothingLeft(h);
  });

  it.each([
    ["the user's sign-out", () => signOut()],
    ["a sign-in that ends by another road", () => clearSession()],
  ])("the summary of a session that ended goes with %s", async (_, leave) => {
    const h = await spokenSession({});
    await h.live.end("user");
    expect(h.state().summary).not.toBeNull();
    await leave();
    expectNothingLeft(h);
  });

  it("a private session still being kept is kept before the sign-in goes", async () => {
    const saving = deferred();
    const h = await spokenSession({ answerSource: "private" }, { script: { private_session_save: () => saving.promise } });
    const ended = h.live.end("user");
    await vi.waitFor(() => expect(h.bridge.called("private_session_save")).toHaveLength(1));
    let out = false;
    const leaving = signOut().then(() => (out = true));
    await flush(50);
    expect([out, readSession() !== null]).toEqual([false, true]);
    saving.resolve("ps-1");
    await leaving;
    await ended;
    expect(h.bridge.called("private_session_save")).toHaveLength(1);
    expect(readSession()).toBeNull();
    expectNothingLeft(h);
  });
});

// A summary's ticked "Delete this session" still deletes when the sign-out
// takes the summary away, and a delete that can't be done is said where the
// user lands, the sign-in page.
describe("what a summary still owes at a sign-out", () => {
  it.each([
    {
      name: "an account session's objection summary left open with its box ticked is deleted",
      answerSource: "local_first_cloud",
      remove: null,
      account: [true],
      notice: null,
    },
    {
      name: "an account session whose delete fails says so on the sign-in page",
      answerSource: "local_first_cloud",
      remove: () => {
        throw new Error("down");
      },
      account: [true],
      notice: "Couldn't delete your last live session from your account. Sign in and delete it in History.",
    },
    {
      name: "the box unticked, nothing is deleted",
      answerSource: "local_first_cloud",
      untick: true,
      account: [],
      notice: null,
    },
    {
      name: "a private session's objection summary left open with its box ticked is deleted from this computer",
      answerSource: "private",
      local: [{ id: "ps-1" }],
      notice: null,
    },
    {
      name: "a private session whose delete fails says so on the sign-in page",
      answerSource: "private",
      deleteLocal: () => {
        throw "locked";
      },
      local: [{ id: "ps-1" }],
      notice: TEXT.privateDeleteFailed,
    },
  ])("$name", async (row) => {
    const seen = [];
    const h = await spokenSession(
      { answerSource: row.answerSource },
      { routes: { "/prep/sessions/live/delete": signedInWhen(seen, row.remove) }, script: { private_session_delete: signedInWhen(seen, row.deleteLocal ?? true) } },
    );
    await h.live.end("objection");
    if (row.untick) h.live.setDeleteTicked(false);
    await signOut();
    expect(h.posted("/prep/sessions/live/delete")).toHaveLength((row.account ?? []).length);
    expect(h.bridge.called("private_session_delete")).toEqual(row.local ?? []);
    // Every delete was asked for while its owner was still signed in.
    expect(seen.every(Boolean)).toBe(true);
    expect(takeSignInNotice()).toBe(row.notice);
    expectNothingLeft(h);
  });

  it.each([
    ["is deleted once kept", true, null],
    ["whose delete fails says so on the sign-in page", () => { throw "locked"; }, TEXT.privateDeleteFailed],
  ])("a private session closed with its box ticked while still being kept %s, before the sign-in goes", async (_, deleteLocal, notice) => {
    const saving = deferred();
    const seen = [];
    const h = await spokenSession({ answerSource: "private" }, { script: { private_session_save: () => saving.promise, private_session_delete: signedInWhen(seen, deleteLocal) } });
    const ended = h.live.end("objection");
    await vi.waitFor(() => expect(h.state().summary).toMatchObject({ privateKept: "keeping", deleteTicked: true }));
    expect(await h.live.closeSummary()).toBe(true);
    const leaving = signOut();
    await flush(50);
    saving.resolve("ps-9");
    await leaving;
    await ended;
    expect(h.bridge.called("private_session_delete")).toEqual([{ id: "ps-9" }]);
    expect(seen).toEqual([true]);
    expect(takeSignInNotice()).toBe(notice);
    expectNothingLeft(h);
  });
});

describe("what a session keeps on this computer at a sign-out", () => {
  it("a conversation kept here that can't be deleted after an objection is said on the sign-in page", async () => {
    localStorage.setItem("brisvander-keep-conversations:ws1", "on");
    const h = await spokenSession({}, { routes: { "/prep/sessions/live/delete": null }, script: { kept_remove: () => { throw "locked"; } } });
    await h.live.end("objection");
    expect(h.state().summary).toMatchObject({ keptHere: true, deleteTicked: true });
    await signOut();
    expect(h.posted("/prep/sessions/live/delete")).toHaveLength(1);
    expect(h.bridge.called("kept_remove")).toHaveLength(1);
    expect(takeSignInNotice()).toBe(TEXT.keptDeleteFailedSignedOut);
    expectNothingLeft(h);
  });

  // The account's delete answers only after the sign-in went: the
  // conversation is still removed from the workspace it was kept in, not
  // from whichever (if any) is signed in by then.
  it.each([
    ["the user's sign-out, which waited for it no longer", () => signOut(50)],
    ["a sign-in ending by another road, and the next user's sign-in elsewhere", async () => {
      await clearSession();
      await saveSession({ accessToken: "next", refreshToken: "", workspaceId: "ws2" });
    }],
  ])("a conversation kept here is deleted from its own workspace after %s", async (_, leave) => {
    localStorage.setItem("brisvander-keep-conversations:ws1", "on");
    const deleting = deferred();
    const h = await spokenSession(
      {},
      { routes: { "/prep/sessions/live/delete": () => deleting.promise, "/prep/sessions/live/objection": null }, script: { kept_remove: null }, deps: { workspaceId: () => (readSession() || {}).workspaceId || "" } },
    );
    const id = h.live.sessionForTests().id;
    await h.live.end("objection");
    expect(h.state().summary).toMatchObject({ keptHere: true, deleteTicked: true });
    const closing = h.live.closeSummary();
    await vi.waitFor(() => expect(h.posted("/prep/sessions/live/delete")).toHaveLength(1));
    await leave();
    deleting.resolve(null);
    await closing;
    await vi.waitFor(() => expect(h.bridge.called("kept_remove")).toHaveLength(1));
    expect(h.bridge.called("kept_remove")).toEqual([{ workspaceId: "ws1", id }]);
  });
});

// Quitting and signing out end a session alike, whichever way it was
// started: one still in its checks is cancelled (nothing of it starts, and
// the next user finds neither its ticked boxes nor its error), one in its
// start's steps is let start and then ended, and a private one is kept
// before either goes on.
const REMOTE = { requestId: "r".repeat(16), consentId: "cns_phone", sessionType: "ai_permitted_session", answerSource: "private", saveToAccount: false };
const WAYS_IN = [
  ["Start", (h) => h.live.start()],
  ["the Start button", (h) => h.live.requestStart()],
  ["the phone's start", (h) => h.live.remoteStart(REMOTE)],
];
const WAYS_OUT = [
  ["quitting", (h) => h.live.endForQuit()],
  ["signing out", () => signOut()],
];
const eachWay = (ways) => WAYS_IN.flatMap(([wayIn, begin]) => WAYS_OUT.flatMap(([wayOut, leave]) => ways.map((w) => [wayOut, wayIn, ...w, begin, leave])));

describe("a way out while a session starts", () => {
  it.each(eachWay([[]]))("%s while %s's steps run ends the session once it has started, and a private one is kept", async (_, __, begin, leave) => {
    const starting = deferred();
    const h = await runningSession({}, { script: { ...SIGN_IN, transcript_bridge_start: null } });
    await h.live.end("user");
    await h.live.closeSummary();
    h.bridge.answer("transcript_bridge_start", () => starting.promise);
    h.live.setSettings({ thirdPartyNotified: true, sessionLineConfirmed: true, answerSource: "private" });
    const started = begin(h);
    await vi.waitFor(() => expect(h.bridge.called("transcript_bridge_start")).toHaveLength(2));
    let done = false;
    const leaving = leave(h).then(() => (done = true));
    await flush(50);
    expect(done).toBe(false);
    starting.resolve(null);
    await started;
    await leaving;
    expect(h.state().active).toBe(false);
    expect(h.bridge.called("private_session_save")).toHaveLength(1);
    // The recognizer the start began was stopped by the end, after it began.
    const names = h.names().filter((n) => n === "transcript_bridge_start" || n === "transcript_bridge_stop");
    expect(names.slice(-2)).toEqual(["transcript_bridge_start", "transcript_bridge_stop"]);
  });

  // Each check a start makes before its steps, held until the way out is done.
  const CHECKS = [
    ["the account's settings", "GET /live/settings", (h, held) => ({ routes: { "/live/settings": () => held.promise } })],
    ["the memory check", "live_start_check", (h, held) => ({ script: { live_start_check: () => held.promise } })],
  ];
  const PHONE_CHECKS = [["the models' state", "models_state", (h, held) => ({ script: { models_state: () => held.promise } })]];
  const OTHER_ROAD = ["a sign-in ending by another road", () => clearSession()];
  const checkRows = [...WAYS_OUT, OTHER_ROAD].flatMap(([wayOut, leave]) =>
    [
      ...WAYS_IN.slice(1).flatMap(([wayIn, begin]) => CHECKS.map((check) => [wayOut, wayIn, ...check, begin, leave])),
      [wayOut, "the phone's start", ...PHONE_CHECKS[0], WAYS_IN[2][1], leave],
    ],
  );

  it.each(checkRows)("%s during %s's wait for %s leaves nothing started and nothing for the next user", async (wayOut, _, __, call, options, begin, leave) => {
    const held = deferred();
    const o = options(null, held);
    const h = liveHarness({ ...o, script: { ...SIGN_IN, ...o.script } });
    h.live.setSettings({ thirdPartyNotified: true, sessionLineConfirmed: true, saveToAccount: true });
    const started = begin(h);
    await vi.waitFor(() => expect(h.names()).toContain(call));
    let done = false;
    const leaving = leave(h).then(() => (done = true));
    // The way out does not wait on a check that may never answer.
    await vi.waitFor(() => expect(done).toBe(true));
    held.resolve(call === "GET /live/settings" ? null : call === "models_state" ? { models: [] } : null);
    await started;
    await flush(50);
    for (const command of ["capture_session_start", "transcript_bridge_start", "capture_permission_status"]) expect(h.bridge.called(command)).toEqual([]);
    expect(h.posted("/consents")).toEqual([]);
    expect(h.posted("/prep/sessions/live")).toEqual([]);
    expect(h.state()).toMatchObject({ active: false, busy: false, error: null, memoryScreen: null, thirdPartyNotified: false, sessionLineConfirmed: false, saveToAccount: false });
    if (wayOut !== "quitting") expect(readSession()).toBeNull();
    // Nothing holds the next start back.
    if (wayOut === "quitting") {
      h.live.setSettings({ thirdPartyNotified: true, sessionLineConfirmed: true });
      await h.live.start();
      expect(h.state().active).toBe(true);
    }
  });

  it.each([
    ["an account session", { answerSource: "local_first_cloud" }, [{ outcome: "endOwed", endReason: "user" }]],
    ["a private session", { answerSource: "private" }, []],
    ["a private session the phone started", null, []],
  ])("a sign-in ending by another road while %s's steps run cancels it: nothing stays running and nothing is kept", async (_, settings, owed) => {
    const starting = deferred();
    const h = liveHarness({ script: { ...SIGN_IN, transcript_bridge_start: () => starting.promise }, routes: { "/prep/sessions/live/end": refusedSignedOut } });
    h.live.setSettings({ ...READY, saveToAccount: true, ...settings });
    const started = settings ? h.live.start().catch((e) => e) : h.live.remoteStart(REMOTE);
    await vi.waitFor(() => expect(h.bridge.called("transcript_bridge_start")).toHaveLength(1));
    await clearSession();
    starting.resolve(null);
    await started;
    await flush(50);
    expect(h.state()).toMatchObject({ active: false, busy: false, error: null, summary: null, thirdPartyNotified: false, sessionLineConfirmed: false, saveToAccount: false });
    for (const command of ["capture_session_stop", "transcript_bridge_stop"]) expect(h.bridge.called(command)).toHaveLength(1);
    // Nothing went to the account signed out; the account's session is left
    // to a later start, which its record says ends it.
    expect(h.posted("/prep/sessions/live/end")).toEqual([]);
    expect(h.bridge.called("live_session_checkpoint").filter((c) => c.outcome)).toEqual(owed.map((o) => ({ workspace: "ws1", checkpoint: "cp-1", liveSessionId: "live-1", ...o })));
    expect(h.bridge.called("private_session_save")).toEqual([]);
    expect(h.live.sessionForTests()).toBeNull();
  });

  // Between the account's opening of the session and the start's last step
  // come the memory notes, the relay, the session files and transcription.
  it.each([
    ["the memory notes", "note_list"],
    ["the transcription's start", "transcript_bridge_start"],
  ])("a sign-out that outlasts the start's wait for %s leaves no account session open", async (_, held) => {
    const waiting = deferred();
    const h = liveHarness({ script: { ...SIGN_IN, [held]: () => waiting.promise }, routes: { "/prep/sessions/live/end": refusedSignedOut } });
    h.live.setSettings({ ...READY, saveToAccount: true });
    const started = h.live.start().catch((e) => e);
    await vi.waitFor(() => expect(h.bridge.called(held)).toHaveLength(1));
    // Recorded the moment the account opened it, before the start's later steps.
    const names = h.names();
    expect(names.indexOf("live_session_checkpoint")).toBeGreaterThan(names.indexOf("POST /prep/sessions/live"));
    expect(names.indexOf("live_session_checkpoint")).toBeLessThan(names.indexOf(held));
    expect(h.bridge.called("live_session_checkpoint")[0]).toEqual({ workspace: "ws1", liveSessionId: "live-1" });
    await signOut(50);
    waiting.resolve(held === "note_list" ? [] : null);
    await started;
    await flush(50);
    expect(readSession()).toBeNull();
    // Its end was not sent signed out, and its record stays, saying the end is owed: a later start makes it.
    expect(h.posted("/prep/sessions/live/end")).toEqual([]);
    expect(h.bridge.called("live_session_checkpoint").at(-1)).toEqual({ workspace: "ws1", checkpoint: "cp-1", liveSessionId: "live-1", outcome: "endOwed", endReason: "user" });
    expect(h.bridge.called("live_session_checkpoint_drop")).toEqual([]);
    expect(h.state()).toMatchObject({ active: false, busy: false });
  });
});

// The sign-out waits only a while for the session's end; an end that takes
// longer (a recognizer's stop, the account's end call answering late) goes on
// under whoever signs in next, and must show them nothing of it.
describe("an end that outlasts the sign-out", () => {
  it.each([
    ["a private session", { answerSource: "private" }],
    ["an account session", { answerSource: "local_first_cloud", saveToAccount: true }],
  ])("of %s never shows its view or summary to the next sign-in, and nothing goes to the account under it", async (_, settings) => {
    const stopping = deferred();
    const h = await spokenSession(settings, { script: { transcript_bridge_stop: () => stopping.promise } });
    const leaving = signOut(50);
    await vi.waitFor(() => expect(h.bridge.called("transcript_bridge_stop")).toHaveLength(1));
    await leaving;
    await saveSession({ accessToken: "next", refreshToken: "", workspaceId: "ws1" });
    // At once, before the end is done: the last user's cards and transcript are gone.
    expect(h.state()).toMatchObject({ liveAnswers: [], transcriptLines: [], detectedQuestions: [], summary: null, active: false });
    // The stop still under way brings the last user's last words: none reach the next user's page.
    h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "Why is the sky blue?" });
    h.bridge.emit("question-trigger-event", { source: "loopback", text: "Why is the sky blue?", normalizedText: "why is the sky blue" });
    await flush(50);
    expect(h.state()).toMatchObject({ liveAnswers: [], transcriptLines: [], detectedQuestions: [] });
    stopping.resolve(null);
    await vi.waitFor(() => expect(h.bridge.called("capture_session_stop").length).toBeGreaterThan(0));
    await vi.waitFor(() => expect(h.state().busy).toBe(false));
    await flush(50);
    expect(h.state()).toMatchObject({ liveAnswers: [], transcriptLines: [], detectedQuestions: [], summary: null, active: false, thirdPartyNotified: false });
    // Nothing went to the account under the next user's sign-in.
    expect(h.posted("/prep/sessions/live/end")).toEqual([]);
    expect(h.posted("/prep/sessions/live/transcript")).toEqual([]);
    // An account session's end is left owed in its record, for a later start to make.
    if (settings.answerSource !== "private") {
      expect(h.bridge.called("live_session_checkpoint").at(-1)).toEqual({ workspace: "ws1", checkpoint: "cp-1", liveSessionId: "live-1", outcome: "endOwed", endReason: "user" });
      expect(h.bridge.called("live_session_checkpoint_drop")).toEqual([]);
    }
    // A private session is kept all the same, with what it had: its question.
    if (settings.answerSource === "private") {
      await vi.waitFor(() => expect(h.bridge.called("private_session_save")).toHaveLength(1));
      expect(h.bridge.called("private_session_save")[0].session).toMatchObject({ questions: 1, items: [expect.objectContaining({ question: "What is a lock?" })] });
    }
    // The page is free for the next user's own session.
    h.live.setSettings({ ...READY });
    await h.live.start();
    expect(h.state().active).toBe(true);
  });
});

describe("a running session whose sign-in goes by another road", () => {
  it("ends, and whoever signs in next sees nothing of it", async () => {
    const h = await spokenSession({ answerSource: "private" });
    await clearSession();
    await vi.waitFor(() => expect(h.bridge.called("private_session_save")).toHaveLength(1));
    await vi.waitFor(() => expect(h.state().busy).toBe(false));
    await saveSession({ accessToken: "next", refreshToken: "", workspaceId: "ws1" });
    expect(h.bridge.called("capture_session_stop")).toHaveLength(1);
    expect(h.live.sessionForTests()).toBeNull();
    expectNothingLeft(h);
  });
});

// A start over the last user's summary whose steps outlast that user's
// sign-out is cancelled under the next sign-in: the summary it was started
// over must not come back to the one now signed in.
describe("a start over a summary whose steps outlast the sign-out", () => {
  it.each([
    ["Start", (h) => h.live.start().catch((e) => e)],
    ["the phone's start", (h) => h.live.remoteStart(REMOTE)],
  ])("%s leaves nothing of the last user's summary to the next sign-in", async (_, begin) => {
    const capturing = deferred();
    const h = await spokenSession({ answerSource: "private" });
    await h.live.end("user");
    expect(h.state().summary).toMatchObject({ questions: 1 });
    h.bridge.answer("capture_session_start", () => capturing.promise);
    h.live.setSettings({ ...READY, answerSource: "private" });
    const started = begin(h);
    await vi.waitFor(() => expect(h.bridge.called("capture_session_start")).toHaveLength(2));
    await signOut(50);
    await saveSession({ accessToken: "next", refreshToken: "", workspaceId: "ws1" });
    capturing.resolve(null);
    await started;
    await flush(50);
    expect(readSession()).not.toBeNull();
    expectNothingLeft(h);
    expect(h.state()).toMatchObject({ busy: false, thirdPartyNotified: false, sessionLineConfirmed: false });
    // The page is free for the next user's own session.
    h.live.setSettings({ ...READY });
    await h.live.start();
    expect(h.state().active).toBe(true);
  });
});

describe("a delete asked for under the last sign-in", () => {
  it("that fails after the sign-out gave up on it says nothing on the next user's page", async () => {
    const saving = deferred();
    const h = await spokenSession({ answerSource: "private" }, { script: { private_session_save: () => saving.promise, private_session_delete: () => { throw "locked"; } } });
    const ended = h.live.end("objection");
    await vi.waitFor(() => expect(h.state().summary).toMatchObject({ privateKept: "keeping", deleteTicked: true }));
    expect(await h.live.closeSummary()).toBe(true);
    await signOut(50);
    await saveSession({ accessToken: "next", refreshToken: "", workspaceId: "ws1" });
    saving.resolve("ps-9");
    await ended;
    await vi.waitFor(() => expect(h.bridge.called("private_session_delete")).toEqual([{ id: "ps-9" }]));
    await flush(50);
    expect(h.state().notice).toBeNull();
  });
});

// Each step of a start answers in its own time; one that fails only after
// the sign-out and the next sign-in failed for the last user. Whoever signed
// in finds nothing of it: no error, no box ticked for it, no summary of the
// last session, and their own Start asks for their own ticks.
describe("a start step that fails after the sign-out and the next sign-in", () => {
  const REMOTE_ACCOUNT = { ...REMOTE, answerSource: "local_first_cloud", saveToAccount: true };
  // Each step held, and let go: `hold(h, answer)` gives what lets it go.
  const command = (name) => (h, answer) => {
    h.bridge.answer(name, answer);
    return () => h.bridge.answer(name, null);
  };
  const STEPS = [
    ["the capture's start", "capture_session_start", command("capture_session_start"), "the microphone is in use by another app"],
    ["the account's session", "POST /prep/sessions/live", (h, answer, route) => ((route.held = answer), () => (route.held = null)), new ApiError("timeout", "The server took too long to respond.")],
    ["the transcription's start", "transcript_bridge_start", command("transcript_bridge_start"), "the speech model was refused"],
  ];
  const WAYS = [
    ["Start", (h) => (h.live.setSettings({ ...READY, answerSource: "local_first_cloud", saveToAccount: true }), h.live.start().catch((e) => e))],
    ["the phone's start", (h) => h.live.remoteStart(REMOTE_ACCOUNT)],
  ];
  const rows = WAYS.flatMap(([way, begin]) => STEPS.map(([step, call, hold, failure]) => [way, step, call, hold, failure, begin]));

  it.each(rows)("%s whose %s fails leaves the next user no error, no tick and no summary of the last", async (_, __, call, hold, failure, begin) => {
    const held = deferred();
    const route = { held: null };
    const h = await spokenSession({ answerSource: "private" }, { routes: { "/prep/sessions/live": () => (route.held ? route.held() : { sessionId: "live-2" }) } });
    await h.live.end("user");
    expect(h.state().summary).toMatchObject({ questions: 1 });
    const release = hold(h, () => held.promise, route);
    const calls = () => h.names().filter((n) => n === call).length;
    const before = calls();
    const started = begin(h);
    await vi.waitFor(() => expect(calls()).toBe(before + 1));
    await signOut(50);
    await saveSession({ accessToken: "next", refreshToken: "", workspaceId: "ws1" });
    // At once, while the step is still under way: nothing of the last user shows.
    expect(h.state()).toMatchObject({ summary: null, error: null, thirdPartyNotified: false, sessionLineConfirmed: false, saveToAccount: false });
    held.reject(failure);
    const outcome = await started;
    await flush(50);
    release();
    expect(readSession()).not.toBeNull();
    expect(outcome).toMatchObject(outcome instanceof Error ? { kind: "cancelled" } : { outcome: "refused" });
    expectNothingLeft(h);
    expect(h.state()).toMatchObject({ busy: false, error: null, thirdPartyNotified: false, sessionLineConfirmed: false, saveToAccount: false, phoneLink: null });
    // What the start began is undone, and nothing went to the account under the next sign-in.
    expect(h.bridge.called("capture_session_stop")).toHaveLength(h.bridge.called("capture_session_start").length - (call === "capture_session_start" ? 1 : 0));
    expect(h.posted("/prep/sessions/live/end")).toEqual([]);
    // The next user's own Start asks for their own ticks, then starts.
    await expect(h.live.start()).rejects.toMatchObject({ kind: "not_notified" });
    h.live.setSettings({ ...READY });
    await h.live.start();
    expect(h.state()).toMatchObject({ active: true, error: null });
  });
});

// The last user's start is forgotten as the sign-in changes; its step
// answering later belongs to no one on the page: what the next user chose
// and ticked meanwhile stays theirs.
describe("a start step that answers after the next user chose their own settings", () => {
  it.each([
    ["Start", (h) => (h.live.setSettings({ ...READY, answerSource: "local_first_cloud", saveToAccount: true }), h.live.start().catch((e) => e))],
    ["the phone's start", (h) => h.live.remoteStart({ ...REMOTE, answerSource: "local_first_cloud", saveToAccount: true })],
  ])("%s leaves the next user's choices and ticks as they made them", async (_, begin) => {
    const capturing = deferred();
    const h = await spokenSession({ answerSource: "private" });
    await h.live.end("user");
    h.bridge.answer("capture_session_start", () => capturing.promise);
    const started = begin(h);
    await vi.waitFor(() => expect(h.bridge.called("capture_session_start")).toHaveLength(2));
    await signOut(50);
    await saveSession({ accessToken: "next", refreshToken: "", workspaceId: "ws1" });
    const chosen = { ...READY, answerSource: "private", saveToAccount: true };
    h.live.setSettings(chosen);
    capturing.reject("the microphone is in use by another app");
    await started;
    await flush(50);
    expect(h.state()).toMatchObject({ ...chosen, busy: false, error: null, active: false });
    expect(h.bridge.called("capture_session_stop")).toHaveLength(1);
  });
});

// A phone's start over an objection's summary first carries out its ticked
// delete, a step of the start like any other: one that answers after the
// sign-out and the next sign-in must not start a session for someone who
// never asked.
describe("a phone's start over an objection's summary whose delete answers after the next sign-in", () => {
  it("never starts, and leaves the next user nothing of the last", async () => {
    const deleting = deferred();
    const h = await spokenSession({}, { routes: { "/prep/sessions/live/delete": () => deleting.promise, "/prep/sessions/live/objection": null } });
    await h.live.end("objection");
    expect(h.state().summary).toMatchObject({ offerDelete: true, deleteTicked: true });
    const started = h.live.remoteStart({ ...REMOTE, answerSource: "local_first_cloud" });
    await vi.waitFor(() => expect(h.posted("/prep/sessions/live/delete")).toHaveLength(1));
    await signOut(50);
    await saveSession({ accessToken: "next", refreshToken: "", workspaceId: "ws1" });
    deleting.resolve(null);
    expect(await started).toMatchObject({ outcome: "refused" });
    await flush(50);
    for (const command of ["capture_session_start", "transcript_bridge_start", "capture_permission_status"]) expect(h.bridge.called(command)).toHaveLength(1);
    expect(h.posted("/prep/sessions/live")).toHaveLength(1);
    expectNothingLeft(h);
    expect(h.state()).toMatchObject({ busy: false, error: null });
  });
});
