// The gate the phone's requests pass on the desktop: a private session takes
// what has a sealed form only sealed, every request is taken once, both
// forms are checked alike, and each kind is bounded per minute, with the
// phone told of what was refused; a session that is ending takes nothing but an objection.
import { describe, expect, it, vi } from "vitest";
import { flush, liveFlowTests, RELAY_SESSION, runningSession } from "./liveHarness.js";
import { until } from "../realtime/fakeSocket.js";
import { PER_MINUTE, WINDOW_MS } from "./phoneRequests.js";
import { CONSENT_MS, RENEW_BEFORE_MS } from "./running.js";
import { QUESTION_LABEL, sealRecord } from "../realtime/sealing.js";

liveFlowTests();

const ID = (n) => `phone-record-${String(n).padStart(4, "0")}`;
const refusals = (h) => h.relay.published.filter((p) => p[0] === "request.refused").map((p) => p[1]);
const asked = (h) => h.state().liveAnswers.map((c) => c.question);
const notesPut = (h) => h.bridge.called("note_put");
const marks = (h) => h.bridge.called("transcript_bridge_mark_activity");

// A clock the test moves.
function clock(start = 1_700_000_000_000) {
  let t = start;
  return { now: () => t, pass: (ms) => (t += ms) };
}

describe("a private session", () => {
  it.each([
    ["viewer.question_asked", { id: ID(1), questionText: "Plain question?" }],
    ["question.corrected", { id: ID(2), questionText: "Plain correction?", replacesQuestionId: "q-1" }],
    ["memory.note_requested", { id: ID(3), text: "A plain note", tags: [] }],
    ["memory.tags_requested", { id: ID(4), tags: ["plain"] }],
    ["answer.action_requested", { answerId: "card-1", action: "follow_up", question: "Plain follow-up?" }],
    ["screenshot.question_picked", { questionText: "Plain pick?" }],
    ["session.consent_renewed", {}],
    ["session.keep_going_requested", {}],
    ["session.end_requested", {}],
    ["session.objection_requested", {}],
  ])("takes no %s sent in clear, whoever sent it", async (type, payload) => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: { text: "From here." }, note_put: true } });
    const startedAt = Date.now();
    await h.relay.sealed("viewer.question_sealed", { id: ID(9), questionText: "Sealed question?" });
    await flush();
    // An hour in, so a consent restarted by the request would run out an hour late.
    await vi.advanceTimersByTimeAsync(3600e3);
    await h.relay.requests({ type, payload, seq: 7 });
    await flush(100);
    expect(asked(h)).toEqual(["Sealed question?"]);
    expect(h.state().memoryTags).toEqual([]);
    expect(notesPut(h)).toEqual([]);
    expect(refusals(h)).toEqual([]);
    // Nothing extended or ended the session: one consent, no activity marked, still running.
    expect(h.posted("/consents")).toHaveLength(1);
    expect(marks(h)).toEqual([]);
    expect(h.state()).toMatchObject({ active: true, busy: false, summary: null });
    // The consent still runs out 4 hours after the start: renewal is asked for 10 minutes before.
    await vi.advanceTimersByTimeAsync(startedAt + CONSENT_MS - RENEW_BEFORE_MS - Date.now());
    expect(h.state().reconsentDue).toBe(startedAt + CONSENT_MS);
  });

  it.each([
    ["session.consent_renewed", (h) => h.posted("/consents").length === 2],
    ["session.keep_going_requested", (h) => marks(h).length === 1],
    ["session.end_requested", (h) => h.state().summary !== null && h.state().summary.reason === "phone"],
    ["session.objection_requested", (h) => h.state().summary !== null && h.state().summary.reason === "objection"],
  ])("takes %s sealed, once under its id", async (type, acted) => {
    const h = await runningSession({ answerSource: "private" });
    for (let i = 0; i < 2; i++) await h.relay.sealed("session.control_sealed", { id: ID(1), type });
    await until(() => acted(h));
    await flush(100);
    expect(h.posted("/consents")).toHaveLength(type === "session.consent_renewed" ? 2 : 1);
    expect(marks(h)).toHaveLength(type === "session.keep_going_requested" ? 1 : 0);
    expect(refusals(h)).toEqual([]);
  });

  it("takes the sealed forms, and drops a seal that does not open under its key or its relay session", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: { text: "From here." }, note_put: true } });
    await h.relay.sealed("viewer.question_sealed", { id: ID(1), questionText: "Other relay session?" }, "rs-2");
    await h.relay.requests({ type: "viewer.question_sealed", payload: { v: 1, iv: "AAAAAAAAAAAAAAAA", ciphertext: "AAAA" } });
    await h.relay.sealed("memory.tags_sealed", { id: ID(2), tags: ["ops"] });
    await h.relay.sealed("memory.note_sealed", { id: ID(3), text: "Sealed note", tags: [] });
    await until(() => notesPut(h).length === 1);
    expect(h.state().memoryTags).toEqual(["ops"]);
    expect(asked(h)).toEqual([]);
    expect(refusals(h)).toEqual([]);
  });
});

