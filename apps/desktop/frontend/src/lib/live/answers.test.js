import { createElement } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { AnswerCard } from "../../components/live/AnswerCard.jsx";
import { mount, unmountAll } from "../../testing/render.jsx";
import { flush, liveFlowTests, runningSession } from "./liveHarness.js";
import { streamAnswer } from "./answerStream.js";

liveFlowTests();
afterEach(() => unmountAll());

// A response whose body arrives in the given chunks.
function ndjson(chunks, status = 200) {
  const enc = new TextEncoder();
  const body = new ReadableStream({
    start(c) {
      for (const chunk of chunks) c.enqueue(enc.encode(chunk));
      c.close();
    },
  });
  return new Response(body, { status, headers: { "Content-Type": "application/x-ndjson" } });
}

describe("the answer stream on the wire", () => {
  async function read(response) {
    window.__bvShell = { invoke: async (c) => (c === "account_service_address" ? "http://127.0.0.1:9" : null), listen: async () => () => {}, version: async () => "0.11.1" };
    const fetchImpl = vi.fn(async () => response);
    const events = [];
    const outcome = await streamAnswer({ question: "What is a thread?", evidence: [] }, { onEvent: (e) => events.push(e), fetchImpl });
    delete window.__bvShell;
    return { outcome, events, fetchImpl };
  }

  it("posts the question with the workspace and sign-in, appends deltas split across chunks and ends on final", async () => {
    const { outcome, events, fetchImpl } = await read(
      ndjson(['{"type":"slow"}\n{"type":"del', 'ta","text":"A thread "}\n', '{"type":"delta","text":"runs."}\n{"type":"final","text":"A thread runs.","mode":"grounded","followUps":["a","b","c","d"]}\n']),
    );
    const [url, init] = fetchImpl.mock.calls[0];
    expect(url).toBe("http://127.0.0.1:9/knowledge/local-answer-relay");
    expect(init.headers.Authorization).toBe("Bearer a");
    expect(JSON.parse(init.body)).toEqual({ workspaceId: "ws1", question: "What is a thread?", evidence: [] });
    expect(events).toEqual([{ type: "slow" }, { type: "delta", text: "A thread " }, { type: "delta", text: "runs." }]);
    expect(outcome).toEqual({ type: "final", text: "A thread runs.", mode: "grounded", references: [], followUps: ["a", "b", "c"] });
  });

  it("skips lines that are not JSON objects and kinds it doesn't know", async () => {
    const { outcome, events } = await read(ndjson(["not json\n[1,2]\n{\"type\":\"weather\"}\n{\"text\":\"x\"}\n{\"type\":\"delta\",\"text\":\"ok\"}\n{\"type\":\"final\",\"text\":\"ok\"}"]));
    expect(events).toEqual([{ type: "delta", text: "ok" }]);
    expect(outcome.type).toBe("final");
  });

  it.each([
    ["an error event", ndjson(['{"type":"delta","text":"so"}\n{"type":"error","code":"llm.provider_unreachable","message":"No model."}\n']), { code: "llm.provider_unreachable", message: "No model.", words: true }],
    ["a stream that ends without final", ndjson(['{"type":"delta","text":""}\n']), { code: "interrupted", words: false }],
    ["a refused request", new Response(JSON.stringify({ error: { code: "auth.invalid_token", message: "Sign in again." } }), { status: 401 }), { code: "auth.invalid_token", words: false }],
  ])("%s ends in an error outcome", async (_, response, expected) => {
    const { outcome } = await read(response);
    expect(outcome).toMatchObject({ type: "error", ...expected });
  });
});

const ask = (h, text = "What is a lock?") => h.live.typed(text);
const card = (h) => h.state().liveAnswers[0];
const ERR = (code, words = false) => ({ type: "error", code, message: "", words });
// An account that answers with Cloud AI.
const CLOUD_ANSWERS = { "/live/settings": { cloudAnswers: true } };

