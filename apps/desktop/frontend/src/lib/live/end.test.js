import { describe, expect, it, vi } from "vitest";
import { flush, liveFlowTests, liveHarness, READY, runningSession } from "./liveHarness.js";
import { deferred } from "../../testing/fakeBridge.js";
import { readKeptConversation } from "../bindings/keptConversationsCopy.js";
import { summaryButtons, summaryLines } from "./summary.js";
import { ApiError } from "../apiClient.js";

liveFlowTests({ fakeClock: true });

const END_CALLS = new Set([
  "capture_session_stop", "capture_session_take_failures", "transcript_bridge_stop", "transcript_bridge_stats", "kept_put",
  "live_compact_window_close", "private_session_save", "private_session_apply_retention", "live_shortcuts_release", "live_compact_window_set_click_through",
]);
const endCalls = (h, from) => h.names().slice(from).filter((n) => END_CALLS.has(n) || n.startsWith("POST /prep/sessions/live/"));

describe("the end of a session", () => {
  const down = () => {
    throw new ApiError("network_error", "Could not reach the server.");
  };
  const unreachable = "Brisvander couldn't reach the account service. Check your internet connection before your next session.";
  const debrief = [{ label: "Debrief this interview", to: "/history/live-1" }];
  // Each row: the session's choices, what the account does with what the end sends, and what the summary says and offers.
  it.each([
    { name: "its transcript was kept for notes", settings: { keepForNotes: true }, lines: ["Only the transcript was kept on your account, for notes, so there's no debrief or practice for it."] },
    { name: "nothing was kept anywhere", settings: { keepForNotes: false }, lines: ["This session wasn't saved anywhere, so there's no debrief or practice for it."] },
    { name: "no one said anything to keep", settings: { keepForNotes: true }, spoke: false, lines: ["This session wasn't saved anywhere, so there's no debrief or practice for it."] },
    { name: "it was saved", settings: { saveToAccount: true }, lines: [], buttons: debrief },
    {
      name: "it was to be saved and the account service can't be reached for its end",
      settings: { saveToAccount: true, keepForNotes: false },
      routes: { "/prep/sessions/live/end": down },
      lines: [`This session didn't reach your account, so there's no debrief or practice for it. ${unreachable}`, "Its end reaches your account once it can be reached."],
    },
    {
      name: "the account service fails at the end of a session to be saved",
      settings: { saveToAccount: true, keepForNotes: false },
      routes: { "/prep/sessions/live/end": () => { throw new ApiError("internal", "Internal error.", 500); } },
      lines: ["This session didn't reach your account, so there's no debrief or practice for it. The account service couldn't take it just now.", "Its end reaches your account once it can be reached."],
    },
    {
      name: "the account service refuses the end of a session to be saved",
      settings: { saveToAccount: true, keepForNotes: false },
      routes: { "/prep/sessions/live/end": () => { throw new ApiError("live.session_closed", "Already ended.", 409); } },
      lines: ["This session couldn't be saved to your account, so there's no debrief or practice for it. The account service couldn't take it just now."],
    },
    {
      name: "nothing was to be saved and the account service can't be reached for its end",
      settings: { keepForNotes: false },
      routes: { "/prep/sessions/live/end": down },
      lines: ["This session wasn't saved anywhere, so there's no debrief or practice for it.", "Its end reaches your account once it can be reached."],
    },
    {
      name: "the account took none of its transcript",
      settings: { keepForNotes: true },
      routes: { "/prep/sessions/live/transcript": down },
      lines: ["This session wasn't saved anywhere, so there's no debrief or practice for it.", `The transcript couldn't be kept for notes. ${unreachable}`],
    },
    {
      name: "the account took only its first batch of lines",
      settings: { keepForNotes: true },
      routes: { "/prep/sessions/live/transcript": (() => { let n = 0; return () => { if (++n > 1) down(); }; })() },
      batches: 2,
      lines: ["Only the transcript was kept on your account, for notes, so there's no debrief or practice for it.", `Part of the transcript couldn't be kept for notes. ${unreachable}`],
    },
    {
      name: "it was saved but its transcript wasn't taken",
      settings: { saveToAccount: true, keepForNotes: true },
      routes: { "/prep/sessions/live/transcript": () => { throw new ApiError("timeout", "The server took too long to respond."); } },
      lines: ["The transcript couldn't be kept for notes. The account service took too long to answer. Check your internet connection before your next session."],
      buttons: debrief,
    },
  ])("the summary says what the account kept when $name", async ({ settings, routes = {}, spoke = true, batches = 1, lines, buttons = [] }) => {
    const h = await runningSession(settings, { routes });
    for (let i = 0; i < batches; i++) {
      if (spoke) h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: `What is lock ${i}?` });
      if (i < batches - 1) await vi.advanceTimersByTimeAsync(15000);
    }
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    expect(summaryLines(h.state().summary)).toEqual(lines);
    expect(summaryButtons(h.state().summary)).toEqual(buttons);
  });

  it("runs its steps in order, once, and opens the summary", async () => {
    localStorage.setItem("brisvander-keep-conversations:ws1", "on");
    const h = await runningSession({ saveToAccount: true });
    await h.live.typed("What is a lock?");
    h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "What is a lock?" });
    const from = h.log.length;
    const ending = h.live.end("user");
    h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    expect(endCalls(h, from)).toEqual([
      "kept_put",
      "transcript_bridge_stop",
      "transcript_bridge_stats",
      "POST /prep/sessions/live/transcript",
      "POST /prep/sessions/live/end",
      "capture_session_stop",
      "capture_session_take_failures",
      "live_compact_window_set_click_through",
      "live_shortcuts_release",
    ]);
    expect(h.relay.ended).toBe(1);
    expect(h.state()).toMatchObject({ active: false, status: "Live capture stopped.", thirdPartyNotified: false, sessionLineConfirmed: false, saveToAccount: false });
    expect(h.state().summary).toMatchObject({ title: "Session ended", typeLabel: "Mock Interview", reasonLines: [], questions: 1, answered: 1, unanswered: 0, savedToAccount: true });
    expect(h.bridge.called("live_compact_window_set_click_through")).toEqual([{ on: false }]);
  });

  it("after an objection capture stops first, the account is told, and no transcript is flushed", async () => {
    const h = await runningSession();
    h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "Hello." });
    const from = h.log.length;
    h.bridge.emit("tray-someone-objected");
    await vi.advanceTimersByTimeAsync(0);
    await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
    expect(endCalls(h, from).slice(0, 2)).toEqual(["capture_session_stop", "POST /prep/sessions/live/objection"]);
    expect(h.names().filter((n) => n.endsWith("/transcript"))).toEqual([]);
    expect(h.names().filter((n) => n === "capture_session_stop")).toHaveLength(1);
    expect(h.state().summary).toMatchObject({ reasonLines: ["Capture stopped because someone objected."], offerDelete: true, deleteTicked: true });
  });

  it("counts for an account session: answered turns, the rest and counted skips", async () => {
    const h = await runningSession({}, { stream: async (body) => (body.question === "Fails?" ? { type: "error", code: "x", message: "No." } : { type: "final", text: "Yes." }) });
    await h.live.typed("Works?");
    await h.live.typed("Fails?");
    for (const reason of ["rhetorical", "duplicate", "source_not_eligible", "off_topic"])
      h.bridge.emit("question-trigger-event", { kind: "suppressed", source: "loopback", text: `skip ${reason}`, reason });
    await flush();
    await h.live.end();
    expect(h.state().summary).toMatchObject({ questions: 3, answered: 1, unanswered: 2 });
  });

  it("an answer still streaming at the end counts as no answer", async () => {
    const h = await runningSession({}, { stream: (body, { onEvent }) => (onEvent({ type: "delta", text: "Half an" }), new Promise(() => {})) });
    h.live.typed("Never finished?");
    await flush();
    expect(h.state().liveAnswers[0].text).toBe("Half an");
    await h.live.end();
    expect(h.state().liveAnswers[0]).toMatchObject({ done: true, stopped: true });
    expect(h.state().summary).toMatchObject({ questions: 1, answered: 0, unanswered: 1 });
  });

  it("a private session closes the compact window, keeps its summary here and applies the retention", async () => {
    const h = await runningSession({ answerSource: "private" }, { routes: { "/live/settings": { retentionDays: 14 } }, script: { local_best_passage: { text: "From your notes." } } });
    await h.live.typed("What is a lock?");
    await h.live.typed("What is a latch?");
    h.bridge.answer("local_best_passage", null);
    await h.live.typed("What is a fence?");
    const from = h.log.length;
    await h.live.end("phone");
    const calls = endCalls(h, from);
    expect(calls.slice(-3)).toEqual(["live_compact_window_close", "private_session_save", "private_session_apply_retention"]);
    expect(h.names().some((n) => n.startsWith("POST /prep"))).toBe(false);
    const [{ session }] = h.bridge.called("private_session_save");
    // Kept with the kind chosen at its start, which History titles it by.
    expect(session).toMatchObject({ questions: 3, answered: 2, skipped: 1, sessionType: "mock_interview" });
    expect(session.items.map((i) => i.kind)).toEqual(["answered", "answered", "skipped"]);
    expect(h.bridge.called("private_session_apply_retention")).toEqual([{ retentionDays: 14 }]);
    expect(h.state().summary).toMatchObject({ privateKept: "kept", reasonLines: ["Ended from your phone."], startedAt: null });
    // The summary lists the questions History keeps.
    expect(h.state().summary.items).toEqual(session.items);
  });

  it("a private session keeps every question that got a card as answered with its answer, the spoken one heard twice too", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: { text: "A lock admits one thread." } } });
    const spoken = "When do deploys run every night?";
    h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: spoken });
    // The back end sends the card's context before the trigger.
    h.bridge.emit("live-answer-context-event", {
      source: "loopback", normalizedText: "when do deploys run every night", askedAs: spoken, correlationId: "c1", answerPath: "kept_local_only",
      instantCard: { text: "Deploys run every night at two.", passage: "Deploys run every night at two.", keptLocal: true },
    });
    h.bridge.emit("question-trigger-event", { kind: "triggered", source: "loopback", text: spoken, normalizedText: "when do deploys run every night", correlationId: "c1", relation: "new" });
    // Heard again a moment later: the policy skips the repeat.
    h.bridge.emit("question-trigger-event", { kind: "suppressed", source: "loopback", text: spoken, normalizedText: "when do deploys run every night", reason: "cooldown" });
    await h.live.typed("What is a lock?");
    await flush();
    await h.live.end();
    expect(h.state().summary).toMatchObject({ questions: 2, answered: 2, unanswered: 0 });
    const [{ session }] = h.bridge.called("private_session_save");
    expect(session).toMatchObject({ questions: 2, answered: 2, skipped: 0 });
    expect(session.items).toEqual([
      { kind: "answered", question: spoken, answer: "Deploys run every night at two." },
      { kind: "answered", question: "What is a lock?", answer: "A lock admits one thread." },
    ]);
  });

  it.each([
    ["keep everything removes nothing", "0", []],
    ["the period chosen on this computer", "90", [{ retentionDays: 90 }]],
  ])("without the account's period: %s", async (_, stored, applied) => {
    localStorage.setItem("brisvander.practiceRetentionDays.ws1", stored);
    const h = await runningSession({ answerSource: "private" });
    await h.live.end();
    expect(h.bridge.called("private_session_apply_retention")).toEqual(applied);
    expect(h.bridge.called("private_session_save")).toHaveLength(1);
  });

  it("the kept conversation is saved 3 s after the answers last change, under the session id, with at most 40 turns", async () => {
    localStorage.setItem("brisvander-keep-conversations:ws1", "on");
    const h = await runningSession();
    for (let i = 0; i < 42; i++) await h.live.typed(`Question ${i}?`);
    await vi.advanceTimersByTimeAsync(2999);
    expect(h.bridge.called("kept_put")).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    await h.live.typed("One more?");
    await vi.advanceTimersByTimeAsync(3000);
    const saves = h.bridge.called("kept_put");
    expect(saves).toHaveLength(2);
    expect(saves.map((s) => s.id)).toEqual([h.live.sessionForTests().id, h.live.sessionForTests().id]);
    expect(saves[1]).toMatchObject({ workspaceId: "ws1", turns: 40 });
    const turns = readKeptConversation(saves[1].conversation);
    expect(turns[0].q).toBe("Question 3?");
    expect(turns.at(-1).q).toBe("One more?");
  });

  // Each row: how the saves of the conversation kept on this computer went,
  // the last one at the end, and what the summary then says of it.
  const diskFull = "The disk may be full: free some space before your next session. (disk full)";
  const keyRefusal =
    "This computer's keyring no longer holds the key your kept conversations were sealed with. Restore the keyring, or remove the conversations that can't be opened from History.";
  it.each([
    {
      name: "the last save failed after an earlier one worked",
      saves: [true, "disk full"],
      lines: [
        "Nothing from this call was saved to your account, so there's no debrief or practice for it.",
        `Only part of this conversation is kept on this computer, up to its last save: the rest couldn't be kept. ${diskFull}`,
      ],
    },
    {
      name: "every save failed",
      saves: ["disk full", "disk full"],
      lines: ["This session wasn't saved anywhere, so there's no debrief or practice for it.", `This conversation couldn't be kept on this computer. ${diskFull}`],
    },
    {
      name: "the store refused the last save without a reason",
      saves: [true, false],
      lines: [
        "Nothing from this call was saved to your account, so there's no debrief or practice for it.",
        "Only part of this conversation is kept on this computer, up to its last save: the rest couldn't be kept. The disk may be full: free some space before your next session.",
      ],
    },
    { name: "the last save worked after an earlier one failed", saves: ["disk full", true], lines: ["Nothing from this call was saved to your account, so there's no debrief or practice for it."] },
    {
      name: "every save was refused for the keyring's missing key",
      saves: [`key_changed: ${keyRefusal}`, `key_changed: ${keyRefusal}`],
      lines: ["This session wasn't saved anywhere, so there's no debrief or practice for it.", `This conversation couldn't be kept on this computer. ${keyRefusal}`],
    },
  ])("the summary says what of the conversation is on this computer when $name", async ({ saves, lines }) => {
    localStorage.setItem("brisvander-keep-conversations:ws1", "on");
    let n = 0;
    const kept_put = () => {
      const outcome = saves[n++];
      if (typeof outcome === "string") throw outcome;
      return outcome;
    };
    const h = await runningSession({ keepForNotes: false }, { script: { kept_put } });
    await h.live.typed("What is a lock?");
    await vi.advanceTimersByTimeAsync(3000);
    await h.live.typed("What is a latch?");
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    expect(n).toBe(2);
    expect(summaryLines(h.state().summary)).toEqual(lines);
    // The notice of a failed save says the session carries on: at its end it no longer does.
    expect(h.state().notice).toBeNull();
  });

  it("a failed keep says so and the session carries on", async () => {
    localStorage.setItem("brisvander-keep-conversations:ws1", "on");
    const h = await runningSession({}, { script: { kept_put: () => { throw "disk full"; } } });
    await h.live.typed("What is a lock?");
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.state()).toMatchObject({ active: true, notice: expect.stringContaining("This conversation couldn't be kept on this computer") });
  });

  it("a keep refused for the keyring's missing key says why in the refusal's words, and the session carries on", async () => {
    localStorage.setItem("brisvander-keep-conversations:ws1", "on");
    const h = await runningSession({}, { script: { kept_put: () => { throw `key_changed: ${keyRefusal}`; } } });
    await h.live.typed("What is a lock?");
    await vi.advanceTimersByTimeAsync(3000);
    expect(h.state()).toMatchObject({ active: true, notice: `This conversation can't be kept on this computer: ${keyRefusal}` });
  });
});

