import { createElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AnswerCard } from "../../components/live/AnswerCard.jsx";
import { mount, unmountAll } from "../../testing/render.jsx";
import { liveFlowTests, runningSession } from "./liveHarness.js";

liveFlowTests({ fakeClock: true });
afterEach(() => unmountAll());

const lines = (h) => h.state().transcriptLines.map((l) => [l.source, l.text, l.final, l.open]);

describe("transcript lines", () => {
  it("keeps one open line per source; a turn then an interim starts a new line", async () => {
    const h = await runningSession();
    await h.emit("transcript-event", { kind: "interim", source: "loopback", text: "what is" });
    await h.emit("transcript-event", { kind: "interim", source: "mic", text: "hmm" });
    await h.emit("transcript-event", { kind: "interim", source: "loopback", text: "what is a thread" });
    expect(lines(h)).toEqual([
      ["loopback", "what is a thread", false, true],
      ["mic", "hmm", false, true],
    ]);
    await h.emit("transcript-event", { kind: "turn", source: "loopback" });
    await h.emit("transcript-event", { kind: "interim", source: "loopback", text: "and a process" });
    await h.emit("transcript-event", { kind: "final", source: "mic", text: "hmm okay", spanStartMicros: 1, spanEndMicros: 2 });
    expect(lines(h)).toEqual([
      ["loopback", "what is a thread", false, false],
      ["mic", "hmm okay", true, false],
      ["loopback", "and a process", false, true],
    ]);
    expect(h.state().transcriptLines[1]).toMatchObject({ spanStartMicros: 1, spanEndMicros: 2 });
  });

  it("final lines go up in batches every 15 s", async () => {
    const h = await runningSession();
    await h.emit("transcript-event", { kind: "final", source: "loopback", text: "Tell me about yourself." });
    await h.emit("transcript-event", { kind: "final", source: "mic", text: "Sure." });
    expect(h.posted("/prep/sessions/live/transcript")).toEqual([]);
    await vi.advanceTimersByTimeAsync(15000);
    expect(h.posted("/prep/sessions/live/transcript")).toEqual([
      { sessionId: "live-1", lines: [
        { source: "loopback", text: "Tell me about yourself.", spanStartMicros: null, spanEndMicros: null },
        { source: "mic", text: "Sure.", spanStartMicros: null, spanEndMicros: null },
      ] },
    ]);
  });

  it.each([
    ["without cloud speech the tier event is ignored", { speech: "computer" }, {}, "local", null],
    ["a cloud tier shows cloud", {}, { tier: "cloud" }, "cloud", null],
    ["the device tier, speech not degraded, is unavailable", {}, { tier: "local" }, "local", "unavailable"],
    ["the device tier while speech is degraded", {}, { tier: "local" }, "local", "degraded", { speechState: "degraded" }],
  ])("%s", async (_, settings, payload, tier, reason, acct = {}) => {
    const h = await runningSession({ sessionType: "ai_permitted_session", ...settings }, { routes: { "/live/settings": { vendors: ["deepgram"], ...acct } } });
    await h.emit("transcript-event", { kind: "tier", ...payload });
    expect(h.state().speechTier).toEqual({ tier, reason });
  });

  it("a speech error shows its line", async () => {
    const h = await runningSession();
    await h.emit("transcript-event", { kind: "error", message: "boom" });
    expect(h.state().notice).toBe("Speech to text stopped. You can still type a question, or end this session and start a new one.");
  });
});

