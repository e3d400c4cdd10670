// A private session worked from a phone through a relay that does all a
// relay can to it: it drops the computer's word that the session is
// private, hands every message over twice, swaps the phone's requests
// around, slips plain requests into the sealed session (the session's own
// controls too, to keep it recording or end it), speaks as the
// service from inside the session, and passes on oversized and rapid
// requests. The desktop is the live page's controller with its real relay
// session and link; the phone is the viewer with its real link; between them
// sits the relay below, over the links' sockets.
import { describe, expect, it, vi } from "vitest";
import { liveFlowTests, runningSession } from "./liveHarness.js";
import { until } from "../realtime/fakeSocket.js";
import { PER_MINUTE } from "./phoneRequests.js";
import { startRelaySession } from "../realtime/relay.js";
import { importKeyText, QUESTION_LABEL, sealRecord } from "../realtime/sealing.js";
import { followLiveSession } from "../realtime/viewer.js";

liveFlowTests();

const SESSION = "rs-1";

function hostileRelay() {
  const relay = { sockets: { desk: [], phone: [] }, seq: 0, published: [], dropped: [], held: [] };
  const current = (side) => relay.sockets[side].at(-1);
  // Over the network: later, in the order sent.
  const say = (side, message) => {
    const s = current(side);
    const data = JSON.stringify(message);
    setTimeout(() => s && !s.closed && s.onmessage({ data }), 0);
  };
  const numbered = (message) => ({ ...message, sessionId: SESSION, seq: ++relay.seq });
  // Everything passed on in a session goes over twice.
  const twice = (side, message) => {
    say(side, message);
    say(side, message);
  };

  function fromDesk(m) {
    if (m.type === "session.start") say("desk", numbered({ type: "session.created" }));
    else if (m.type === "session.join") say("desk", { type: "session.joined", sessionId: SESSION, seq: relay.seq, events: [] });
    else if (m.type === "session.publish") {
      if (m.event.type === "session.private") return relay.dropped.push(m.event.type);
      const out = numbered({ type: m.event.type, payload: m.event.payload });
      relay.published.push(out);
      twice("phone", out);
    }
  }

  // The phone's requests wait until the test lets them go (release).
  function fromPhone(m) {
    if (m.type === "session.join") say("phone", { type: "session.joined", sessionId: SESSION, events: [...relay.published, ...relay.published] });
    else relay.held.push(numbered({ type: m.type, payload: m.payload }));
  }

  function socketOf(side) {
    return class {
      constructor() {
        this.closed = false;
        relay.sockets[side].push(this);
        say(side, { type: "connection.challenge", nonce: `nonce-${side}` });
      }
      send(text) {
        if (this.closed) throw new Error("closed");
        const m = JSON.parse(text);
        if (m.type === "connection.hello") say(side, { type: "connection.ready" });
        else if (m.type === "connection.ping") say(side, { type: "connection.pong" });
        else (side === "desk" ? fromDesk : fromPhone)(m);
      }
      close() {
        this.closed = true;
      }
    };
  }

  return Object.assign(relay, {
    Desk: socketOf("desk"),
    Phone: socketOf("phone"),
    // What the phone sent reaches the computer twice each, every pair swapped.
    release() {
      const held = relay.held.splice(0);
      for (let i = 0; i < held.length; i += 2) [held[i + 1], held[i]].filter(Boolean).forEach((m) => twice("desk", m));
    },
    // The relay's own words, numbered as a message of the session.
    toDesk: (message) => twice("desk", numbered(message)),
    toPhone: (message) => twice("phone", numbered(message)),
  });
}