// Once the end has begun nothing starts an answer: not the phone, and not a
// question that was waiting (for its passages, for a retry, for a fresh
// sign-in) when the end came. Each row starts its wait before the end, the
// end is held after it cut the answers short, and then the wait is let go.
describe("while a session ends", () => {
  async function endHeld(h) {
    const stop = deferred();
    h.bridge.answer("transcript_bridge_stop", () => stop.promise);
    const ended = h.live.end("user");
    await vi.waitFor(() => expect(h.bridge.called("transcript_bridge_stop")).toHaveLength(1));
    return { stop, ended };
  }
  const unreachable = { type: "error", code: "llm.provider_unreachable", message: "Down." };
  const refused = { type: "error", code: "auth.invalid_token", message: "Sign in again." };

  it.each([
    {
      name: "a phone question arriving meanwhile",
      options: () => ({}),
      wait: async () => {},
      release: (h) => h.relay.requests({ type: "viewer.question_asked", payload: { id: "phone-record-0001", questionText: "From the phone?" } }),
      cards: 0,
    },
    {
      name: "a typed question whose passages were being looked up",
      options: (w) => ({ script: { local_retrieval_search: () => w.promise } }),
      wait: async (h) => {
        h.live.typed("Still looking?");
        await vi.waitFor(() => expect(h.bridge.called("local_retrieval_search")).toHaveLength(1));
      },
      release: (h, w) => w.resolve([]),
      cards: 1,
    },
    {
      name: "an answer waiting to be tried again after its provider was unreachable",
      options: () => ({ stream: async () => unreachable }),
      wait: async (h) => {
        h.live.typed("Try again?");
        await vi.waitFor(() => expect(h.streams).toHaveLength(1));
      },
      release: () => vi.advanceTimersByTimeAsync(1000),
      cards: 1,
    },
    {
      name: "an answer waiting for a fresh sign-in",
      options: (w) => ({ stream: async () => refused, deps: { refreshSignIn: () => w.promise } }),
      wait: async (h) => {
        h.live.typed("Signed in again?");
        await vi.waitFor(() => expect(h.streams).toHaveLength(1));
      },
      release: (h, w) => w.resolve(),
      cards: 1,
    },
  ])("$name starts no answer, and its card is settled as cut short", async (row) => {
    const w = deferred();
    const h = await runningSession({}, row.options(w));
    await row.wait(h);
    const streams = h.streams.length;
    const { stop, ended } = await endHeld(h);
    await row.release(h, w);
    await flush(100);
    expect(h.streams).toHaveLength(streams);
    expect(h.state().liveAnswers).toHaveLength(row.cards);
    for (const c of h.state().liveAnswers) expect(c).toMatchObject({ done: true, streaming: false, stopped: true });
    stop.resolve(null);
    await ended;
    expect(h.state().summary).toMatchObject({ answered: 0, unanswered: row.cards });
    expect(h.state().liveAnswers.filter((c) => c.streaming || !c.done)).toEqual([]);
  });

  // The end's stop of the transcription brings the last words said, and
  // their question's card comes while the end waits on that stop.
  const lastWords = (answerPath) => ({
    source: "loopback", normalizedText: "when do deploys run", askedAs: "When do deploys run?", correlationId: "c-last", answerPath,
    instantCard: { text: "Every night at two.", passage: "Deploys run every night at two.", keptLocal: true },
  });
  it.each([
    ["a private session keeps it answered from this computer", "private", "kept_local_only", { done: true, stopped: false, text: "Every night at two." }, 1],
    ["a session that would refine it with Cloud AI cuts it short", "local_first_cloud", "instant_then_refine", { done: true, stopped: true, streaming: false }, 0],
  ])("the last words' card comes with the end's stop: %s, and no answer starts", async (_, answerSource, answerPath, card, answered) => {
    const h = await runningSession({ answerSource });
    const { stop, ended } = await endHeld(h);
    h.bridge.emit("question-trigger-event", { kind: "triggered", source: "loopback", text: "When do deploys run?", normalizedText: "when do deploys run", correlationId: "c-last", relation: "new" });
    h.bridge.emit("live-answer-context-event", lastWords(answerPath));
    await flush(100);
    stop.resolve(null);
    await ended;
    expect(h.streams).toEqual([]);
    expect(h.state().liveAnswers).toEqual([expect.objectContaining({ question: "When do deploys run?", ...card })]);
    expect(h.state().summary).toMatchObject({ questions: 1, answered, unanswered: 1 - answered });
  });
});