describe("each request once", () => {
  it("a sealed note or question delivered again, under any number, is taken once; a note is kept under its record's id", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: { text: "From here." }, note_put: true } });
    const note = { id: ID(1), text: "Ask Dana about the freeze", tags: [] };
    for (let i = 0; i < 3; i++) await h.relay.sealed("memory.note_sealed", note);
    for (let i = 0; i < 2; i++) await h.relay.sealed("viewer.question_sealed", { id: ID(2), questionText: "When do deploys run?" });
    await until(() => h.state().notice !== null);
    await flush();
    expect(notesPut(h)).toHaveLength(1);
    expect(asked(h)).toEqual(["When do deploys run?"]);
  });

  it("a plain record by its id, and any request handed over again under the same relay number", async () => {
    const h = await runningSession({}, { script: { note_put: true, list_displays: [{ id: 1, name: "Only" }] }, routes: { "/screenshots/drafts": { draftId: "d-1" } } });
    await h.relay.requests({ type: "memory.tags_requested", payload: { id: ID(1), tags: ["ops"] } });
    await h.relay.requests({ type: "memory.tags_requested", payload: { id: ID(1), tags: ["ops", "again"] } });
    for (let i = 0; i < 2; i++) await h.relay.requests({ type: "screenshot.capture_requested", payload: {}, seq: 11 });
    await h.relay.requests({ type: "screenshot.capture_requested", payload: {}, seq: 11, sessionId: "rs-2" });
    await flush();
    expect(h.state().memoryTags).toEqual(["ops"]);
    // The same number in another relay session is another message.
    expect(h.bridge.called("capture_screenshot")).toHaveLength(2);
  });
});

