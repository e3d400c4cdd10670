import { describe, expect, it } from "vitest";
import { createTestAudioRun, TEST_TEXTS } from "./testAudio.js";
import { createBusyDetector, switchToCloudSpeech } from "./speechBusy.js";

describe("test audio steps", () => {
  it("all four steps pass with their times", () => {
    const run = createTestAudioRun({ start: 1000, loopbackSpeechMs: 400 });
    run.levels(400, 1200);
    expect(run.steps.heard).toBeNull();
    run.levels(900, 2000);
    run.line({ source: "mic", text: "me" }, 2100);
    run.line({ source: "loopback", text: "Hello." }, 3000);
    run.question({ source: "loopback", text: "Can you tell me about a project?" }, 3500);
    run.card({ text: "", error: null }, 3600);
    expect(run.outcome(3600).state).toBe("running");
    run.card({ text: "I led the move to", error: null }, 4200);
    expect(run.steps).toEqual({ heard: 1000, transcript: 2000, question: 2500, firstWords: 3200 });
    expect(run.outcome(4200)).toEqual({ state: "passed", text: TEST_TEXTS.passed, missing: null });
  });

  it("a card that ends with an error after the first three passes in part", () => {
    const run = createTestAudioRun({ start: 0 });
    run.levels(500, 100);
    run.line({ source: "loopback" }, 200);
    run.question({ source: "loopback" }, 300);
    run.card({ text: "", error: "no answer" }, 400);
    expect(run.outcome(400)).toEqual({ state: "partial", text: "Test passed: Brisvander heard it, wrote it down and found the question.", missing: null });
  });

  it.each([
    [[], "heard", "Test didn't pass: the test audio wasn't heard."],
    [["heard"], "transcript", TEST_TEXTS.failed.transcript],
    [["heard", "transcript"], "question", TEST_TEXTS.failed.question],
    [["heard", "transcript", "question"], "firstWords", TEST_TEXTS.failed.firstWords],
    // A later step without an earlier one still names the first missing.
    [["transcript", "question"], "heard", TEST_TEXTS.failed.heard],
  ])("after 25 s with %j the first missing step is %s", (done, missing, text) => {
    const run = createTestAudioRun({ start: 0 });
    if (done.includes("heard")) run.levels(100, 10);
    if (done.includes("transcript")) run.line({ source: "loopback" }, 20);
    if (done.includes("question")) run.question({ source: "loopback" }, 30);
    expect(run.outcome(24999).state).toBe("running");
    expect(run.outcome(25000)).toEqual({ state: "failed", text, missing });
  });
});

describe("speech busy detector", () => {
  const s = (decoderBacklogMs, decoderDroppedMs = 0) => ({ decoderBacklogMs, decoderDroppedMs, speechSeconds: 1 });

  it("starts after two reads behind and ends after three clear ones", () => {
    const d = createBusyDetector();
    expect([d.read(s(3000)), d.read(s(200)), d.read(s(3000))]).toEqual([null, null, null]);
    expect(d.read(s(2600))).toBe("start");
    expect(d.busy).toBe(true);
    expect([d.read(s(500)), d.read(s(1200)), d.read(s(500)), d.read(s(400))]).toEqual([null, null, null, null]);
    expect(d.read(s(0))).toBe("end");
  });

  it("dropped audio counts as behind; a counter that restarts does not", () => {
    const d = createBusyDetector();
    d.read(s(0, 100));
    expect(d.read(s(0, 600))).toBeNull();
    expect(d.read(s(0, 900))).toBe("start");
    const e = createBusyDetector();
    e.read(s(0, 5000));
    expect([e.read(s(0, 0)), e.read(s(0, 0))]).toEqual([null, null]);
  });

  it("reads of the wrong shape change nothing", () => {
    const d = createBusyDetector();
    d.read(s(3000));
    expect(d.read({ decoderBacklogMs: "9000", decoderDroppedMs: 0 })).toBeNull();
    expect(d.read(s(3000))).toBe("start");
  });

  it("switching to cloud speech stops, starts with the page's arguments and pauses again", async () => {
    const calls = [];
    const bridge = { stop: async () => calls.push(["stop"]), start: async (a) => calls.push(["start", a]), pause: async () => calls.push(["pause"]) };
    await switchToCloudSpeech({ bridge, startArgs: { sessionShape: "live", micQuestions: "off", cloud: { sources: ["loopback"] } }, paused: true });
    expect(calls).toEqual([["stop"], ["start", { sessionShape: "live", micQuestions: "off", cloud: { sources: ["loopback"] } }], ["pause"]]);
  });
});