// A page about to go (a reload) is one more way out: the session it runs
// ends through the same end, and a start in its checks starts nothing.
describe("a page about to go", () => {
  it("ends its running session as End session does", async () => {
    const h = await runningSession({});
    window.dispatchEvent(new Event("pagehide"));
    await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
    expect(h.names()).toEqual(expect.arrayContaining(["transcript_bridge_stop", "capture_session_stop", "POST /prep/sessions/live/end"]));
    expect(h.state().active).toBe(false);
  });

  it("cancels a start still in its checks", async () => {
    const held = deferred();
    const h = liveHarness({ script: { live_start_check: () => held.promise } });
    h.live.setSettings(READY);
    const started = h.live.requestStart();
    await vi.waitFor(() => expect(h.bridge.called("live_start_check")).toHaveLength(1));
    window.dispatchEvent(new Event("pagehide"));
    held.resolve(null);
    await started;
    await flush();
    expect(h.bridge.called("capture_session_start")).toEqual([]);
    expect(h.state()).toMatchObject({ active: false, busy: false, thirdPartyNotified: false });
  });
});

// Someone objected: from the moment the end begins, nothing said in the
// session leaves this computer, neither to the account's services nor to
// the phone, though the back end still hands over the last words.
describe("after an objection", () => {
  it("no words reach the repair service, the question check, the answer stream, the transcript upload or the phone", async () => {
    const stop = deferred();
    const h = await runningSession({ keepForNotes: true }, { routes: { "/transcript-repair/resolve": { corrected: "When do the deploys run?" }, "/question-check": { answer: "yes" } } });
    h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "Heard before the objection." });
    h.bridge.answer("capture_session_stop", () => stop.promise);
    const from = h.log.length;
    const published = h.relay.published.length;
    const ended = h.live.end("objection");
    await vi.waitFor(() => expect(h.bridge.called("capture_session_stop")).toHaveLength(1));
    h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "When do deploys run?" });
    h.bridge.emit("question-cascade-event", { source: "loopback", text: "why that one", verdict: "uncertain" });
    h.bridge.emit("question-trigger-event", { kind: "triggered", source: "loopback", text: "When do deploys run?", normalizedText: "when do deploys run", correlationId: "c-last", relation: "new" });
    h.bridge.emit("live-answer-context-event", {
      source: "loopback", normalizedText: "when do deploys run", askedAs: "When do deploys run?", correlationId: "c-last", answerPath: "instant_then_refine", needsRepair: true,
      instantCard: { text: "Every night at two.", passage: "Deploys run every night at two." },
    });
    // The transcript upload's time comes while the capture stops.
    await vi.advanceTimersByTimeAsync(15000);
    await flush(100);
    stop.resolve(null);
    await ended;
    const sent = h.log.slice(from).map((c) => c[0]).filter((n) => n.startsWith("POST ") && n !== "POST /prep/sessions/live/objection" && n !== "POST /prep/sessions/live/end");
    expect(sent).toEqual([]);
    expect(h.streams).toEqual([]);
    expect(h.relay.published.slice(published).filter(([type]) => type !== "session.end")).toEqual([]);
    expect(h.state().summary).toMatchObject({ reason: "objection", offerDelete: true });
  });
});

