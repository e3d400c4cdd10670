// "Play test audio": a short spoken question played through this computer,
// followed through four steps: heard, written down, the question found and
// an answer's first words. The sound is checked once the first three are
// in: an answer needs something kept that answers it, which a new user's
// computer has not, so it makes the pass whole when it comes but its
// absence fails nothing.
//
// The file public/audio/test-audio.wav was made once with espeak-ng:
//   espeak-ng -v en-us -s 150 -w public/audio/test-audio.wav \
//     "Hello. Can you tell me about a project you are proud of?"
export const TEST_AUDIO_URL = "/audio/test-audio.wav";
export const TEST_AUDIO_LIMIT_MS = 25000;
export const STEPS = ["heard", "transcript", "question", "firstWords"];

export const TEST_TEXTS = {
  passed: "Test passed: Brisvander heard it, wrote it down, found the question and answered.",
  partial: "Test passed: Brisvander heard it, wrote it down and found the question.",
  failed: {
    heard: "Test didn't pass: the test audio wasn't heard.",
    transcript: "Test didn't pass: the test audio was heard but not written down.",
    question: "Test didn't pass: the test audio was written down, but no question was found in it.",
  },
  // Playback itself failed: nothing was played to be heard.
  couldNotPlay: "Test didn't pass: the test audio could not play on this computer.",
};

// One run of the test. Each step keeps its time in milliseconds from the start.
export function createTestAudioRun({ start, loopbackSpeechMs = 0 }) {
  const steps = { heard: null, transcript: null, question: null, firstWords: null };
  const mark = (k, now) => {
    if (steps[k] === null) steps[k] = Math.max(0, now - start);
  };
  return {
    steps,
    start,
    // The other side's speech time from the level reads.
    levels(speechMs, now) {
      if (Number.isFinite(speechMs) && speechMs > loopbackSpeechMs) mark("heard", now);
    },
    line(line, now) {
      if (line && line.source === "loopback") mark("transcript", now);
    },
    // A question from the other side counts whether it was answered or skipped.
    question(q, now) {
      if (q && q.source === "loopback") mark("question", now);
    },
    card(card, now) {
      if (card && typeof card.text === "string" && card.text.trim() !== "") mark("firstWords", now);
    },
    // {state: "running" | "passed" | "partial" | "failed", text, missing}
    outcome(now) {
      if (STEPS.every((k) => steps[k] !== null)) return { state: "passed", text: TEST_TEXTS.passed, missing: null };
      const firstThree = steps.heard !== null && steps.transcript !== null && steps.question !== null;
      if (firstThree) return { state: "partial", text: TEST_TEXTS.partial, missing: null };
      if (now - start < TEST_AUDIO_LIMIT_MS) return { state: "running", text: null, missing: null };
      const missing = STEPS.find((k) => steps[k] === null);
      return { state: "failed", text: TEST_TEXTS.failed[missing], missing };
    },
  };
}

// The desktop's web view refuses this file in a media element (NotSupportedError,
// also as a Blob), so the test audio takes the road the sound check's tone
// takes: Web Audio, through the page's audio output to the default output.
// The file's PCM samples are read here, since decodeAudioData goes through
// the same media decoders.
const MAX_WAV_BYTES = 8 * 1024 * 1024;

// {sampleRate, channels: [Float32Array per channel]} of a PCM WAV file of 8,
// 16, 24 or 32-bit integer or 32-bit float samples; throws on anything else.
export function decodeWav(buffer) {
  // Tagged rather than instanceof: a buffer may come from another realm.
  if (Object.prototype.toString.call(buffer) !== "[object ArrayBuffer]" || buffer.byteLength > MAX_WAV_BYTES) throw new Error("not a WAV file");
  const v = new DataView(buffer);
  const tag = (at) => String.fromCharCode(v.getUint8(at), v.getUint8(at + 1), v.getUint8(at + 2), v.getUint8(at + 3));
  if (buffer.byteLength < 12 || tag(0) !== "RIFF" || tag(8) !== "WAVE") throw new Error("not a WAV file");
  let fmt = null;
  let data = null;
  for (let at = 12; at + 8 <= buffer.byteLength; ) {
    const id = tag(at);
    const size = v.getUint32(at + 4, true);
    const body = at + 8;
    const end = Math.min(body + size, buffer.byteLength);
    if (id === "fmt " && end - body >= 16) {
      fmt = { format: v.getUint16(body, true), channels: v.getUint16(body + 2, true), rate: v.getUint32(body + 4, true), bits: v.getUint16(body + 14, true) };
      // WAVE_FORMAT_EXTENSIBLE names its format in the sub-format's first two bytes.
      if (fmt.format === 0xfffe && end - body >= 26) fmt.format = v.getUint16(body + 24, true);
    } else if (id === "data") {
      data = { at: body, end };
    }
    at = body + size + (size % 2);
  }
  const pcm = fmt && fmt.format === 1 && [8, 16, 24, 32].includes(fmt.bits);
  const float = fmt && fmt.format === 3 && fmt.bits === 32;
  if (!fmt || !data || !(pcm || float) || fmt.channels < 1 || fmt.channels > 8 || fmt.rate < 3000 || fmt.rate > 384000) {
    throw new Error("unsupported WAV file");
  }
  const width = fmt.bits / 8;
  const frames = Math.floor((data.end - data.at) / (width * fmt.channels));
  const channels = Array.from({ length: fmt.channels }, () => new Float32Array(frames));
  const sample = (at) => {
    if (float) return v.getFloat32(at, true);
    if (width === 1) return (v.getUint8(at) - 128) / 128;
    if (width === 2) return v.getInt16(at, true) / 32768;
    if (width === 3) return ((v.getUint8(at) | (v.getUint8(at + 1) << 8) | (v.getInt8(at + 2) << 16)) / 8388608);
    return v.getInt32(at, true) / 2147483648;
  };
  for (let f = 0, at = data.at; f < frames; f++) {
    for (let c = 0; c < fmt.channels; c++, at += width) channels[c][f] = sample(at);
  }
  return { sampleRate: fmt.rate, channels };
}

const defaultContext = () => new (window.AudioContext || window.webkitAudioContext)();
const defaultFetch = async (url) => {
  const r = await fetch(url);
  if (!r.ok) throw new Error(`the test audio could not be read (${r.status})`);
  return r.arrayBuffer();
};

// Plays the test audio through the default output; resolves once it plays,
// rejects when it cannot play.
export async function playTestAudio({ fetchBytes = defaultFetch, makeContext = defaultContext } = {}) {
  const wav = decodeWav(await fetchBytes(TEST_AUDIO_URL));
  const ctx = makeContext();
  try {
    const frames = wav.channels[0].length;
    const buffer = ctx.createBuffer(wav.channels.length, frames, wav.sampleRate);
    wav.channels.forEach((c, i) => buffer.getChannelData(i).set(c));
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(ctx.destination);
    if (typeof ctx.resume === "function") await ctx.resume();
    source.onended = () => Promise.resolve(ctx.close && ctx.close()).catch(() => {});
    source.start();
    return source;
  } catch (e) {
    Promise.resolve(ctx.close && ctx.close()).catch(() => {});
    throw e;
  }
}