describe("answer stream rules", () => {
  it("deltas then final fill the card, with at most three follow-ups asked once", async () => {
    const h = await runningSession({}, {
      stream: async (body, { onEvent }, n) => {
        if (n > 1) return { type: "final", text: "Follow-up answer.", mode: "general", references: [], followUps: [] };
        onEvent({ type: "delta", text: "Locks " });
        onEvent({ type: "delta", text: "guard." });
        return { type: "final", text: "Locks guard state.", mode: "grounded", references: [{ title: "notes" }], followUps: ["Why?", "How?"] };
      },
    });
    await ask(h);
    expect(card(h)).toMatchObject({ text: "Locks guard state.", mode: "grounded", followUps: ["Why?", "How?"], done: true });
    expect(h.relay.published.filter((p) => p[0] === "answer.delta").map((p) => p[1].text)).toEqual(["Locks ", "guard."]);
    await h.live.followUp(card(h).id, "Why?");
    await h.live.followUp(card(h).id, "How?");
    expect(h.state().liveAnswers.map((c) => c.question)).toEqual(["What is a lock?", "Why?"]);
  });

  it("an auth error before any event refreshes the sign-in once and repeats", async () => {
    const h = await runningSession({}, { stream: async (_, __, n) => (n <= 2 ? ERR("auth.invalid_token") : { type: "final", text: "x" }) });
    await ask(h);
    expect(h.names().filter((n) => n === "refresh sign-in")).toHaveLength(1);
    expect(h.streams).toHaveLength(2);
    expect(card(h).error).toBe("Something went wrong.");
  });

  it("an unreachable provider with no words repeats once after 300 ms; with words it ends the card", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const h = await runningSession({}, { stream: async (_, __, n) => (n === 1 ? ERR("llm.provider_unreachable") : n === 2 ? { type: "final", text: "Second try." } : ERR("llm.provider_unreachable", true)) });
    const asked = ask(h);
    await flush();
    await vi.advanceTimersByTimeAsync(299);
    expect(h.streams).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await asked;
    expect(card(h)).toMatchObject({ text: "Second try.", error: null });
    await ask(h, "Another?");
    expect(h.streams).toHaveLength(3);
    expect(h.state().liveAnswers[1].error).toBe("Something went wrong.");
  });

  it("consent.missing turns the folders' cloud reading off, drops their passages and repeats once without them", async () => {
    const hits = [
      { chunk_id: "k1", text: "kept", origin: "local_folder", source_id: "src-1" },
      { chunk_id: "k2", text: "kept too", origin: "local_folder", source_id: "src-1" },
      { chunk_id: "b1", text: "synced", origin: "synced_bundle", source_id: "kb-1" },
    ];
    const h = await runningSession({}, { script: { local_retrieval_search: hits }, stream: async (_, __, n) => (n === 1 ? ERR("consent.missing") : ERR("consent.missing")) });
    await ask(h);
    expect(h.bridge.called("folder_grant_set_cloud_read")).toEqual([{ sourceId: "src-1", consentId: null }]);
    expect(h.streams.map((b) => b.evidence.map((e) => e.chunkId))).toEqual([["k1", "k2", "b1"], ["b1"]]);
    expect(card(h)).toMatchObject({ notice: "Cloud AI could not use your folder on this computer for this answer. Turn it on again in Knowledge.", error: "Something went wrong." });
  });

  it.each([
    ["answer.cancelled is silent", ERR("answer.cancelled"), null, false],
    ["a broken stream", ERR("interrupted"), "The answer stream was interrupted.", false],
    ["no connection", ERR("network_error"), "Could not reach the server.", false],
    ["a deadline leaves the card to ask again", { type: "error", code: "answer.deadline_exceeded", message: "Took too long." }, "Took too long.", true],
  ])("%s", async (_, outcome, error, reaskable) => {
    const h = await runningSession({}, { stream: async () => outcome });
    await ask(h);
    expect(card(h)).toMatchObject({ done: true, error, reaskable });
    expect(h.streams).toHaveLength(1);
  });

  it("a question that needs repair takes the accepted correction of the repair service", async () => {
    const h = await runningSession({}, {
      routes: { "/transcript-repair/resolve": { corrected: "What is Kafka?" } },
      script: { gate_transcript_repair: { kind: "accepted", repaired: "What is Kafka?" } },
    });
    h.bridge.emit("live-answer-context-event", { source: "loopback", normalizedText: "what is cough ka", askedAs: "What is cough ka?", correlationId: "c1", answerPath: "instant_then_refine", needsRepair: true });
    await vi.waitFor(() => expect(h.streams).toHaveLength(1));
    expect(h.bridge.called("gate_transcript_repair")).toEqual([{ original: "What is cough ka?", proposed: "What is Kafka?", notesTerms: [] }]);
    expect(h.streams[0].question).toBe("What is Kafka?");
  });

  it("with the account's repair hints the key terms and titles go with the question, cut to size", async () => {
    const h = await runningSession({}, { routes: { "/live/settings": { repairHints: true } } });
    const terms = Array.from({ length: 45 }, (_, i) => `term${i}`);
    h.bridge.emit("live-answer-context-event", {
      source: "loopback", normalizedText: "q", askedAs: "Q?", correlationId: "c1", answerPath: "instant_then_refine", needsRepair: true,
      candidateKeyterms: terms, retrievedTitles: ["x".repeat(130)],
    });
    await vi.waitFor(() => expect(h.streams).toHaveLength(1));
    expect(h.posted("/transcript-repair/resolve")).toEqual([]);
    expect(h.streams[0].hints.candidateKeyterms).toHaveLength(40);
    expect(h.streams[0].hints.retrievedTitles).toEqual(["x".repeat(120)]);
  });

  it("a card is not reshaped while its answer streams", async () => {
    let release;
    const h = await runningSession({}, { routes: CLOUD_ANSWERS, stream: () => new Promise((r) => (release = r)) });
    ask(h);
    await vi.waitFor(() => expect(h.streams).toHaveLength(1));
    expect(h.live.reshape(card(h).id, { style: "brief" })).toBe(false);
    release({ type: "final", text: "Done." });
    await vi.waitFor(() => expect(card(h).done).toBe(true));
    expect(h.live.reshape(card(h).id, { style: "brief" })).toBe(true);
    await vi.waitFor(() => expect(h.streams).toHaveLength(2));
    expect(h.streams[1].session.answerStyle).toBe("brief");
    release({ type: "final", text: "Shorter." });
    await vi.waitFor(() => expect(card(h).streaming).toBe(false));
    expect(h.live.reshape(card(h).id, { codeLanguage: "rust" })).toBe(true);
    await vi.waitFor(() => expect(h.streams).toHaveLength(3));
    expect(h.streams[2]).toMatchObject({ question: "What is a lock?", codeLanguage: "rust" });
  });
});