// What finishes after the end acts only on the summary it started from: a
// summary the user closed (or a session started since) is left as it is.
describe("while a private session is still being kept", () => {
  async function endedWhileKeeping(reason, options = {}) {
    const saving = deferred();
    const h = await runningSession({ answerSource: "private" }, { ...options, script: { private_session_save: () => saving.promise, private_session_delete: null, ...options.script } });
    await h.live.typed("What is a lock?");
    const ended = h.live.end(reason);
    await vi.waitFor(() => expect(h.bridge.called("private_session_save")).toHaveLength(1));
    return { h, saving, ended };
  }

  it.each([
    ["a closed summary stays closed", "user", false],
    ["after an objection the ticked delete is carried out once kept", "objection", true],
  ])("%s", async (_, reason, deletes) => {
    const { h, saving, ended } = await endedWhileKeeping(reason);
    expect(h.state().summary).toMatchObject({ privateKept: "keeping", offerDelete: deletes, deleteTicked: deletes });
    expect(await h.live.closeSummary()).toBe(true);
    expect(h.state().summary).toBeNull();
    saving.resolve("ps-9");
    await ended;
    await flush();
    expect(h.state().summary).toBeNull();
    expect(h.bridge.called("private_session_delete")).toEqual(deletes ? [{ id: "ps-9" }] : []);
  });

  it("a delete that fails after the summary closed says so", async () => {
    const { h, saving, ended } = await endedWhileKeeping("objection", { script: { private_session_delete: () => { throw "locked"; } } });
    await h.live.closeSummary();
    saving.resolve("ps-9");
    await ended;
    expect(h.state()).toMatchObject({ summary: null, notice: "Couldn't delete this private session. Delete it in History." });
  });

  it("a session started meanwhile keeps its own state, and the ended one keeps its own questions", async () => {
    const { h, saving, ended } = await endedWhileKeeping("user");
    await h.live.closeSummary();
    h.live.setSettings({ ...READY, answerSource: "private" });
    await h.live.start();
    await h.live.typed("What is a latch?");
    saving.resolve("ps-9");
    await ended;
    await flush();
    expect(h.state()).toMatchObject({ active: true, summary: null });
    expect(h.state().liveAnswers.map((c) => c.question)).toEqual(["What is a latch?"]);
    const [{ session }] = h.bridge.called("private_session_save");
    expect(session.items.map((i) => i.question)).toEqual(["What is a lock?"]);
  });

  it("a private answer found after the end is not published into the next session", async () => {
    const best = deferred();
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: () => best.promise } });
    const asked = h.live.typed("What is a lock?");
    await vi.waitFor(() => expect(h.bridge.called("local_best_passage")).toHaveLength(1));
    await h.live.end();
    await h.live.closeSummary();
    h.live.setSettings({ ...READY, answerSource: "local_first_cloud" });
    await h.live.start();
    const from = h.relay.published.length;
    best.resolve({ text: "A private passage." });
    await asked;
    await flush();
    expect(h.relay.published.slice(from).filter(([, p]) => JSON.stringify(p).includes("A private passage."))).toEqual([]);
    expect(h.state().liveAnswers).toEqual([]);
  });

  it("a summary still open is told the outcome", async () => {
    const { h, saving, ended } = await endedWhileKeeping("user");
    saving.resolve("ps-9");
    await ended;
    expect(h.state().summary).toMatchObject({ title: "Session ended", privateKept: "kept", privateId: "ps-9" });
  });
});