describe("both forms checked alike", () => {
  const long = "x".repeat(501);
  it.each([
    ["viewer.question_asked", "of 501 characters", { id: ID(1), questionText: long }],
    ["viewer.question_asked", "without an id", { questionText: "No id?" }],
    ["question.corrected", "that names nothing it replaces", { id: ID(1), questionText: "Names nothing it replaces" }],
    ["memory.note_requested", "of 4,001 characters", { id: ID(1), text: "x".repeat(4001), tags: [] }],
    // Each counts two code units, as a note's limit counts them everywhere.
    ["memory.note_requested", "of 2,101 characters beyond the Basic Multilingual Plane", { id: ID(1), text: "\u{1F600}".repeat(2101), tags: [] }],
    ["memory.tags_requested", "with a tag that is no tag", { id: ID(1), tags: ["Not A Tag"] }],
    ["answer.action_requested", "a follow-up of 501 characters", { answerId: "card-1", action: "follow_up", question: long }],
    ["screenshot.question_picked", "of 501 characters", { questionText: long }],
    ["screenshot.send_requested", "with a prompt of 501 characters", { draftId: "d-1", prompt: long }],
    ["screenshot.send_requested", "of a draft id that is no id", { draftId: "../../d", prompt: "" }],
    ["screenshot.send_requested", "with a region that is no region", { draftId: "d-1", region: { x: 1, y: 2, width: 3, height: "4" } }],
    ["session.display_language", "of 4,003 characters", { language: `de-${"x".repeat(4000)}` }],
    ["session.answer_style", "that is no style", { style: "loud" }],
  ])("%s %s is refused as invalid and not acted on", async (type, _, payload) => {
    const h = await runningSession({}, { routes: { "/live/settings": { cloudAnswers: true } }, script: { note_put: true } });
    await h.relay.requests({ type, payload });
    await flush();
    expect(refusals(h)).toEqual([{ type, reason: "invalid" }]);
    expect(asked(h)).toEqual([]);
    expect(notesPut(h)).toEqual([]);
    expect(h.posted("/screenshots/drafts/questions")).toEqual([]);
    expect(h.state().answerStyle).toBe("by_question");
  });

  it("a sealed question over 500 characters is refused as a plain one is", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: { text: "From here." } } });
    const key = h.relay.opened[0].sealKey;
    const payload = await sealRecord(key, QUESTION_LABEL, RELAY_SESSION, { id: ID(1), questionText: "y".repeat(501) });
    await h.relay.requests({ type: "viewer.question_sealed", payload });
    await flush();
    expect(refusals(h)).toEqual([{ type: "viewer.question_sealed", reason: "invalid" }]);
    expect(asked(h)).toEqual([]);
  });

  it.each(["local_first_cloud", "private"])("a note as long as a note holds is kept whole to its last character (%s)", async (answerSource) => {
    const text = `${"\u{1F600}".repeat(1999)}\u{10348}`;
    const h = await runningSession({ answerSource }, { script: { local_best_passage: { text: "From here." }, note_put: true } });
    if (answerSource === "private") await h.relay.sealed("memory.note_sealed", { id: ID(1), text, tags: [] });
    else await h.relay.requests({ type: "memory.note_requested", payload: { id: ID(1), text, tags: [] } });
    await until(() => notesPut(h).length === 1);
    expect(JSON.parse(notesPut(h)[0].note).text).toBe(text);
    expect(refusals(h)).toEqual([]);
  });

  it("a kind not in the table is not taken", async () => {
    const h = await runningSession();
    for (const type of ["session.start", "connection.error", "toString", "__proto__", "session.viewers"]) await h.relay.requests({ type, payload: {} });
    await flush();
    expect(h.state().active).toBe(true);
    expect(refusals(h)).toEqual([]);
  });
});

describe("bounded per minute", () => {
  it.each([
    ["viewer.question_asked", (n) => ({ id: ID(n), questionText: `Question ${n}?` }), (h) => asked(h).length, PER_MINUTE.question],
    ["memory.note_requested", (n) => ({ id: ID(n), text: `Note ${n}`, tags: [] }), (h) => notesPut(h).length, PER_MINUTE.note],
    ["screenshot.capture_requested", () => ({}), (h) => h.bridge.called("capture_screenshot").length, PER_MINUTE.screenshot],
  ])("%s: past the bound each is refused, the phone hears it once, and a minute later it is taken again", async (type, payload, done, limit) => {
    const t = clock();
    const h = await runningSession({}, {
      deps: { now: t.now },
      script: { note_put: true, list_displays: [{ id: 1, name: "Only" }] },
      routes: { "/screenshots/drafts": { draftId: "d-1" } },
    });
    for (let n = 0; n < limit + 3; n++) await h.relay.requests({ type, payload: payload(n) });
    await until(() => done(h) === limit);
    await flush();
    expect(done(h)).toBe(limit);
    expect(refusals(h)).toEqual([{ type, reason: "too_many" }]);
    t.pass(WINDOW_MS);
    await h.relay.requests({ type, payload: payload(limit + 3) });
    await until(() => done(h) === limit + 1);
    expect(refusals(h)).toHaveLength(1);
  });

  it("the forms of one kind share its bound, and other kinds keep theirs", async () => {
    const t = clock();
    const h = await runningSession({}, { deps: { now: t.now }, script: { note_put: true } });
    for (let n = 0; n < PER_MINUTE.question; n++)
      await h.relay.requests(n % 2 ? { type: "viewer.question_asked", payload: { id: ID(n), questionText: `Q ${n}?` } } : { type: "screenshot.question_picked", payload: { questionText: `Q ${n}?` } });
    await h.relay.requests({ type: "question.corrected", payload: { id: ID(99), questionText: "One more?", replacesQuestionId: "q-1" } });
    await h.relay.requests({ type: "memory.tags_requested", payload: { id: ID(100), tags: ["ops"] } });
    await flush();
    expect(asked(h)).toHaveLength(PER_MINUTE.question);
    expect(refusals(h)).toEqual([{ type: "question.corrected", reason: "too_many" }]);
    expect(h.state().memoryTags).toEqual(["ops"]);
  });
});