describe("cloud speech sockets", () => {
  const socket = { socketUrl: "wss://speech.example/ws", authorization: "Token abc" };

  it("answers with the service's socket and shows cloud", async () => {
    const h = await runningSession({ sessionType: "ai_permitted_session" }, { routes: { "/live/settings": { vendors: ["deepgram"] }, "/live/transcription/token": socket } });
    await h.emit("transcript-cloud-token-request-event", { provider: "deepgram" });
    expect(h.posted("/live/transcription/token")).toEqual([{ provider: "deepgram" }]);
    expect(h.bridge.called("transcript_bridge_provide_cloud_socket")).toEqual([{ provider: "deepgram", ...socket }]);
    expect(h.state().speechTier).toEqual({ tier: "cloud", reason: null });
  });

  it.each([
    ["no cloud stream", { speech: "computer" }, {}],
    ["speech degraded", {}, { speechState: "degraded" }],
    ["the provider is not ok", {}, { providers: { deepgram: "down" } }],
  ])("null without asking: %s", async (_, settings, acct) => {
    const h = await runningSession({ sessionType: "ai_permitted_session", ...settings }, { routes: { "/live/settings": { vendors: ["deepgram"], ...acct }, "/live/transcription/token": socket } });
    await h.emit("transcript-cloud-token-request-event", { provider: "deepgram" });
    expect(h.posted("/live/transcription/token")).toEqual([]);
    expect(h.bridge.called("transcript_bridge_provide_cloud_socket")).toEqual([{ provider: "deepgram", socketUrl: null, authorization: null }]);
  });

  it("a failed request on the last vendor shows local unavailable; on an earlier one the tier stays", async () => {
    const h = await runningSession({ sessionType: "ai_permitted_session" }, {
      routes: {
        "/live/settings": { vendors: ["deepgram", "openai"] },
        "/live/transcription/token": () => {
          throw new Error("down");
        },
      },
    });
    await h.emit("transcript-cloud-token-request-event", { provider: "deepgram" });
    expect(h.state().speechTier).toEqual({ tier: "cloud", reason: null });
    await h.emit("transcript-cloud-token-request-event", { provider: "openai" });
    expect(h.state().speechTier).toEqual({ tier: "local", reason: "unavailable" });
    expect(h.bridge.called("transcript_bridge_provide_cloud_socket").map((c) => c.socketUrl)).toEqual([null, null]);
  });

  it("the account's speech going degraded turns the cloud off, and its recovery on again", async () => {
    let state = "ok";
    const h = await runningSession({ sessionType: "ai_permitted_session" }, { routes: { "/live/settings": () => ({ vendors: ["deepgram"], speechState: state }) } });
    state = "degraded";
    await vi.advanceTimersByTimeAsync(30000);
    expect(h.bridge.called("transcript_bridge_set_cloud_allowed")).toEqual([{ allowed: false }]);
    expect(h.state().speechTier).toEqual({ tier: "local", reason: "degraded" });
    state = "ok";
    await vi.advanceTimersByTimeAsync(30000);
    expect(h.bridge.called("transcript_bridge_set_cloud_allowed")).toEqual([{ allowed: false }, { allowed: true }]);
  });
});

const trigger = (text, extra = {}) => ({ kind: "triggered", source: "loopback", text, normalizedText: text.toLowerCase(), correlationId: `c-${text}`, relation: "new", ...extra });
const context = (text, extra = {}) => ({
  source: "loopback", normalizedText: text.toLowerCase(), askedAs: text, correlationId: `c-${text}`, answerPath: "instant_then_refine",
  instantCard: { text: "A thread is a unit of execution.", passage: "Threads share memory.", bridge: { text: "From your notes:" } },
  evidence: [{ chunkId: "k1", text: "Threads share memory.", origin: "local_folder", sourceId: "src-1" }],
  ...extra,
});