describe("timers", () => {
  it("consent asks for renewal 10 minutes before 4 hours and then ends the session with its line", async () => {
    const h = await runningSession();
    await vi.advanceTimersByTimeAsync(4 * 3600e3 - 10 * 60e3 - 1000);
    expect(h.state().reconsentDue).toBeNull();
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.state().reconsentDue).not.toBeNull();
    expect(h.relay.published.map((p) => p[0])).toContain("session.reconsent_due");
    await vi.advanceTimersByTimeAsync(10 * 60e3);
    await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
    expect(h.state().summary.reasonLines).toEqual(["Ended after 4 hours: the session was not confirmed again. Start a new session to keep going."]);
  });

  it("renewing on the desktop or the phone records a consent and restarts the 4 hours", async () => {
    const h = await runningSession();
    const renewed = () => h.relay.published.filter((p) => p[0] === "session.consent_renewed");
    await vi.advanceTimersByTimeAsync(3 * 3600e3);
    await h.live.renewConsent();
    expect(h.posted("/consents")).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(3 * 3600e3);
    h.relay.requests({ type: "session.consent_renewed", payload: {} });
    await vi.waitFor(() => expect(renewed()).toHaveLength(2));
    // The phone's renewal is a consent of its own, as the desktop's is.
    expect(h.posted("/consents")).toHaveLength(3);
    expect(h.posted("/consents")[2]).toEqual(h.posted("/consents")[0]);
    await vi.advanceTimersByTimeAsync(3.9 * 3600e3);
    expect(h.state().active).toBe(true);
    await vi.advanceTimersByTimeAsync(0.1 * 3600e3);
    await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
  });

  it("in a private session a renewal sent in clear is the relay's, not the phone's: the consent still runs out at its time", async () => {
    const h = await runningSession({ answerSource: "private" });
    await vi.advanceTimersByTimeAsync(4 * 3600e3 - 5 * 60e3);
    await h.relay.requests({ type: "session.consent_renewed", payload: {} });
    await vi.advanceTimersByTimeAsync(5 * 60e3);
    await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
    expect(h.state().summary.reason).toBe("consent");
    expect(h.posted("/consents")).toHaveLength(1);
  });

  it("inactivity: a warning until now plus its seconds, cleared by active, and the end", async () => {
    const h = await runningSession();
    const now = Date.now();
    h.bridge.answer("transcript_bridge_idle_seconds", 600.4);
    h.bridge.emit("live-inactivity", { kind: "warning", secondsLeft: 60 });
    expect(h.state().inactivityWarning).toBe(now + 60000);
    await vi.waitFor(() => expect(h.state().silentSeconds).toBe(600));
    expect(h.names()).toContain("transcript_bridge_idle_seconds");
    h.bridge.emit("live-inactivity", { kind: "active" });
    expect(h.state()).toMatchObject({ inactivityWarning: null, silentSeconds: null });
    h.bridge.answer("transcript_bridge_idle_seconds", () => Promise.reject("no live session is running"));
    h.bridge.emit("live-inactivity", { kind: "warning", secondsLeft: 60 });
    await Promise.resolve();
    expect(h.state().silentSeconds).toBeNull();
    h.bridge.emit("live-inactivity", { kind: "end" });
    await vi.waitFor(() => expect(h.state().summary).not.toBeNull());
    expect(h.state().summary.reasonLines).toEqual(["Ended automatically: no one spoke for 12 minutes."]);
  });

  it("pause and resume show their lines and mark activity", async () => {
    const h = await runningSession();
    await h.live.togglePause();
    expect(h.state()).toMatchObject({ paused: true, status: "Paused: nothing is being transcribed." });
    await h.live.togglePause();
    expect(h.state()).toMatchObject({ paused: false, status: "Live capture resumed." });
    expect(h.names().filter((n) => n.startsWith("transcript_bridge_") && n !== "transcript_bridge_start")).toEqual([
      "transcript_bridge_pause", "transcript_bridge_mark_activity", "transcript_bridge_resume", "transcript_bridge_mark_activity",
    ]);
  });

  it("the compact window mirrors the newest 10 answers, newest first", async () => {
    const h = await runningSession();
    for (let i = 0; i < 12; i++) await h.live.typed(`Q${i}?`);
    const last = h.bridge.called("live_compact_window_update").at(-1).update;
    expect(last).toMatchObject({ active: true, clickThroughKey: "Ctrl+Alt+T", privateSession: false });
    expect(last.answers.map((a) => a.question)).toEqual(["Q11?", "Q10?", "Q9?", "Q8?", "Q7?", "Q6?", "Q5?", "Q4?", "Q3?", "Q2?"]);
    expect(last.answers[0]).toEqual({ id: expect.any(String), question: "Q11?", text: "An answer.", done: true, error: null });
  });

  it("the shortcut listener lives only while the session does; click_through toggles", async () => {
    const h = await runningSession();
    expect(h.bridge.listeners("live-shortcut")).toBe(1);
    h.bridge.emit("live-shortcut", "click_through");
    await flush();
    expect(h.bridge.called("live_compact_window_set_click_through")).toEqual([{ on: null }]);
    await h.live.end();
    expect(h.bridge.listeners("live-shortcut")).toBe(0);
  });
});

