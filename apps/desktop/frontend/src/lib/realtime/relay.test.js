// @vitest-environment node
import { describe, expect, it } from "vitest";
import { QUEUE_LIMIT, startRelaySession } from "./relay.js";
import { createEventOpener, createSessionKey, sealQuestion } from "./sealing.js";
import { settle, until } from "./fakeSocket.js";

// One user's view of the link, driven by the test as the service.
function fakeLink(initial = "connected") {
  const link = {
    sent: [],
    closed: false,
    state: { state: initial },
    handlers: null,
    open(options) {
      link.handlers = options;
      options.onState(link.state);
      return {
        get state() {
          return link.state;
        },
        send(message) {
          if (link.state.state !== "connected") throw new Error("the live link is not open");
          link.sent.push(message);
        },
        close() {
          link.closed = true;
        },
      };
    },
    setState(state) {
      link.state = { state };
      link.handlers.onState(link.state);
    },
    say(message) {
      link.handlers.onMessage(message);
    },
    ofType(type) {
      return link.sent.filter((m) => m.type === type);
    },
  };
  return link;
}

function start(link, extra = {}) {
  const requests = [];
  const relay = startRelaySession({ link: {}, open: link.open, onRequest: (r) => requests.push(r), ...extra });
  return { relay, requests };
}

describe("a relay session", () => {
  it.each([
    [null, undefined],
    ["en", undefined],
    ["en-GB", undefined],
    ["de", "de"],
  ])("starts with live language %s", (liveLanguage, sent) => {
    const link = fakeLink();
    start(link, { liveLanguage });
    expect(link.sent).toEqual([{ type: "session.start", v: 1, ...(sent ? { liveLanguage: sent } : {}) }]);
  });

  it("starts once the link connects, joins on creation and sends what waited, in order", async () => {
    const link = fakeLink("connecting");
    const { relay } = start(link);
    expect(relay.publish("question.detected", { id: "q1", text: "Why?" }, { correlationId: "c1" })).toBe(true);
    expect(link.sent).toEqual([]);
    link.setState("connected");
    expect(link.sent).toEqual([{ type: "session.start", v: 1 }]);
    relay.publish("answer.started", { id: "a1" }, { correlationId: "c1", causationId: "q1" });
    link.say({ type: "session.created", sessionId: "rs-1" });
    expect(link.sent[1]).toEqual({ type: "session.join", v: 1, sessionId: "rs-1", lastSeq: 0 });
    expect(link.ofType("session.publish")).toEqual([]);
    link.say({ type: "session.joined", sessionId: "rs-1", seq: 2, events: [] });
    await settle();
    expect(link.ofType("session.publish")).toEqual([
      { type: "session.publish", v: 1, sessionId: "rs-1", event: { type: "question.detected", payload: { id: "q1", text: "Why?" } }, correlationId: "c1" },
      { type: "session.publish", v: 1, sessionId: "rs-1", event: { type: "answer.started", payload: { id: "a1" } }, correlationId: "c1", causationId: "q1" },
    ]);
    expect(relay.joined).toBe(true);
  });

  it("keeps at most 500 events waiting for the join", async () => {
    const link = fakeLink();
    const { relay } = start(link);
    for (let i = 0; i < QUEUE_LIMIT; i++) expect(relay.publish("answer.delta", { i })).toBe(true);
    expect(relay.publish("answer.delta", { i: QUEUE_LIMIT })).toBe(false);
    link.say({ type: "session.created", sessionId: "rs-1" });
    link.say({ type: "session.joined", sessionId: "rs-1", events: [] });
    await settle();
    const sent = link.ofType("session.publish");
    expect(sent).toHaveLength(QUEUE_LIMIT);
    expect(sent[QUEUE_LIMIT - 1].event.payload).toEqual({ i: QUEUE_LIMIT - 1 });
    expect(relay.publish("answer.delta", { after: true })).toBe(true);
  });

  it("rejoins after a reconnect with the last sequence number and hands on what its session replays, as it came", async () => {
    const link = fakeLink();
    const { relay, requests } = start(link);
    link.say({ type: "session.created", sessionId: "rs-1" });
    link.say({ type: "session.joined", sessionId: "rs-1", seq: 1, events: [] });
    link.say({ type: "screenshot.capture_requested", sessionId: "rs-1", seq: 3 });
    link.say({ type: "session.keep_going_requested", sessionId: "rs-1", seq: 5 });
    link.say({ type: "session.end_requested", sessionId: "another", seq: 9 });
    link.setState("reconnecting");
    relay.publish("answer.completed", { id: "a1" });
    link.setState("connected");
    expect(link.sent[link.sent.length - 1]).toEqual({ type: "session.join", v: 1, sessionId: "rs-1", lastSeq: 5 });
    link.say({
      type: "session.joined", sessionId: "rs-1", seq: 8,
      events: [
        { type: "screenshot.send_requested", sessionId: "rs-1", seq: 6, payload: { draftId: "d1", prompt: "Explain", region: null } },
        { type: "session.end_requested", sessionId: "rs-1", seq: 7 },
        { type: "not.a.request", sessionId: "rs-1", seq: 8 },
      ],
    });
    // Which of it the page takes is for the page's gate to say.
    expect(requests).toEqual([
      { type: "screenshot.capture_requested", payload: undefined, seq: 3, sessionId: "rs-1" },
      { type: "session.keep_going_requested", payload: undefined, seq: 5, sessionId: "rs-1" },
      { type: "screenshot.send_requested", payload: { draftId: "d1", prompt: "Explain", region: null }, seq: 6, sessionId: "rs-1" },
      { type: "session.end_requested", payload: undefined, seq: 7, sessionId: "rs-1" },
      { type: "not.a.request", payload: undefined, seq: 8, sessionId: "rs-1" },
    ]);
    expect(link.ofType("session.publish").map((m) => m.event.type)).toEqual(["answer.completed"]);
    link.setState("reconnecting");
    link.setState("connected");
    expect(link.sent[link.sent.length - 1].lastSeq).toBe(8);
  });

  it("starts a new relay session when the join fails", () => {
    const link = fakeLink();
    const { relay } = start(link);
    link.say({ type: "session.created", sessionId: "rs-1" });
    link.say({ type: "session.error", sessionId: "rs-1", reason: "not_found" });
    expect(link.sent[link.sent.length - 1]).toEqual({ type: "session.start", v: 1 });
    link.say({ type: "session.created", sessionId: "rs-2" });
    expect(relay.sessionId).toBe("rs-2");
    expect(link.sent[link.sent.length - 1]).toEqual({ type: "session.join", v: 1, sessionId: "rs-2", lastSeq: 0 });
    // Once joined, a relay error no longer replaces the session.
    link.say({ type: "session.joined", sessionId: "rs-2", events: [] });
    link.say({ type: "session.error", sessionId: "rs-2" });
    expect(link.ofType("session.start")).toHaveLength(2);
  });

  it("ignores a creation it did not ask for and ids that are no ids", () => {
    const link = fakeLink();
    const { relay } = start(link);
    link.say({ type: "session.created", sessionId: "bad id with spaces" });
    link.say({ type: "session.created", sessionId: "x".repeat(129) });
    expect(relay.sessionId).toBeNull();
    link.say({ type: "session.created", sessionId: "rs-1" });
    link.say({ type: "session.created", sessionId: "rs-9" });
    expect(relay.sessionId).toBe("rs-1");
  });

  it("ends with session.end and takes nothing more", () => {
    const link = fakeLink();
    const { relay, requests } = start(link);
    link.say({ type: "session.created", sessionId: "rs-1" });
    relay.end();
    expect(link.sent[link.sent.length - 1]).toEqual({ type: "session.end", v: 1, sessionId: "rs-1" });
    expect(link.closed).toBe(true);
    expect(relay.publish("answer.delta", {})).toBe(false);
    link.say({ type: "session.end_requested", sessionId: "rs-1", seq: 1 });
    expect(requests).toEqual([]);
  });

  it("publishes only the events the relay carries", () => {
    const { relay } = start(fakeLink());
    expect(relay.publish("transcript.partial", {})).toBe(false);
    expect(relay.publish("session.speech_busy", {})).toBe(true);
  });
});