describe("triggers, cards and the watchdog", () => {
  it("a trigger and its answer context make one streamed card", async () => {
    const h = await runningSession();
    await h.emit("question-trigger-event", trigger("What is a thread?"));
    await h.emit("live-answer-context-event", context("What is a thread?"));
    const [card] = h.state().liveAnswers;
    expect(card).toMatchObject({ question: "What is a thread?", instantText: "From your notes: A thread is a unit of execution.", text: "An answer.", done: true, error: null });
    expect(h.streams[0]).toMatchObject({ question: "What is a thread?", evidence: [{ chunkId: "k1" }] });
    expect(h.relay.published.map((p) => p[0])).toEqual(expect.arrayContaining(["question.detected", "answer.started", "answer.completed"]));
  });

  it.each([
    ["kept_local_only is final at once", "local_first_cloud", "kept_local_only", false, 0],
    ["instant_only without repair is final", "local_first_cloud", "instant_only", false, 0],
    ["instant_only with repair is refined", "local_first_cloud", "instant_only", true, 1],
    ["always_cloud refines everything", "always_cloud", "kept_local_only", false, 1],
  ])("%s", async (_, answerSource, answerPath, needsRepair, streamed) => {
    const h = await runningSession({ answerSource });
    await h.emit("live-answer-context-event", context("What is a thread?", { answerPath, needsRepair }));
    await vi.advanceTimersByTimeAsync(600);
    expect(h.streams).toHaveLength(streamed);
    expect(h.state().liveAnswers[0].done).toBe(true);
  });

  it("a question with no card is asked at 6 s, with the user's material as evidence", async () => {
    const h = await runningSession({}, { script: { local_retrieval_search: [{ chunk_id: "c9", text: "Locks guard state.", origin: "local_folder", source_id: "s" }] } });
    await h.emit("question-trigger-event", trigger("What is a lock?"));
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.state().liveAnswers).toEqual([]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.bridge.called("local_retrieval_search")).toEqual([{ query: "What is a lock?", topK: 6 }]);
    expect(h.streams[0].evidence).toEqual([expect.objectContaining({ chunkId: "c9", text: "Locks guard state." })]);
    expect(h.state().liveAnswers[0]).toMatchObject({ question: "What is a lock?", done: true });
  });

  it("an open card, a stream that never ends, fails at 75 s", async () => {
    const h = await runningSession({}, { stream: (_, { signal }) => new Promise((resolve) => signal.addEventListener("abort", () => resolve({ type: "error", code: "answer.cancelled" }))) });
    await h.emit("question-trigger-event", trigger("What is a lock?"));
    await h.emit("live-answer-context-event", context("What is a lock?"));
    await vi.advanceTimersByTimeAsync(74000);
    expect(h.state().liveAnswers[0].done).toBe(false);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.state().liveAnswers[0]).toMatchObject({ done: true, error: "That answer didn't finish. Ask the question again." });
  });

  it("the same text within 30 s keeps its question id; after 30 s it gets a new one", async () => {
    const h = await runningSession();
    await h.emit("question-trigger-event", trigger("What is a lock?"));
    await vi.advanceTimersByTimeAsync(20000);
    await h.emit("question-trigger-event", trigger("What is a lock?"));
    expect(h.state().detectedQuestions).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(11000);
    await h.emit("question-trigger-event", trigger("What is a lock?"));
    const ids = h.state().detectedQuestions.map((q) => q.id);
    expect(ids).toHaveLength(2);
    expect(ids[0]).not.toBe(ids[1]);
  });

  it("a clarifying question stops the running answers of the related cards", async () => {
    const h = await runningSession({}, { stream: (body, { signal }) => new Promise((resolve) => signal.addEventListener("abort", () => resolve({ type: "error", code: "answer.cancelled" }))) });
    await h.emit("question-trigger-event", trigger("What is a lock?"));
    await h.emit("live-answer-context-event", context("What is a lock?"));
    const first = h.state().detectedQuestions[0].id;
    await h.emit("question-trigger-event", trigger("I mean a mutex?", { relation: "clarifies", relatedIds: [first] }));
    expect(h.state().liveAnswers[0]).toMatchObject({ stopped: true, done: true, error: "Stopped: a newer question came in." });
  });

  it("suppressions: skipped with their reason, a CV asks a directed question anyway, a finished duplicate shows again", async () => {
    const files = [{ name: "cv", text: "Ten years of Java.", aboutYou: true }];
    const h = await runningSession({}, { deps: { sessionFiles: () => files } });
    await h.emit("question-trigger-event", { kind: "suppressed", source: "loopback", text: "Nice weather?", normalizedText: "nice weather", reason: "rhetorical" });
    expect(h.state().suppressedQuestions).toEqual([expect.objectContaining({ text: "Nice weather?", reason: "rhetorical" })]);
    await h.emit("question-trigger-event", { kind: "suppressed", source: "loopback", text: "What did you do at Acme?", normalizedText: "what did you do at acme", reason: "directed_at_user" });
    expect(h.state().liveAnswers.map((c) => c.question)).toEqual(["What did you do at Acme?"]);
    const firstQ = h.state().liveAnswers[0].questionId;
    await h.emit("question-trigger-event", { kind: "suppressed", source: "loopback", text: "What did you do at Acme again?", normalizedText: "x", reason: "duplicate", duplicateOf: firstQ });
    expect(h.state().liveAnswers[1]).toMatchObject({ askedEarlier: true, text: "An answer.", done: true });
    expect(h.streams).toHaveLength(1);
  });

  it("a mic question the answer mode holds back is skipped with reason answer_mode", async () => {
    localStorage.setItem("brisvander.micQuestions.ws1", "off");
    const h = await runningSession();
    await h.emit("question-trigger-event", { ...trigger("Can I ask?"), source: "mic" });
    expect(h.state().suppressedQuestions).toEqual([expect.objectContaining({ reason: "answer_mode", source: "mic" })]);
    expect(h.state().detectedQuestions).toEqual([]);
  });

  it("an uncertain loopback text goes to the question check with the last 30 s of context; a yes asks it", async () => {
    const h = await runningSession({}, { routes: { "/live/settings": { questionCheckContext: true }, "/question-check": { answer: "yes" } } });
    await h.emit("question-cascade-event", { source: "loopback", text: "We use Kafka for events.", verdict: "other" });
    await vi.advanceTimersByTimeAsync(10000);
    await h.emit("question-cascade-event", { source: "loopback", text: "why that one", verdict: "uncertain" });
    expect(h.posted("/question-check")).toEqual([{ text: "why that one", context: "We use Kafka for events." }]);
    expect(h.state().liveAnswers[0].question).toBe("We use Kafka for events. why that one");
    await h.emit("question-cascade-event", { source: "mic", text: "um", verdict: "uncertain" });
    expect(h.posted("/question-check")).toHaveLength(1);
  });

  it("a line asked by hand waits until its final text is 8 s old, then asks once", async () => {
    const h = await runningSession();
    await h.emit("transcript-event", { kind: "final", source: "loopback", text: "How do you scale reads" });
    const id = h.state().transcriptLines[0].id;
    h.live.askLine(id);
    h.live.askLine(id);
    await vi.advanceTimersByTimeAsync(7800);
    expect(h.state().liveAnswers).toEqual([]);
    await vi.advanceTimersByTimeAsync(400);
    expect(h.state().liveAnswers.map((c) => c.question)).toEqual(["How do you scale reads"]);
  });

  it("bad events are ignored without breaking the page", async () => {
    const h = await runningSession();
    for (const [event, payload] of [
      ["transcript-event", null],
      ["transcript-event", { kind: "final", source: "loopback", text: 5 }],
      ["transcript-event", { kind: "final", source: "speaker", text: "x" }],
      ["question-trigger-event", { kind: "triggered", text: ["no"] }],
      ["live-answer-context-event", { instantCard: "x", evidence: "y" }],
      ["question-cascade-event", 7],
      ["live-inactivity", "warning"],
      ["memory-elasticity-event", { level: "high" }],
      ["transcript-cloud-token-request-event", undefined],
    ])
      await h.emit(event, payload);
    expect(h.state()).toMatchObject({ active: true, transcriptLines: [], liveAnswers: [], detectedQuestions: [] });
    await h.emit("transcript-event", { kind: "final", source: "loopback", text: "still here" });
    expect(h.state().transcriptLines).toHaveLength(1);
  });
});