// A session outlives its access token: what its end sends to the account is
// sent once more with a fresh one, as an answer's stream is.
describe("the end of a session longer than its access token", () => {
  const refusedSignIn = () => {
    throw new ApiError("auth.invalid_token", "Sign in again.", 401);
  };
  const signIn = "The account service didn't accept your sign-in. Sign out and in again before your next session.";
  it.each([
    { name: "the uploads and the end call are sent again with a fresh token", refreshes: true, lines: [], buttons: [{ label: "Debrief this interview", to: "/history/live-1" }], sent: 2 },
    {
      name: "a refresh the account refuses leaves it unsaved, saying why",
      refreshes: false,
      lines: [`This session didn't reach your account, so there's no debrief or practice for it. ${signIn}`, "Its end reaches your account once it can be reached.", `The transcript couldn't be kept for notes. ${signIn}`],
      buttons: [],
      sent: 1,
    },
  ])("$name", async ({ refreshes, lines, buttons, sent }) => {
    let fresh = false;
    const withToken = () => (fresh ? null : refusedSignIn());
    let asked = 0;
    const refreshSignIn = async () => {
      asked++;
      if (!refreshes) throw new ApiError("auth.invalid_token", "Sign in again.", 401);
      fresh = true;
    };
    const h = await runningSession(
      { saveToAccount: true, keepForNotes: true },
      { routes: { "/prep/sessions/live/transcript": withToken, "/prep/sessions/live/end": withToken }, deps: { refreshSignIn } },
    );
    h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "What is a lock?" });
    const ending = h.live.end("user");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    expect(summaryLines(h.state().summary)).toEqual(lines);
    expect(summaryButtons(h.state().summary)).toEqual(buttons);
    // Once refreshed, the end call went with the fresh token at once.
    expect([h.posted("/prep/sessions/live/transcript").length, h.posted("/prep/sessions/live/end").length]).toEqual([sent, 1]);
    expect(asked).toBe(refreshes ? 1 : 2);
  });

  it("requests refused together share one refresh", async () => {
    let fresh = false;
    const refresh = deferred();
    let asked = 0;
    const refreshSignIn = () => {
      asked++;
      return refresh.promise.then(() => (fresh = true));
    };
    const stream = async () => (fresh ? { type: "final", text: "A lock.", mode: "general", references: [], followUps: [] } : { type: "error", code: "auth.invalid_token", message: "Sign in again." });
    const h = await runningSession(
      { keepForNotes: true },
      { stream, routes: { "/prep/sessions/live/transcript": () => (fresh ? null : refusedSignIn()) }, deps: { refreshSignIn } },
    );
    h.live.typed("What is a lock?");
    await vi.waitFor(() => expect(h.streams).toHaveLength(1));
    h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "What is a lock?" });
    await vi.advanceTimersByTimeAsync(15000);
    expect(h.posted("/prep/sessions/live/transcript")).toHaveLength(1);
    refresh.resolve();
    await vi.waitFor(() => expect(h.state().liveAnswers[0]).toMatchObject({ text: "A lock.", done: true }));
    await vi.waitFor(() => expect(h.posted("/prep/sessions/live/transcript")).toHaveLength(2));
    expect(asked).toBe(1);
  });
});

