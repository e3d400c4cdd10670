// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createSessionKey, openMemoryTags, openNote, openQuestion, sealEvent, SESSION_CONTROL_TYPES, unsealSessionControl } from "./sealing.js";
import { applyEvent, followLiveSession, initialView, LOOK_AGAIN_MS, MAX_PHOTO_BYTES, VIEWER_TEXTS } from "./viewer.js";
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

function follow({ active = { active: true, sessionId: "rs-1" }, key = null, upload = null } = {}) {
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
    upload,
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

describe("what the computer publishes beyond questions and answers", () => {
  it.each([
    ["session.answer_style", { style: "brief" }, { answerStyle: "brief" }],
    ["session.answer_style", { style: "loud" }, { answerStyle: null }],
    ["session.answer_chip", { chip: " Notes " }, { answerChip: "Notes" }],
    ["session.display_language", { language: "pt-BR" }, { displayLanguage: "pt-BR" }],
    ["session.display_language", { language: "<b>" }, { displayLanguage: null }],
    ["session.memory_tags", { tags: ["ops", 3, "deploys"] }, { memoryTags: ["ops", "deploys"] }],
    ["session.reconsent_due", { dueAt: 1700000000000 }, { reconsentDueAt: 1700000000000 }],
    ["session.speech_busy", { busy: true }, { speechBusy: true }],
    ["session.viewers", { viewers: [{ name: "Phone" }, { name: "Tablet" }] }, { viewers: 2 }],
    ["session.viewers", { count: 1 }, { viewers: 1 }],
    ["screenshot.preview_ready", { draftId: "d1", width: 1280, height: 720 }, { screenshot: { phase: "preview", draftId: "d1", width: 1280, height: 720 } }],
    ["screenshot.analysed", { questions: ["Q one?", "", "Q two?"] }, { screenshot: { phase: "pick", questions: ["Q one?", "Q two?"] } }],
    ["screenshot.failed", { message: "No question was found." }, { screenshot: { phase: "failed", message: "No question was found." } }],
    ["session.offers", { answerAgain: true, displayLanguage: "yes" }, { offers: { answerAgain: true, displayLanguage: false } }],
    ["request.refused", { type: "viewer.question_sealed", reason: "too_many" }, { refusal: { type: "viewer.question_sealed", reason: "too_many", count: 1 } }],
    ["request.refused", { type: "viewer.question_sealed", reason: "because" }, { refusal: null }],
  ])("%s %j", (type, payload, shown) => {
    expect(applyEvent(initialView(), type, payload)).toMatchObject(shown);
  });

  it("a renewal clears the consent notice; an answer asked again streams anew in its place", () => {
    let v = applyEvent(initialView(), "session.reconsent_due", { dueAt: 5 });
    expect(applyEvent(v, "session.consent_renewed", {}).reconsentDueAt).toBeNull();
    v = applyEvent(initialView(), "answer.started", { id: "c1", question: "Q?" });
    v = applyEvent(v, "answer.completed", { id: "c1", text: "Old." });
    v = applyEvent(v, "answer.started", { id: "c1", question: "Q?" });
    v = applyEvent(v, "answer.delta", { id: "c1", text: "New" });
    expect(v.answers).toEqual([{ id: "c1", question: "Q?", text: "New", done: false }]);
  });
});

describe("the phone's requests", () => {
  async function joined(options) {
    const h = follow(options);
    h.link.up();
    await settle();
    return h;
  }
  const detected = (h) => h.link.say(event(2, "question.detected", { id: "q1", source: "loopback", text: "When do deploys rum?" }));

  it("a correction names the question it replaces; an unknown question can't be corrected", async () => {
    const h = await joined();
    expect(await h.f.correct("q1", "When do deploys run?")).toEqual({ ok: false, error: VIEWER_TEXTS.notJoined });
    detected(h);
    await until(() => h.f.view.questions.length === 1);
    expect(await h.f.correct("q1", "  ")).toEqual({ ok: false, error: VIEWER_TEXTS.blank });
    expect(await h.f.correct("q1", "When do deploys run?")).toEqual({ ok: true });
    expect(h.link.ofType("question.corrected")).toEqual([
      { type: "question.corrected", v: 1, sessionId: "rs-1", payload: { id: "question-id-0001", questionText: "When do deploys run?", replacesQuestionId: "q1" } },
    ]);
  });

  it.each([
    ["session.end_requested", {}, {}],
    ["session.objection_requested", {}, {}],
    ["session.keep_going_requested", {}, {}],
    ["session.consent_renewed", {}, {}],
    ["screenshot.capture_requested", {}, {}],
    ["screenshot.retake_requested", {}, {}],
    ["session.answer_style", { style: "detailed" }, { style: "detailed" }],
    ["session.display_language", { language: "de" }, { language: "de" }],
    ["screenshot.question_picked", { questionText: "Q two?" }, { questionText: "Q two?" }],
    ["answer.action_requested", { answerId: "c1", action: "again" }, { answerId: "c1", action: "again" }],
  ])("the control %s %j goes in clear", async (type, fields, payload) => {
    const h = await joined();
    expect(await h.f.control(type, fields)).toEqual({ ok: true });
    expect(h.link.ofType(type)).toEqual([{ type, v: 1, sessionId: "rs-1", payload }]);
  });

  it.each([
    ["session.answer_style", { style: "loud" }],
    ["session.display_language", { language: "en_GB!" }],
    ["screenshot.question_picked", { questionText: " " }],
    ["answer.action_requested", { answerId: "c1", action: "shout" }],
    // A follow-up carries a question: it goes by followUp, sealed when private.
    ["answer.action_requested", { answerId: "c1", action: "follow_up", question: "Why?" }],
    ["session.start", {}],
  ])("a bad control %s %j is not sent", async (type, fields) => {
    const h = await joined();
    expect(await h.f.control(type, fields)).toEqual({ ok: false, error: VIEWER_TEXTS.requestNotSent });
    expect(h.link.sent.filter((m) => m.type !== "session.join")).toEqual([]);
  });

  it("controls wait for a session and stop once it has ended", async () => {
    const h = follow();
    expect(await h.f.control("session.end_requested")).toEqual({ ok: false, error: VIEWER_TEXTS.notJoined });
    h.link.up();
    await settle();
    h.link.say({ type: "session.ended", sessionId: "rs-1" });
    expect(await h.f.control("session.end_requested")).toEqual({ ok: false, error: VIEWER_TEXTS.notJoined });
  });

  it("a note goes with its tags and is listed here once sent; a blank or overlong one is refused", async () => {
    const h = await joined();
    expect(await h.f.note("  ")).toEqual({ ok: false, error: VIEWER_TEXTS.blankNote });
    expect(await h.f.note("x".repeat(4001))).toEqual({ ok: false, error: VIEWER_TEXTS.badNote });
    expect(await h.f.note(" Ask Dana about the freeze ", ["ops"])).toEqual({ ok: true });
    expect(h.link.ofType("memory.note_requested")[0].payload).toEqual({ id: "question-id-0002", text: "Ask Dana about the freeze", tags: ["ops"] });
    expect(h.f.view.notes).toEqual([{ id: "question-id-0002", text: "Ask Dana about the freeze", tags: ["ops"] }]);
  });

  it("a photo is uploaded as a draft of the relay session, then the computer is asked to read it", async () => {
    const uploads = [];
    const h = await joined({ upload: async (path, body) => (uploads.push([path, body]), { draftId: "d-phone" }) });
    const photo = new File([new Uint8Array([137, 80, 78, 71])], "q.png", { type: "image/png" });
    expect(await h.f.sendPhoto(photo, " the code ")).toEqual({ ok: true });
    expect(uploads).toEqual([["/screenshots/drafts", { image: "iVBORw==", mime: "image/png", relaySessionId: "rs-1", joinOnto: null }]]);
    expect(h.link.ofType("screenshot.send_requested")).toEqual([
      { type: "screenshot.send_requested", v: 1, sessionId: "rs-1", payload: { draftId: "d-phone", prompt: "the code", region: null } },
    ]);
    expect(h.f.view.screenshot).toEqual({ phase: "reading" });
    // The picture's one question, asked on the computer, ends the reading.
    h.link.say(event(2, "question.detected", { id: "q9", source: "screenshot", text: "What does f return?" }));
    await until(() => h.f.view.screenshot === null);
    const text = new File(["hi"], "q.txt", { type: "text/plain" });
    const huge = { type: "image/jpeg", size: MAX_PHOTO_BYTES + 1, arrayBuffer: async () => new ArrayBuffer(0) };
    expect(await h.f.sendPhoto(text)).toEqual({ ok: false, error: VIEWER_TEXTS.notPhoto });
    expect(await h.f.sendPhoto(huge)).toEqual({ ok: false, error: VIEWER_TEXTS.notPhoto });
    const failing = await joined({ upload: async () => Promise.reject(new Error("down")) });
    expect(await failing.f.sendPhoto(photo)).toEqual({ ok: false, error: VIEWER_TEXTS.photoNotSent });
    expect(failing.link.ofType("screenshot.send_requested")).toEqual([]);
  });

  it("in a private session corrections and notes go sealed, and no photo leaves the phone", async () => {
    const key = await createSessionKey();
    const uploads = [];
    const h = await joined({ key, upload: async (path, body) => (uploads.push(body), { draftId: "d" }) });
    h.link.say(event(2, "session.private", {}));
    h.link.say(event(3, "session.sealed", await sealEvent(key, "rs-1", 0, "question.detected", { id: "q1", source: "loopback", text: "Salary rum?" })));
    await until(() => h.f.view.questions.length === 1);
    expect(await h.f.correct("q1", "Salary review?")).toEqual({ ok: true });
    const [sealed] = h.link.ofType("viewer.question_sealed");
    expect(await openQuestion(key, "rs-1", sealed.payload)).toEqual({ id: "question-id-0001", questionText: "Salary review?", replacesQuestionId: "q1" });
    expect(await h.f.note("Bands are set in March", ["pay"])).toEqual({ ok: true });
    const [note] = h.link.ofType("memory.note_sealed");
    expect(JSON.stringify(note)).not.toContain("March");
    expect(await openNote(key, "rs-1", note.payload)).toEqual({ id: "question-id-0002", text: "Bands are set in March", tags: ["pay"] });
    expect(h.link.ofType("question.corrected").concat(h.link.ofType("memory.note_requested"))).toEqual([]);
    expect(await h.f.sendPhoto(new File([new Uint8Array([1])], "q.png", { type: "image/png" }))).toEqual({ ok: false, error: VIEWER_TEXTS.privatePhotos });
    expect(uploads).toEqual([]);
  });

  it("a sealed event under another key is refused and counted, a replay is not", async () => {
    const key = await createSessionKey();
    const other = await createSessionKey();
    const h = await joined({ key });
    h.link.say(event(2, "session.private", {}));
    h.link.say(event(3, "session.sealed", await sealEvent(other, "rs-1", 0, "question.detected", { id: "q1", text: "Wrong key?" })));
    const good = await sealEvent(key, "rs-1", 1, "question.detected", { id: "q2", text: "Right key?" });
    h.link.say(event(4, "session.sealed", good));
    h.link.say(event(5, "session.sealed", good));
    await until(() => h.f.view.questions.length === 1);
    await settle();
    expect(h.f.view.questions.map((q) => q.text)).toEqual(["Right key?"]);
    expect(h.f.view.refused).toBe(1);
  });
});

describe("a private session whose marker never came", () => {
  const answered = async (h, key) => {
    h.link.say(event(3, "session.sealed", await sealEvent(key, "rs-1", 0, "answer.completed", { id: "c1", question: "Salary?", text: "In March." })));
    await until(() => h.f.view.answers.length === 1);
  };

  it("with the link's key the phone seals what it sends, drops what came in clear, and sends no photo", async () => {
    const key = await createSessionKey();
    const uploads = [];
    const { f, link } = follow({ key, upload: async (path, body) => (uploads.push(body), { draftId: "d" }) });
    link.up();
    await settle();
    expect(f.view.private).toBe(true);
    link.say(event(2, "question.detected", { id: "q1", source: "loopback", text: "Sent in clear" }));
    await answered({ f, link }, key);
    expect(f.view.questions).toEqual([]);
    expect(await f.ask("Who owns deploys?")).toEqual({ ok: true });
    expect(await f.note("Bands are set in March")).toEqual({ ok: true });
    expect(await f.tag(["pay"])).toEqual({ ok: true });
    expect(await f.followUp("c1", "And in April?")).toEqual({ ok: true });
    expect(link.sent.map((m) => m.type)).toEqual(["session.join", "viewer.question_sealed", "memory.note_sealed", "memory.tags_sealed", "viewer.question_sealed"]);
    expect(JSON.stringify(link.sent)).not.toMatch(/Who owns|set in March|in April|"pay"/);
    expect(await openQuestion(key, "rs-1", link.sent[4].payload)).toEqual({ id: "question-id-0004", questionText: "And in April?", followUpOf: "c1" });
    // Nothing that says what was said, or that the computer does not take privately, leaves in clear.
    expect(await f.sendPhoto(new File([new Uint8Array([1])], "q.png", { type: "image/png" }))).toEqual({ ok: false, error: VIEWER_TEXTS.privatePhotos });
    expect(f.sendScreenshot("d-1", "the code")).toEqual({ ok: false, error: VIEWER_TEXTS.privatePhotos });
    expect((await f.control("screenshot.question_picked", { questionText: "Salary?" })).ok).toBe(false);
    expect((await f.control("answer.action_requested", { answerId: "c1", action: "again" })).ok).toBe(false);
    expect(uploads).toEqual([]);
    expect(link.sent).toHaveLength(5);
  });

  it("with the link's key the controls that extend or end the session go sealed, each naming its control under an id of its own", async () => {
    const key = await createSessionKey();
    const { f, link } = follow({ key });
    link.up();
    await settle();
    for (const type of SESSION_CONTROL_TYPES) expect(await f.control(type)).toEqual({ ok: true });
    const sent = link.sent.filter((m) => m.type !== "session.join");
    expect(sent.map((m) => m.type)).toEqual(SESSION_CONTROL_TYPES.map(() => "session.control_sealed"));
    const opened = await Promise.all(sent.map((m) => unsealSessionControl(key, "rs-1", m.payload)));
    expect(opened.map((o) => o.record)).toEqual(SESSION_CONTROL_TYPES.map((type, i) => ({ id: `question-id-${String(i + 1).padStart(4, "0")}`, type })));
    // The answer style says nothing the relay may not know: it stays in clear.
    expect(await f.control("session.answer_style", { style: "brief" })).toEqual({ ok: true });
    expect(link.ofType("session.answer_style")).toHaveLength(1);
  });

  it("without a key, a seal that came makes the session private: nothing is sent in clear", async () => {
    const key = await createSessionKey();
    const { f, link } = follow();
    link.up();
    await settle();
    expect(await f.ask("Before any seal?")).toEqual({ ok: true });
    link.say(event(2, "session.sealed", await sealEvent(key, "rs-1", 0, "question.detected", { id: "q1", text: "Secret?" })));
    await until(() => f.view.private);
    expect(await f.ask("Anyone there?")).toEqual({ ok: false, error: VIEWER_TEXTS.noKey });
    expect(await f.sendPhoto(new File([new Uint8Array([1])], "q.png", { type: "image/png" }))).toEqual({ ok: false, error: VIEWER_TEXTS.privatePhotos });
    expect(await f.control("session.consent_renewed")).toEqual({ ok: false, error: VIEWER_TEXTS.noKey });
    expect(link.sent.map((m) => m.type)).toEqual(["session.join", "viewer.question_asked"]);
  });
});

describe("a refusal of the computer's", () => {
  it("stands until the phone asks for something again", async () => {
    const { f, link } = follow();
    link.up();
    await settle();
    link.say(event(2, "request.refused", { type: "viewer.question_asked", reason: "too_many" }));
    await until(() => f.view.refusal !== null);
    expect(f.view.refusal).toEqual({ type: "viewer.question_asked", reason: "too_many", count: 1 });
    link.state = { state: "reconnecting", attempt: 1 };
    link.options.onState(link.state);
    link.up();
    expect(f.view.refusal).not.toBeNull();
    expect(await f.ask("Again?")).toEqual({ ok: true });
    expect(f.view.refusal).toBeNull();
  });
});

describe("a follow-up", () => {
  it("goes to a finished answer as the card's action; an unfinished or unknown one takes none", async () => {
    const { f, link } = follow();
    link.up();
    await settle();
    link.say(event(2, "answer.started", { id: "c1", question: "Q?" }));
    await until(() => f.view.answers.length === 1);
    expect(await f.followUp("c1", "And then?")).toEqual({ ok: false, error: VIEWER_TEXTS.noFollowUp });
    link.say(event(3, "answer.completed", { id: "c1", text: "A." }));
    await until(() => f.view.answers[0].done);
    expect(await f.followUp("c9", "And then?")).toEqual({ ok: false, error: VIEWER_TEXTS.noFollowUp });
    expect(await f.followUp("c1", "x".repeat(501))).toEqual({ ok: false, error: VIEWER_TEXTS.tooLong });
    expect(await f.followUp("c1", " And then? ")).toEqual({ ok: true });
    expect(link.ofType("answer.action_requested")).toEqual([
      { type: "answer.action_requested", v: 1, sessionId: "rs-1", payload: { answerId: "c1", action: "follow_up", question: "And then?" } },
    ]);
  });
});