describe("reshaping a finished card", () => {
  it.each([
    ["the stream fails", { style: "detailed" }, { type: "error", code: "service.not_available", message: "This needs a Brisvander account online.", words: false }, "Couldn't add more detail: this needs a Brisvander account online."],
    ["the stream breaks off after some words", { style: "brief" }, { type: "error", code: "interrupted", words: true }, "Couldn't make it shorter: the answer stream was interrupted."],
    ["the stream is cancelled", { style: null }, { type: "error", code: "answer.cancelled", words: false }, "Couldn't answer it again: the answer stopped before it finished."],
    ["the server can't be reached", { codeLanguage: "rust" }, { type: "error", code: "network_error", words: false }, "Couldn't show the code in Rust: could not reach the server."],
  ])("keeps its answer and its buttons and says so when %s", async (_, how, failure, said) => {
    const first = { type: "final", text: "A lock guards shared data.", mode: "grounded", references: [], followUps: ["What is a mutex?"] };
    const h = await runningSession({}, { routes: CLOUD_ANSWERS, stream: (body, opts, n) => (n === 2 ? failure : { ...first, text: n === 1 ? first.text : "Locks." }) });
    await ask(h);
    await vi.waitFor(() => expect(card(h).done).toBe(true));
    expect(h.live.reshape(card(h).id, how)).toBe(true);
    await vi.waitFor(() => expect(h.streams).toHaveLength(2));
    await vi.waitFor(() => expect(card(h).streaming).toBe(false));
    expect(card(h)).toMatchObject({ text: first.text, mode: "grounded", followUps: first.followUps, done: true, error: null, reshapeError: said, reshapeable: true });
    const { el } = await mount(createElement(AnswerCard, { card: card(h), live: h.live }));
    expect(el.querySelector(".answer-card-text").textContent).toBe(first.text);
    expect(el.querySelector('[role="alert"]').textContent).toBe(said);
    // The next reshaping that works takes the failure's words away.
    expect(h.live.reshape(card(h).id, { style: "brief" })).toBe(true);
    await vi.waitFor(() => expect(card(h)).toMatchObject({ text: "Locks.", streaming: false, reshapeError: null }));
  });

  it.each([
    ["a private session", { answerSource: "private" }, { script: { local_best_passage: { text: "Locks guard shared data." } }, routes: CLOUD_ANSWERS }],
    ["an account without Cloud AI answers", {}, {}],
  ])("is not offered in %s, and a request for it sends nothing", async (_, settings, options) => {
    const h = await runningSession(settings, options);
    await ask(h);
    await vi.waitFor(() => expect(card(h).done).toBe(true));
    const sent = h.streams.length;
    const before = card(h).text;
    expect(card(h).reshapeable).toBe(false);
    for (const style of [null, "brief", "detailed"]) expect(h.live.reshape(card(h).id, { style })).toBe(false);
    expect(h.live.reshape(card(h).id, { codeLanguage: "rust" })).toBe(false);
    await flush();
    expect(h.streams).toHaveLength(sent);
    expect(card(h).text).toBe(before);
  });
});