describe("a private relay session", () => {
  async function joinedPrivate() {
    const key = await createSessionKey();
    const link = fakeLink();
    const { relay, requests } = start(link, { sealKey: key });
    relay.publish("question.detected", { id: "q1", text: "What is a lock?" });
    relay.publish("session.answer_style", { style: "brief" });
    relay.publish("answer.delta", { id: "a1", text: "x".repeat(17000) });
    relay.publish("answer.completed", { id: "a1" });
    link.say({ type: "session.created", sessionId: "rs-1" });
    link.say({ type: "session.joined", sessionId: "rs-1", events: [] });
    await until(() => relay.queued === 0);
    return { key, link, relay, requests };
  }

  it("announces itself first and seals the six kinds one after another", async () => {
    const { key, link } = await joinedPrivate();
    const events = link.ofType("session.publish").map((m) => m.event);
    expect(events.map((e) => e.type)).toEqual(["session.private", "session.sealed", "session.answer_style", "session.sealed"]);
    expect(events[2].payload).toEqual({ style: "brief" });
    const open = createEventOpener(key, "rs-1");
    expect(await open(events[1])).toEqual({ n: 0, type: "question.detected", payload: { id: "q1", text: "What is a lock?" } });
    // The oversized delta was not sent and used no number.
    expect(await open(events[3])).toEqual({ n: 1, type: "answer.completed", payload: { id: "a1" } });
    expect(JSON.stringify(events)).not.toContain("What is a lock?");
  });

  it("hands on the phone's sealed requests still sealed", async () => {
    const { key, link, requests } = await joinedPrivate();
    const sealed = await sealQuestion(key, "rs-1", { id: "q_0123456789abcdef", questionText: "And a semaphore?" });
    link.say({ type: "viewer.question_sealed", sessionId: "rs-1", seq: 1, payload: sealed });
    link.say({ type: "viewer.question_sealed", sessionId: "rs-2", seq: 2, payload: sealed });
    expect(requests).toEqual([{ type: "viewer.question_sealed", payload: sealed, seq: 1, sessionId: "rs-1" }]);
  });
});
