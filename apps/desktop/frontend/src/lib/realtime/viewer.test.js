// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createSessionKey, openMemoryTags, openQuestion, sealEvent } from "./sealing.js";
import { followLiveSession, LOOK_AGAIN_MS, VIEWER_TEXTS } from "./viewer.js";
import { settle, until } from "./fakeSocket.js";

// The viewer's use of the link, driven by the test as the relay.
function fakeLink() {
  const link = {
    sent: [],
    options: null,
    state: { state: "connecting" },
    open(options) {
      link.options = options;
      options.onState(link.state);
      return {
        send(message) {
          if (link.state.state !== "connected") throw new Error("the live link is not open");
          link.sent.push(message);
        },
        close() {
          link.closed = true;
        },
      };
    },
    up() {
      link.state = { state: "connected", resumeGap: false };
      link.options.onState(link.state);
    },
    say: (message) => link.options.onMessage(message),
    ofType: (type) => link.sent.filter((m) => m.type === type),
  };
  return link;
}

function follow({ active = { active: true, sessionId: "rs-1" }, key = null } = {}) {
  const link = fakeLink();
  const timers = [];
  const asked = [];
  let ids = 0;
  const f = followLiveSession({
    address: "https://relay.test",
    accessToken: "at-1",
    key,
    open: link.open,
    request: async (path) => {
      asked.push(path);
      if (typeof active === "function") return active();
      return active;
    },
    newId: () => `question-id-${String(++ids).padStart(4, "0")}`,
    setTimer: (fn, ms) => timers.push({ fn, ms }),
    clearTimer: () => {},
  });
  return { f, link, timers, asked };
}

const event = (seq, type, payload, sessionId = "rs-1") => ({ type, payload, seq, sessionId });

describe("following the computer's live session", () => {
  it("joins the active session with the access token and follows its events in order; a replay after a rejoin adds nothing", async () => {
    const { f, link, asked } = follow();
    expect(link.options.accessToken).toBe("at-1");
    link.up();
    await settle();
    expect(asked).toEqual(["/realtime/sessions/active"]);
    expect(link.ofType("session.join")).toEqual([{ type: "session.join", v: 1, sessionId: "rs-1", lastSeq: 0 }]);
    const events = [
      event(2, "question.detected", { id: "q1", source: "loopback", text: "When do deploys run?" }),
      event(3, "answer.started", { id: "c1", question: "When do deploys run?" }),
      event(4, "answer.delta", { id: "c1", text: "Every night " }),
      event(5, "answer.delta", { id: "c1", text: "at two." }),
    ];
    link.say({ type: "session.joined", sessionId: "rs-1", seq: 3, events: events.slice(0, 2) });
    events.slice(2).forEach((e) => link.say(e));
    link.say(event(6, "question.detected", { id: "q2", source: "mic", text: "Is that every day?" }, "rs-other"));
    await until(() => f.view.answers.length === 1 && f.view.answers[0].text === "Every night at two.");
    expect(f.view.answers[0].done).toBe(false);
    // A dropped link rejoins from the last event seen; the relay's replay is skipped.
    link.state = { state: "reconnecting", attempt: 1 };
    link.options.onState(link.state);
    link.up();
    expect(link.ofType("session.join").at(-1)).toEqual({ type: "session.join", v: 1, sessionId: "rs-1", lastSeq: 5 });
    link.say({ type: "session.joined", sessionId: "rs-1", events: events.slice(1) });
    link.say(event(7, "answer.completed", { id: "c1", text: "Every night at two." }));
    link.say(event(8, "question.suppressed", { id: "q1", reason: "duplicate" }));
    await until(() => f.view.answers[0].done);
    expect(f.view.questions).toEqual([{ id: "q1", text: "When do deploys run?", source: "loopback", suppressed: "duplicate" }]);
    expect(f.view.answers).toEqual([{ id: "c1", question: "When do deploys run?", text: "Every night at two.", done: true }]);
  });

  it("with no session running says so and looks again; an account without a relay says that plainly", async () => {
    let answer = { active: false };
    const { f, link, timers } = follow({ active: () => answer });
    link.up();
    await settle();
    expect(f.view).toMatchObject({ none: true, sessionId: null, noRelay: false });
    expect(timers.map((t) => t.ms)).toEqual([LOOK_AGAIN_MS]);
    answer = { active: true, sessionId: "rs-9" };
    await timers[0].fn();
    expect(link.ofType("session.join")[0].sessionId).toBe("rs-9");
    expect(f.view.none).toBe(false);

    const offline = follow({ active: () => Promise.reject(Object.assign(new Error("x"), { code: "service.not_available", status: 503 })) });
    offline.link.up();
    await settle();
    expect(offline.f.view.noRelay).toBe(true);
    const noAddress = follow();
    noAddress.link.options.onState({ state: "error", reason: "no_relay_address" });
    expect(noAddress.f.view.noRelay).toBe(true);
  });

  it("a question goes to the computer as the phone's question record; blank and overlong ones are refused", async () => {
    const { f, link } = follow();
    expect(await f.ask("Before joining?")).toEqual({ ok: false, error: VIEWER_TEXTS.notJoined });
    link.up();
    await settle();
    expect(await f.ask("   ")).toEqual({ ok: false, error: VIEWER_TEXTS.blank });
    expect(await f.ask("x".repeat(501))).toEqual({ ok: false, error: VIEWER_TEXTS.tooLong });
    expect(await f.ask("  How long do rollbacks take?  ")).toEqual({ ok: true });
    const [asked] = link.ofType("viewer.question_asked");
    expect(asked).toMatchObject({ type: "viewer.question_asked", v: 1, sessionId: "rs-1", payload: { questionText: "How long do rollbacks take?" } });
    expect(asked.payload.id).toMatch(/^[A-Za-z0-9_-]{16,64}$/);
    expect(await f.tag(["Ops"])).toEqual({ ok: false, error: VIEWER_TEXTS.badTags });
    expect(await f.tag(["ops", "deploys"])).toEqual({ ok: true });
    expect(link.ofType("memory.tags_requested")[0].payload).toMatchObject({ tags: ["ops", "deploys"] });
  });
});