// "Delete this session" after an objection deletes every copy the program
// made of it, the conversation kept on this computer too.
describe("deleting a session after an objection", () => {
  async function objected(script) {
    localStorage.setItem("brisvander-keep-conversations:ws1", "on");
    const h = await runningSession({}, { script, routes: { "/prep/sessions/live/delete": null } });
    await h.live.typed("What is a lock?");
    const id = h.live.sessionForTests().id;
    const ending = h.live.end("objection");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    expect(h.state().summary).toMatchObject({ offerDelete: true, deleteTicked: true, keptHere: true });
    return { h, id };
  }

  it("deletes the account's session and the conversation kept on this computer", async () => {
    const { h, id } = await objected({ kept_remove: null });
    expect(await h.live.closeSummary()).toBe(true);
    expect(h.posted("/prep/sessions/live/delete")).toEqual([expect.objectContaining({ sessionId: "live-1" })]);
    expect(h.bridge.called("kept_remove")).toEqual([{ workspaceId: "ws1", id }]);
    expect(h.state().summary).toBeNull();
  });

  it("a kept conversation that can't be removed keeps the summary open saying so, and trying again asks only for what is left", async () => {
    let removes = 0;
    const { h, id } = await objected({
      kept_remove: () => {
        if (++removes === 1) throw "locked";
        return null;
      },
    });
    expect(await h.live.closeSummary()).toBe(false);
    expect(h.state().summary.deleteError).toBe("Couldn't delete this conversation from this computer. Try again, or delete it in History.");
    expect(await h.live.closeSummary()).toBe(true);
    expect(h.posted("/prep/sessions/live/delete")).toHaveLength(1);
    expect(h.bridge.called("kept_remove")).toEqual([{ workspaceId: "ws1", id }, { workspaceId: "ws1", id }]);
    expect(h.state().summary).toBeNull();
  });
});

// A phone's start is let in over the summary of an ended session; after an
// objection that summary still owes its ticked "Delete this session".
describe("a phone's start over an objection's summary", () => {
  const REMOTE = { requestId: "r".repeat(16), consentId: "cns_phone", sessionType: "ai_permitted_session", answerSource: "local_first_cloud", saveToAccount: false };

  it.each([
    {
      name: "an account session's ticked delete is carried out first: the account's copy and the conversation kept here",
      settings: {},
      script: { kept_remove: null },
      outcome: { outcome: "started" },
      accountDeletes: 1,
      keptRemoves: 1,
      localDeletes: [],
    },
    {
      name: "a private session's ticked delete is carried out first: the session in History",
      settings: { answerSource: "private" },
      script: { private_session_delete: true },
      outcome: { outcome: "started" },
      accountDeletes: 0,
      keptRemoves: 0,
      localDeletes: [{ id: "ps-1" }],
    },
    {
      name: "a delete that can't be done refuses the start, and the summary stays saying so",
      settings: {},
      script: { kept_remove: () => { throw "locked"; } },
      outcome: { outcome: "refused", reason: "busy" },
      accountDeletes: 1,
      keptRemoves: 1,
      localDeletes: [],
    },
  ])("$name", async (row) => {
    localStorage.setItem("brisvander-keep-conversations:ws1", "on");
    const h = await runningSession(row.settings, { script: row.script, routes: { "/prep/sessions/live/delete": null, "/prep/sessions/live/objection": null } });
    await h.live.typed("What is a lock?");
    const ending = h.live.end("objection");
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    await vi.waitFor(() => expect(h.state().summary).toMatchObject({ offerDelete: true, deleteTicked: true }));
    if (row.settings.answerSource === "private") await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("kept"));
    const capturesBefore = h.bridge.called("capture_session_start").length;
    expect(await h.live.remoteStart(REMOTE)).toEqual(row.outcome);
    expect(h.posted("/prep/sessions/live/delete")).toHaveLength(row.accountDeletes);
    expect(h.bridge.called("kept_remove")).toHaveLength(row.keptRemoves);
    expect(h.bridge.called("private_session_delete")).toEqual(row.localDeletes);
    if (row.outcome.outcome === "started") {
      // Each delete went before the new session's first step.
      const names = h.names();
      const lastDelete = Math.max(names.lastIndexOf("POST /prep/sessions/live/delete"), names.lastIndexOf("kept_remove"), names.lastIndexOf("private_session_delete"));
      expect(lastDelete).toBeLessThan(names.lastIndexOf("capture_session_start"));
      expect(h.state().active).toBe(true);
    } else {
      expect(h.bridge.called("capture_session_start")).toHaveLength(capturesBefore);
      expect(h.state().summary).toMatchObject({ deleteTicked: true, deleteError: "Couldn't delete this conversation from this computer. Try again, or delete it in History." });
    }
  });
});

