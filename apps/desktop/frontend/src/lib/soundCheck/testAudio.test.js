import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it, vi } from "vitest";
import { createTestAudioRun, decodeWav, playTestAudio, TEST_AUDIO_URL, TEST_TEXTS } from "./testAudio.js";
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

// A WAV file's bytes: a RIFF header, a fmt chunk (and an odd-sized chunk
// before it to skip) and the data chunk.
function wav({ format = 1, channels = 1, rate = 22050, bits = 16, samples = [] }) {
  const width = bits / 8;
  const data = new DataView(new ArrayBuffer(samples.length * width));
  samples.forEach((x, i) => {
    if (format === 3) data.setFloat32(i * 4, x, true);
    else if (bits === 16) data.setInt16(i * 2, x, true);
    else data.setUint8(i, x);
  });
  const out = new DataView(new ArrayBuffer(12 + 10 + 24 + 8 + data.byteLength));
  const put = (at, t) => [...t].forEach((c, i) => out.setUint8(at + i, c.charCodeAt(0)));
  put(0, "RIFF");
  out.setUint32(4, out.byteLength - 8, true);
  put(8, "WAVE");
  put(12, "LIST");
  out.setUint32(16, 1, true); // one byte and its pad
  put(22, "fmt ");
  out.setUint32(26, 16, true);
  out.setUint16(30, format, true);
  out.setUint16(32, channels, true);
  out.setUint32(34, rate, true);
  out.setUint16(44, bits, true);
  put(46, "data");
  out.setUint32(50, data.byteLength, true);
  new Uint8Array(out.buffer).set(new Uint8Array(data.buffer), 54);
  return out.buffer;
}

describe("test audio playback", () => {
  it("reads PCM and float WAV samples per channel", () => {
    const pcm = decodeWav(wav({ samples: [0, 16384, -32768, 32767] }));
    expect(pcm.sampleRate).toBe(22050);
    expect([...pcm.channels[0]]).toEqual([0, 0.5, -1, 32767 / 32768]);
    const float = decodeWav(wav({ format: 3, channels: 2, rate: 48000, bits: 32, samples: [0.25, -0.5, 1, 0] }));
    expect(float.channels.map((c) => [...c])).toEqual([[0.25, 1], [-0.5, 0]]);
    expect([...decodeWav(wav({ bits: 8, samples: [128, 0, 255] })).channels[0]]).toEqual([0, -1, 127 / 128]);
  });

  it("refuses what is not a PCM WAV file", () => {
    for (const bad of [new ArrayBuffer(4), new TextEncoder().encode("RIFF....WAVEjunk").buffer, wav({ format: 85, samples: [1] }), wav({ rate: 100, samples: [1] }), "x"]) {
      expect(() => decodeWav(bad)).toThrow();
    }
  });

  it("the shipped file reads as the spoken question", () => {
    const bytes = readFileSync(join(process.cwd(), "public/audio/test-audio.wav"));
    const w = decodeWav(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength));
    expect(w.sampleRate).toBe(22050);
    expect(w.channels.length).toBe(1);
    expect(w.channels[0].length / w.sampleRate).toBeGreaterThan(2);
    expect(Math.max(...w.channels[0].map(Math.abs))).toBeGreaterThan(0.1);
  });

  it("plays the samples through the page's audio output, and fails when it cannot", async () => {
    const played = [];
    const makeContext = () => ({
      destination: "speakers",
      createBuffer: (n, frames, rate) => {
        const data = Array.from({ length: n }, () => new Float32Array(frames));
        return { rate, getChannelData: (i) => data[i], data };
      },
      createBufferSource: () => {
        const source = { connect: (to) => (source.to = to), start: () => played.push(source) };
        return source;
      },
      resume: vi.fn(async () => {}),
      close: vi.fn(async () => {}),
    });
    const bytes = wav({ samples: [16384, -16384] });
    const source = await playTestAudio({ fetchBytes: async (url) => (url === TEST_AUDIO_URL ? bytes : null), makeContext });
    expect(played).toEqual([source]);
    expect(source.to).toBe("speakers");
    expect([...source.buffer.data[0]]).toEqual([0.5, -0.5]);
    expect(source.buffer.rate).toBe(22050);
    await expect(playTestAudio({ fetchBytes: async () => new ArrayBuffer(3), makeContext })).rejects.toThrow();
    const refusing = () => ({ ...makeContext(), createBuffer: () => { throw new DOMException("no", "NotSupportedError"); } });
    await expect(playTestAudio({ fetchBytes: async () => bytes, makeContext: refusing })).rejects.toThrow();
  });
});