describe("private sessions", () => {
  it("the instant answer completes the card; without one the card offers Cloud AI with synced passages only", async () => {
    const h = await runningSession({ answerSource: "private" }, { routes: { "/live/settings": { cloudAnswers: true } } });
    await h.emit("live-answer-context-event", context("What is a lock?", { answerPath: "kept_local_only" }));
    expect(h.state().liveAnswers[0]).toMatchObject({ text: "From your notes: A thread is a unit of execution.", done: true, cloudOffer: null });
    await h.emit("live-answer-context-event", context("What is a queue?", {
      instantCard: null,
      evidence: [{ text: "synced", origin: "synced_bundle" }, { text: "kept", origin: "local_folder" }],
    }));
    expect(h.state().liveAnswers[1].cloudOffer).toEqual({ offered: true, passages: [{ text: "synced", origin: "synced_bundle" }], withheld: 1, needsExplanation: true });
    expect(h.streams).toHaveLength(0);
    await h.live.askCloud(h.state().liveAnswers[1].id);
    expect(h.streams[0].evidence).toEqual([{ text: "synced", origin: "synced_bundle" }]);
  });

  // A passage the back end says is only the closest one is no answer, on
  // every road: shown apart with its file, told to the phone and the compact
  // window as such, never rated, and kept as a question without an answer.
  const OFF_TOPIC = "Who won the football match yesterday?";
  const REFUND = "Refunds go back to the card that paid, and take five to ten business days to arrive.";
  const closestFound = { chunkId: "k-refund", text: REFUND, passage: REFUND, relativePath: "refund.pdf", page: 2, contextHeader: "" };
  const heardClosest = (flags) => (h) =>
    h.emit("live-answer-context-event", context(OFF_TOPIC, { answerPath: "instant_only", instantCard: closestFound, evidence: [], ...flags }));
  // Not confident, in a private session, of a passage its ranking matched
  // well: the back end's verdict holds over the bands.
  const NOT_CONFIDENT_STRONG = { closestOnlyInPrivate: true, matchBands: [{ chunkId: "k-refund", band: "strong" }] };
  const typedClosest = (flags) => ({ script: { local_best_passage: { ...closestFound, closestOnly: false, closestOnlyInPrivate: false, relevant: true, ...flags } } });
  it.each([
    ["a heard question whose context says closestOnly", {}, heardClosest({ closestOnly: true, closestOnlyInPrivate: true })],
    ["a heard question whose context says only closestOnlyInPrivate", {}, heardClosest({ closestOnly: false, closestOnlyInPrivate: true })],
    ["a heard question not confident of a passage it ranked weak", {}, heardClosest({ closestOnly: false, closestOnlyInPrivate: true, matchBands: [{ chunkId: "k-refund", band: "weak" }, { chunkId: "k2", band: "strong" }] })],
    ["a heard question not confident of a passage it ranked strong", {}, heardClosest({ closestOnly: false, ...NOT_CONFIDENT_STRONG })],
    ["a typed question not confident of a passage it ranked strong", typedClosest(NOT_CONFIDENT_STRONG), (h) => h.live.typed(OFF_TOPIC)],
    ["a typed question not confident of a passage it ranked good", typedClosest({ ...NOT_CONFIDENT_STRONG, matchBands: [{ chunkId: "k-refund", band: "good" }] }), (h) => h.live.typed(OFF_TOPIC)],
    ["a typed question whose best passage says closestOnly", typedClosest({ closestOnly: true }), (h) => h.live.typed(OFF_TOPIC)],
    ["a typed question whose best passage is not relevant", typedClosest({ relevant: false }), (h) => h.live.typed(OFF_TOPIC)],
  ])("%s shows the closest passage apart and counts as no answer", async (_, options, ask) => {
    const h = await runningSession({ answerSource: "private" }, options);
    await ask(h);
    await vi.waitFor(() => expect(h.state().liveAnswers[0]).toMatchObject({ done: true, text: "", instantText: null, closest: REFUND, error: null, cloudOffer: null }));
    const { el } = await mount(createElement(AnswerCard, { card: h.state().liveAnswers[0], live: h.live }));
    expect(el.querySelector(".answer-card-text")).toBeNull();
    expect(el.querySelector("article").hasAttribute("data-closest")).toBe(true);
    expect(el.querySelector(".answer-card-closest").textContent).toBe(`Closest in your material: ${REFUND}`);
    expect(el.querySelector(".answer-card-source").textContent).toBe("From refund.pdf, page 2");
    expect([...el.querySelectorAll("button")].map((b) => b.textContent)).toEqual([]);
    const completed = h.relay.published.filter((p) => p[0] === "answer.completed").map((p) => p[1].text);
    expect(completed).toEqual([`Closest in your material: ${REFUND}`]);
    const [{ update }] = h.bridge.called("live_compact_window_update").slice(-1);
    expect(update.answers[0]).toMatchObject({ text: "", closest: REFUND });
    // Heard again: the repeat shows what the first card showed.
    await h.emit("question-trigger-event", { kind: "suppressed", source: "loopback", text: OFF_TOPIC, normalizedText: "again", reason: "duplicate", duplicateOf: h.state().liveAnswers[0].questionId });
    expect(h.state().liveAnswers[1]).toMatchObject({ askedEarlier: true, text: "", closest: REFUND, instantPassage: { relativePath: "refund.pdf" } });
    await h.live.end();
    expect(h.state().summary).toMatchObject({ questions: 1, answered: 0, unanswered: 1 });
    const [{ session }] = h.bridge.called("private_session_save");
    expect(session).toMatchObject({ questions: 1, answered: 0, skipped: 1, items: [{ kind: "skipped", question: OFF_TOPIC, answer: null }] });
  });

  it.each([
    ["heard", heardClosest({ closestOnly: true })],
    ["typed", (h) => h.live.typed(OFF_TOPIC)],
  ])("a %s closest passage on an account with Cloud AI offers Cloud AI beside it", async (_, ask) => {
    const h = await runningSession({ answerSource: "private" }, { ...typedClosest({ closestOnly: true }), routes: { "/live/settings": { cloudAnswers: true } } });
    await ask(h);
    await vi.waitFor(() => expect(h.state().liveAnswers[0]).toMatchObject({ done: true, text: "", closest: REFUND, cloudOffer: { offered: true, needsExplanation: true } }));
    const { el } = await mount(createElement(AnswerCard, { card: h.state().liveAnswers[0], live: h.live }));
    expect(el.querySelector(".answer-card-closest")).not.toBeNull();
    expect([...el.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Ask Cloud AI"]);
  });

  // The closest passage was no answer: a Cloud AI answer asked instead is
  // not said to come from its file, on the card or in the kept record.
  it("a Cloud AI answer to a card holding only the closest passage does not name that passage's file", async () => {
    const h = await runningSession({ answerSource: "private" }, {
      ...typedClosest({ closestOnly: true }),
      routes: { "/live/settings": { cloudAnswers: true } },
      stream: () => ({ type: "final", text: "Nothing you keep says who won the match.", mode: "grounded", references: [], followUps: [] }),
    });
    await h.live.typed(OFF_TOPIC);
    await h.live.askCloud(h.state().liveAnswers[0].id);
    const card = h.state().liveAnswers[0];
    expect(card).toMatchObject({ done: true, text: "Nothing you keep says who won the match." });
    const { el } = await mount(createElement(AnswerCard, { card, live: h.live }));
    expect(el.querySelector(".answer-card-closest")).toBeNull();
    expect(el.querySelector(".answer-card-source")).toBeNull();
    await h.live.end();
    const [{ session }] = h.bridge.called("private_session_save");
    expect(session.items).toEqual([{ kind: "answered", question: OFF_TOPIC, answer: "Nothing you keep says who won the match." }]);
  });

  // A Cloud AI answer cut short is no answer: the question heard again does
  // not show its first words as the earlier answer, nor is it kept as answered.
  it("a question heard again after its Cloud AI answer was cut short is no answer", async () => {
    const h = await runningSession({ answerSource: "private" }, {
      ...typedClosest({ closestOnly: true }),
      routes: { "/live/settings": { cloudAnswers: true } },
      stream: (_, opts) =>
        new Promise((resolve) => {
          opts.onEvent({ type: "delta", text: "The match was" });
          opts.signal.addEventListener("abort", () => resolve({ type: "aborted" }));
        }),
    });
    await h.live.typed(OFF_TOPIC);
    const first = h.state().liveAnswers[0];
    h.live.askCloud(first.id);
    await vi.waitFor(() => expect(h.state().liveAnswers[0]).toMatchObject({ streaming: true, text: "The match was" }));
    await h.relay.sealed("viewer.question_sealed", { id: "phone-record-0012", questionText: "Who won the tennis match?", replacesQuestionId: first.questionId });
    await vi.waitFor(() => expect(h.state().liveAnswers[0]).toMatchObject({ stopped: true, done: true }));
    await h.emit("question-trigger-event", { kind: "suppressed", source: "loopback", text: OFF_TOPIC, normalizedText: "again", reason: "duplicate", duplicateOf: first.questionId });
    expect(h.state().liveAnswers.filter((c) => c.askedEarlier && c.text)).toEqual([]);
    await h.live.end();
    const [{ session }] = h.bridge.called("private_session_save");
    expect(session.items.find((i) => i.question === OFF_TOPIC)).toMatchObject({ kind: "skipped", answer: null });
  });

  it.each([
    ["judged an answer", {}],
    ["is confident of, though its ranking matched it weakly", { matchBands: [{ chunkId: "k-refund", band: "weak" }] }],
  ])("a passage the back end %s stays an answer", async (_, flags) => {
    const h = await runningSession({ answerSource: "private" }, typedClosest(flags));
    await h.live.typed("When do refunds arrive?");
    await h.emit("live-answer-context-event", context("How are refunds paid?", { answerPath: "instant_only", instantCard: closestFound, closestOnly: false, closestOnlyInPrivate: false, ...flags }));
    expect(h.state().liveAnswers.map((c) => [c.text, c.closest])).toEqual([
      [REFUND, null],
      [REFUND, null],
    ]);
    await h.live.end();
    expect(h.state().summary).toMatchObject({ questions: 2, answered: 2, unanswered: 0 });
  });

  // A question asked by hand is searched in the context of the one before it,
  // as a spoken one is: the back end takes it as the earlier question of a follow-up.
  const COBRA = "What is the cobra project budget?";
  it.each([
    ["a follow-up of the card", (h) => h.live.followUp(h.state().liveAnswers[0].id, "And who owns it?")],
    ["a typed question", (h) => h.live.typed("And who owns it?")],
    ["a question from the phone", (h) => h.relay.sealed("viewer.question_sealed", { id: "phone-record-0009", questionText: "And who owns it?" })],
  ])("%s passes the question before it to the best passage", async (_, ask) => {
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: { text: "The cobra project budget is 9100 euros." } } });
    await h.live.typed(COBRA);
    await ask(h);
    await vi.waitFor(() => expect(h.bridge.called("local_best_passage")).toHaveLength(2));
    expect(h.bridge.called("local_best_passage")).toEqual([{ query: COBRA }, { query: "And who owns it?", recentQuestion: COBRA }]);
  });

  // A question corrected on the phone is not what the correction follows:
  // each correction, even of a correction, follows the question before the one it mends.
  it("a correction from the phone follows the question before the one it replaces", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: { text: "A budget." } } });
    await h.live.typed(COBRA);
    await h.live.typed("And who phones it?");
    const misheard = h.state().liveAnswers[1].questionId;
    await h.relay.sealed("viewer.question_sealed", { id: "phone-record-0010", questionText: "And who owns it?", replacesQuestionId: misheard });
    await vi.waitFor(() => expect(h.bridge.called("local_best_passage")).toHaveLength(3));
    const corrected = h.state().liveAnswers[2].questionId;
    await h.relay.sealed("viewer.question_sealed", { id: "phone-record-0011", questionText: "And who runs it?", replacesQuestionId: corrected });
    await vi.waitFor(() => expect(h.bridge.called("local_best_passage")).toHaveLength(4));
    expect(h.bridge.called("local_best_passage").slice(2)).toEqual([
      { query: "And who owns it?", recentQuestion: COBRA },
      { query: "And who runs it?", recentQuestion: COBRA },
    ]);
  });

  it("a follow-up follows its own card, not the newest question", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: { text: "A budget." } } });
    await h.live.typed(COBRA);
    await h.live.typed("What is the heron project budget?");
    await h.live.followUp(h.state().liveAnswers[0].id, "And who owns it?");
    expect(h.bridge.called("local_best_passage").at(-1)).toEqual({ query: "And who owns it?", recentQuestion: COBRA });
  });

  it("an account without Cloud AI answers offers no Cloud AI on the card", async () => {
    const h = await runningSession({ answerSource: "private" });
    await h.emit("live-answer-context-event", context("What is a queue?", { instantCard: null, evidence: [{ text: "synced", origin: "synced_bundle" }] }));
    expect(h.state().liveAnswers[0]).toMatchObject({ done: true, cloudOffer: null });
  });

  // A question nothing on this computer answers gets one card however it
  // came (heard, as the test audio's question is, or typed): it says so, and
  // offers no rating of an answer that never came.
  it.each([
    ["heard", (h) => h.emit("live-answer-context-event", context("What is a queue?", { instantCard: null, evidence: [] }))],
    ["typed", (h) => h.live.typed("What is a queue?")],
  ])("a %s question nothing here answers says so and asks for no rating", async (_, ask) => {
    const h = await runningSession({ answerSource: "private" });
    await ask(h);
    await vi.waitFor(() => expect(h.state().liveAnswers[0]).toMatchObject({ done: true, text: "", error: "Nothing on this computer answers this yet.", cloudOffer: null }));
    const { el } = await mount(createElement(AnswerCard, { card: h.state().liveAnswers[0], live: h.live }));
    expect(el.textContent).toContain("Nothing on this computer answers this yet.");
    expect([...el.querySelectorAll("button")].map((b) => b.textContent)).toEqual([]);
  });
});