describe("a private session", () => {
  it("opens sealed events with the link's key, drops unsealed and repeated ones, and sends questions and tags sealed", async () => {
    const key = await createSessionKey();
    const { f, link } = follow({ key });
    link.up();
    await settle();
    const sealed = async (seq, n, type, payload) => event(seq, "session.sealed", await sealEvent(key, "rs-1", n, type, payload));
    link.say({ type: "session.joined", sessionId: "rs-1", events: [event(2, "session.private", {})] });
    link.say(await sealed(3, 0, "question.detected", { id: "q1", source: "loopback", text: "Sealed question?" }));
    link.say(event(4, "question.detected", { id: "q2", source: "loopback", text: "Sent in clear" }));
    link.say(await sealed(5, 0, "question.detected", { id: "q3", source: "loopback", text: "Same n again" }));
    link.say(await sealed(6, 1, "answer.completed", { id: "c1", text: "Sealed answer." }));
    await until(() => f.view.answers.length === 1);
    expect(f.view.private).toBe(true);
    expect(f.view.questions.map((q) => q.text)).toEqual(["Sealed question?"]);
    expect(f.view.answers[0]).toMatchObject({ text: "Sealed answer.", done: true });

    expect(await f.ask("Who owns deploys?")).toEqual({ ok: true });
    const [sent] = link.ofType("viewer.question_sealed");
    expect(JSON.stringify(sent)).not.toContain("Who owns deploys?");
    expect(await openQuestion(key, "rs-1", sent.payload)).toEqual({ id: "question-id-0001", questionText: "Who owns deploys?" });
    expect(link.ofType("viewer.question_asked")).toEqual([]);
    expect(await f.tag(["deploys"])).toEqual({ ok: true });
    expect(await openMemoryTags(key, "rs-1", link.ofType("memory.tags_sealed")[0].payload)).toEqual({ id: "question-id-0002", tags: ["deploys"] });
  });

  it("without the key nothing sealed opens and nothing is sent", async () => {
    const key = await createSessionKey();
    const { f, link } = follow();
    link.up();
    await settle();
    link.say(event(2, "session.private", {}));
    link.say(event(3, "session.sealed", await sealEvent(key, "rs-1", 0, "question.detected", { id: "q1", text: "Secret?" })));
    await until(() => f.view.unopened === 1);
    expect(f.view.questions).toEqual([]);
    expect(await f.ask("Anyone there?")).toEqual({ ok: false, error: VIEWER_TEXTS.noKey });
    expect(link.sent.filter((m) => m.type !== "session.join")).toEqual([]);
  });
});