// "Someone objected" from the tray while End runs is that end's reason from
// then on: capture stops at once, the transcript's last lines are not sent
// when they were not yet, the account is told before the end is made, and
// the summary offers "Delete this session".
describe("an objection while End runs", () => {
  const holdCommand = (name) => (h, held) => h.bridge.answer(name, () => held.promise);
  it.each([
    { name: "while the kept conversation is saved", call: "kept_put", hold: holdCommand("kept_put"), uploads: 0 },
    { name: "while transcription stops", call: "transcript_bridge_stop", hold: holdCommand("transcript_bridge_stop"), uploads: 0 },
    { name: "while the account's end is made", call: "POST /prep/sessions/live/end", route: true, uploads: 1 },
  ])("$name is honoured", async ({ call, hold, route, uploads }) => {
    localStorage.setItem("brisvander-keep-conversations:ws1", "on");
    const held = deferred();
    const h = await runningSession(
      { keepForNotes: true, saveToAccount: true },
      { routes: { "/prep/sessions/live/objection": null, ...(route ? { "/prep/sessions/live/end": () => held.promise } : {}) } },
    );
    await h.live.typed("What is a lock?");
    h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "What is a lock?" });
    if (hold) hold(h, held);
    const from = h.log.length;
    const ending = h.live.end("user");
    await vi.waitFor(() => expect(h.names().slice(from)).toContain(call));
    h.bridge.emit("tray-someone-objected");
    await vi.waitFor(() => expect(h.names().slice(from)).toContain("POST /prep/sessions/live/objection"));
    held.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    const names = h.names().slice(from);
    // Capture stopped at the objection, once, and the account heard of it.
    expect(names.filter((n) => n === "capture_session_stop")).toHaveLength(1);
    expect(names.indexOf("capture_session_stop")).toBeLessThan(names.indexOf("POST /prep/sessions/live/objection"));
    expect(h.posted("/prep/sessions/live/objection")).toEqual([{ sessionId: "live-1" }]);
    expect(h.posted("/prep/sessions/live/transcript")).toHaveLength(uploads);
    // The end the account is given says why, when it was not already under way.
    if (!route) expect(h.posted("/prep/sessions/live/end")).toEqual([{ sessionId: "live-1", reason: "objection" }]);
    expect(h.state().summary).toMatchObject({ reason: "objection", reasonLines: ["Capture stopped because someone objected."], offerDelete: true, deleteTicked: true });
    // Nothing of it stays on this computer but what Delete this session removes.
    expect(h.bridge.called("live_session_checkpoint_drop")).toEqual([{ workspace: "ws1", checkpoint: "cp-1" }]);
  });
});

// The phone's "Someone objected" is the tray's: while End runs and the
// phone still follows (its relay closes once the kept conversation is
// saved), it is that end's reason from then on, in the clear from an
// account session's phone and sealed from a private session's.
describe("the phone's objection while End runs", () => {
  it.each([
    { name: "an account session's, in the clear", settings: { keepForNotes: true }, send: (h) => h.relay.requests({ type: "session.objection_requested", payload: {} }) },
    { name: "a private session's, sealed", settings: { answerSource: "private" }, send: (h) => h.relay.sealed("session.control_sealed", { id: "phone-record-0001", type: "session.objection_requested" }) },
  ])("$name is honoured", async ({ settings, send }) => {
    const forgetting = deferred();
    const h = await runningSession(settings, { routes: { "/prep/sessions/live/objection": null } });
    let forgot = false;
    h.live.useSessionFiles({ load: () => [], forget: () => ((forgot = true), forgetting.promise) });
    h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "What is a lock?" });
    const from = h.log.length;
    const ending = h.live.end("user");
    await vi.waitFor(() => expect(forgot).toBe(true));
    expect(h.relay.ended).toBe(0);
    await send(h);
    // Capture stops at once, while the end still waits.
    await vi.waitFor(() => expect(h.bridge.called("capture_session_stop")).toHaveLength(1));
    forgetting.resolve(null);
    await vi.advanceTimersByTimeAsync(0);
    await ending;
    const names = h.names().slice(from);
    expect(names.filter((n) => n === "capture_session_stop")).toHaveLength(1);
    expect(h.state().summary).toMatchObject({ reason: "objection", reasonLines: ["Capture stopped because someone objected."], offerDelete: true, deleteTicked: true });
    if (settings.answerSource === "private") return;
    expect(h.posted("/prep/sessions/live/objection")).toEqual([{ sessionId: "live-1" }]);
    expect(names.indexOf("capture_session_stop")).toBeLessThan(names.indexOf("POST /prep/sessions/live/objection"));
    expect(h.posted("/prep/sessions/live/transcript")).toEqual([]);
    expect(h.posted("/prep/sessions/live/end")).toEqual([{ sessionId: "live-1", reason: "objection" }]);
  });
});
