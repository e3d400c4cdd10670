import { describe, expect, it, vi } from "vitest";
import { createPrewarm } from "./prewarm.js";
import { chooseSpeaker, pickVoice } from "./readAloud.js";
import { appendSpoken, createRecorder, recordConsent } from "./recording.js";

describe("prewarm", () => {
  it("calls once within 20 s of a question, again after 20 s, and at once for a new question", async () => {
    let t = 0;
    const call = vi.fn(async () => {
      throw new Error("ignored");
    });
    const p = createPrewarm({ call, now: () => t });
    p.show("q1");
    t = 5000;
    p.trigger();
    p.show("q1");
    await Promise.resolve();
    expect(call).toHaveBeenCalledTimes(1);
    t = 20000;
    p.trigger();
    t = 21000;
    p.show("q2");
    await Promise.resolve();
    expect(call).toHaveBeenCalledTimes(3);
  });
});

describe("choosing the voice", () => {
  const voice = (name, lang, extra = {}) => ({ name, lang, localService: true, default: false, ...extra });

  it.each([
    [[voice("a", "de-DE", { default: true }), voice("b", "en-GB"), voice("c", "en-US", { default: true })], "c"],
    [[voice("a", "de-DE", { default: true }), voice("b", "en-GB")], "b"],
    [[voice("a", "de-DE"), voice("b", "fr-FR", { default: true })], "b"],
    [[voice("a", "de-DE"), voice("b", "fr-FR")], "a"],
    [[voice("x", "en-US", { localService: false })], null],
  ])("%#", (voices, name) => expect(pickVoice(voices, "en-US")?.name ?? null).toBe(name));

  const synthWith = (voices) => {
    const listeners = {};
    return {
      list: [],
      getVoices() {
        return this.list;
      },
      addEventListener: (e, f) => (listeners[e] = f),
      removeEventListener: () => {},
      fire(list) {
        this.list = list;
        listeners.voiceschanged();
      },
      speak: vi.fn((u) => u.onend()),
      cancel: vi.fn(),
      initial: voices,
    };
  };
  class Utterance {
    constructor(text) {
      this.text = text;
    }
  }

  it("takes the web voice when the list arrives within the wait", async () => {
    vi.useFakeTimers();
    const synth = synthWith();
    const calls = { voiceAvailable: vi.fn(async () => true) };
    const chosen = chooseSpeaker({ synth, Utterance, lang: "en", desktop: true, calls });
    await vi.advanceTimersByTimeAsync(300);
    synth.fire([voice("a", "en-US")]);
    const s = await chosen;
    vi.useRealTimers();
    expect(s.kind).toBe("web");
    await s.speak("Hello?");
    expect(synth.speak.mock.calls[0][0]).toMatchObject({ text: "Hello?", lang: "en-US" });
    expect(calls.voiceAvailable).not.toHaveBeenCalled();
  });

  it("falls back to the program only when it answers exactly true, else to none", async () => {
    vi.useFakeTimers();
    const run = async (answer) => {
      const calls = { voiceAvailable: vi.fn(answer), voiceSpeak: vi.fn(async () => null), voiceStop: vi.fn(async () => null) };
      const chosen = chooseSpeaker({ synth: synthWith(), Utterance, lang: "en", desktop: true, calls });
      await vi.advanceTimersByTimeAsync(800);
      return { s: await chosen, calls };
    };
    const { s, calls } = await run(async () => true);
    expect(s.kind).toBe("program");
    await s.speak("Why?");
    s.stop();
    expect(calls.voiceSpeak).toHaveBeenCalledWith("Why?");
    expect(calls.voiceStop).toHaveBeenCalled();
    expect((await run(async () => "true")).s.kind).toBe("none");
    expect((await run(async () => Promise.reject(new Error("x")))).s.kind).toBe("none");
    vi.useRealTimers();
    expect((await chooseSpeaker({ synth: undefined, Utterance: undefined, desktop: false })).kind).toBe("none");
  });
});

describe("recording", () => {
  it("records the self-practice consent for the microphone only, and fails without a consent id", async () => {
    const post = vi.fn(async () => ({ consentId: "cns_1" }));
    expect(await recordConsent(post)).toBe("cns_1");
    expect(post.mock.calls[0][0]).toBe("/consents");
    expect(post.mock.calls[0][1]).toMatchObject({ sessionType: "self_practice", captureMic: true, captureLoopback: false, policyVersion: 6 });
    await expect(recordConsent(async () => ({}))).rejects.toThrow("Couldn't record your consent. Try again.");
  });

  it("appends each final after one space", () => {
    expect(appendSpoken("", "first")).toBe("first");
    expect(appendSpoken("typed  ", " said it ")).toBe("typed said it");
    expect(appendSpoken("typed", "")).toBe("typed");
  });

  function parts({ bridgeStart = async () => null } = {}) {
    const order = [];
    const handlers = {};
    const rec = (name, impl = async () => null) =>
      vi.fn(async (...a) => {
        order.push(name);
        return impl(...a);
      });
    return {
      order,
      handlers,
      deps: {
        consent: rec("consent", async () => "cns"),
        capture: { start: rec("capture.start"), stop: rec("capture.stop") },
        bridge: { start: rec("bridge.start", bridgeStart), stop: rec("bridge.stop") },
        listenTo: async (event, h) => {
          handlers[event] = h;
          return () => delete handlers[event];
        },
      },
    };
  }

  it("starts in order, hands on the microphone's finals, and stops transcription before capture", async () => {
    const p = parts();
    const finals = [];
    const interims = [];
    const errors = [];
    const r = createRecorder({ ...p.deps, onFinal: (t) => finals.push(t), onInterim: (t) => interims.push(t), onError: (m) => errors.push(m) });
    await r.start();
    expect(p.deps.bridge.start).toHaveBeenCalledWith();
    p.handlers["transcript-event"]({ kind: "interim", source: "mic", text: "hel" });
    p.handlers["transcript-event"]({ kind: "final", source: "loopback", text: "not mine" });
    p.handlers["transcript-event"]({ kind: "final", source: "mic", text: "hello" });
    p.handlers["transcript-event"]({ kind: "error", message: "The speech model stopped." });
    expect(finals).toEqual(["hello"]);
    expect(errors).toEqual(["The speech model stopped."]);
    expect(interims).toEqual(["hel", ""]);
    await r.stop();
    expect(p.order).toEqual(["consent", "capture.start", "bridge.start", "bridge.stop", "capture.stop"]);
    expect(p.handlers["transcript-event"]).toBeUndefined();
  });

  it("stops the capture again when transcription fails to start", async () => {
    const p = parts({ bridgeStart: async () => Promise.reject("speech model missing") });
    const r = createRecorder(p.deps);
    await expect(r.start()).rejects.toBe("speech model missing");
    expect(p.order).toEqual(["consent", "capture.start", "bridge.start", "capture.stop"]);
    expect(r.running()).toBe(false);
  });
});
