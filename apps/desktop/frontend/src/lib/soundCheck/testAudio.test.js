import { describe, expect, it, vi } from "vitest";
import { createTestAudioRun, playTestAudio, TEST_TEXTS } from "./testAudio.js";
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
    expect(run.outcome(3600).state).toBe("partial");
    run.card({ text: "I led the move to", error: null }, 4200);
    expect(run.steps).toEqual({ heard: 1000, transcript: 2000, question: 2500, firstWords: 3200 });
    expect(run.outcome(4200)).toEqual({ state: "passed", text: TEST_TEXTS.passed, missing: null });
  });

  // Nothing kept answers the question on a new user's computer: the sound
  // still passes, and an answer that comes makes the pass whole.
  it.each([
    ["no card", []],
    ["a card that ends with an error", [{ text: "", error: "no answer" }]],
    ["a card still empty", [{ text: "", error: null }]],
  ])("the first three pass with %s, and a later answer completes it", (_, cards) => {
    const run = createTestAudioRun({ start: 0 });
    run.levels(500, 100);
    run.line({ source: "loopback" }, 200);
    run.question({ source: "loopback" }, 300);
    cards.forEach((c) => run.card(c, 400));
    const partial = { state: "partial", text: "Test passed: Brisvander heard it, wrote it down and found the question.", missing: null };
    expect(run.outcome(400)).toEqual(partial);
    expect(run.outcome(30000)).toEqual(partial);
    run.card({ text: "Deploys run", error: null }, 5000);
    expect(run.outcome(5000)).toEqual({ state: "passed", text: TEST_TEXTS.passed, missing: null });
  });

  it.each([
    [[], "heard", "Test didn't pass: the test audio wasn't heard."],
    [["heard"], "transcript", TEST_TEXTS.failed.transcript],
    [["heard", "transcript"], "question", TEST_TEXTS.failed.question],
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

describe("test audio playback", () => {
  // The program plays it: the page opens no sound stream of its own.
  it("asks the program to play it, and fails when the program cannot", async () => {
    const play = vi.fn(async () => null);
    await playTestAudio({ play });
    expect(play).toHaveBeenCalledWith({ sound: "test_audio" });
    const failing = vi.fn(async () => {
      throw new Error("the sound could not play: PulseAudio is not available");
    });
    await expect(playTestAudio({ play: failing })).rejects.toThrow("could not play");
  });
});