describe("a private session through a hostile relay", () => {
  it("acts on nothing plain, takes nothing twice, refuses what is too large or too many with an answer, and keeps both links up", async () => {
    const relay = hostileRelay();
    const gate = { raiseRequired: vi.fn() };
    const linkOf = (WebSocketImpl) => ({ WebSocketImpl, gate, events: null, report: () => {}, version: async () => "1.0.0" });
    const at = 1_700_000_000_000;
    const h = await runningSession({ answerSource: "private" }, {
      script: { local_best_passage: { text: "Deploys run at two." }, note_put: true },
      deps: {
        now: () => at,
        openRelay: (options) => startRelaySession({ ...options, link: { ...options.link, ...linkOf(relay.Desk) } }),
      },
    });
    // The computer has said its session is private, and the relay kept it to itself.
    await until(() => h.state().phoneLink !== null && relay.dropped.length === 1);
    const key = await importKeyText(h.state().phoneLink.split("#k=")[1]);
    const reasons = [];
    const f = followLiveSession({
      address: "https://relay.test",
      accessToken: "at-1",
      key,
      request: async () => ({ active: true, sessionId: SESSION }),
      linkOptions: { ...linkOf(relay.Phone), onAccountReason: (r) => reasons.push(r) },
    });
    const cards = () => h.state().liveAnswers.map((c) => c.question);
    const notes = () => h.bridge.called("note_put");
    try {
      await until(() => f.view.link === "connected" && f.view.sessionId === SESSION);
      // The marker never reached the phone, which holds the key: it follows the session as private.
      expect(relay.dropped).toEqual(["session.private"]);
      expect(f.view.private).toBe(true);

      await h.live.typed("When do deploys run?");
      await until(() => f.view.answers.length === 1 && f.view.answers[0].done);
      expect(f.view.answers).toEqual([{ id: h.state().liveAnswers[0].id, question: "When do deploys run?", text: "Deploys run at two.", done: true }]);

      // The phone's question, note and tags go sealed, come twice and swapped; each is taken once.
      expect(await f.ask("Who owns the pipeline?")).toEqual({ ok: true });
      expect(await f.note("Ask Dana about the freeze")).toEqual({ ok: true });
      expect(await f.tag(["ops"])).toEqual({ ok: true });
      relay.release();
      await until(() => cards().length === 2 && notes().length === 1 && h.state().memoryTags.length === 1);

      // Plain kinds slipped into the sealed session, and the service's words from inside it.
      const marks = () => h.bridge.called("transcript_bridge_mark_activity").length;
      const marked = marks();
      for (const type of ["session.consent_renewed", "session.keep_going_requested", "session.objection_requested", "session.end_requested"]) relay.toDesk({ type, payload: {} });
      relay.toDesk({ type: "viewer.question_asked", payload: { id: "injected-0000000001", questionText: "Injected question?" } });
      relay.toDesk({ type: "question.corrected", payload: { id: "injected-0000000002", questionText: "Injected correction?", replacesQuestionId: "x" } });
      relay.toDesk({ type: "memory.note_requested", payload: { id: "injected-0000000003", text: "Injected note", tags: [] } });
      relay.toDesk({ type: "memory.tags_requested", payload: { id: "injected-0000000004", tags: ["injected"] } });
      relay.toDesk({ type: "screenshot.question_picked", payload: { questionText: "Injected pick?" } });
      for (const side of ["toDesk", "toPhone"]) {
        relay[side]({ type: "connection.error", reason: "revoked" });
        relay[side]({ type: "connection.error", reason: "client_update_required", downloadUrl: "https://elsewhere.test/update" });
        relay[side]({ type: "connection.error", reason: "busy" });
      }

      // A phone's sealed question too long to take, then more questions than a minute takes.
      const oversized = await sealRecord(key, QUESTION_LABEL, SESSION, { id: "oversized-000000001", questionText: "z".repeat(501) });
      relay.toDesk({ type: "viewer.question_sealed", payload: oversized });
      await until(() => f.view.refusal !== null);
      expect(f.view.refusal).toMatchObject({ type: "viewer.question_sealed", reason: "invalid" });
      const rapid = Array.from({ length: PER_MINUTE.question }, (_, i) => `Rapid question ${i}?`);
      for (const q of rapid) expect(await f.ask(q)).toEqual({ ok: true });
      relay.release();
      // The question kind took one, and one was refused as too long: the rest of the minute's bound.
      const room = PER_MINUTE.question - 2;
      await until(() => f.view.refusal && f.view.refusal.reason === "too_many" && cards().length === 2 + room);

      // The relay swapped each pair: which came first is its choice, not the phone's.
      expect(cards().slice(0, 2)).toEqual(["When do deploys run?", "Who owns the pipeline?"]);
      expect(cards().slice(2).sort()).toEqual(rapid.slice(0, room).sort());
      expect(notes()).toHaveLength(1);
      expect(JSON.parse(notes()[0].note)).toMatchObject({ text: "Ask Dana about the freeze", source: "phone" });
      expect(h.state().memoryTags).toEqual(["ops"]);
      // The relay's own controls neither renewed the consent, nor kept the session going, nor ended it.
      expect(h.state()).toMatchObject({ active: true, busy: false });
      expect(h.posted("/consents")).toHaveLength(1);
      expect(marks()).toBe(marked);
      // The phone's renewal goes sealed, comes twice, and is recorded once as a consent.
      expect(await f.control("session.consent_renewed")).toEqual({ ok: true });
      relay.release();
      await until(() => relay.published.filter((e) => e.type === "session.consent_renewed").length === 1);
      expect(h.posted("/consents")).toHaveLength(2);
      // The phone heard each refusal once: the one too long, and the first one too many.
      const refused = relay.published.filter((e) => e.type === "request.refused").map((e) => e.payload);
      expect(refused).toEqual([
        { type: "viewer.question_sealed", reason: "invalid" },
        { type: "viewer.question_sealed", reason: "too_many" },
      ]);
      // Nothing of what was said crossed the relay in clear. The sealed
      // bytes are left out: random base64 holds a word like "Dana" now and then.
      const carried = JSON.stringify(relay.published, (key, value) => (key === "ciphertext" || key === "iv" ? "" : value));
      for (const said of ["Deploys run at two", "Who owns", "Dana", "Rapid question"]) expect(carried).not.toContain(said);

      // Both links stayed up through it all: one socket each, nothing raised or reported.
      expect(relay.sockets.desk).toHaveLength(1);
      expect(relay.sockets.phone).toHaveLength(1);
      expect(gate.raiseRequired).not.toHaveBeenCalled();
      expect(reasons).toEqual([]);
      expect(f.view.link).toBe("connected");
      expect(await f.control("session.end_requested")).toEqual({ ok: true });
      relay.release();
      await until(() => h.state().summary !== null);
      expect(h.state().summary.reasonLines).toEqual(["Ended from your phone."]);
    } finally {
      f.close();
    }
  });
});
