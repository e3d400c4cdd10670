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
// The program reads it from its own copy of the front end and plays it.
import { invoke } from "../bridge.js";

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

// The program plays the file through the default output: the page holds
// no sound stream of its own, since a sound server that went while the web
// engine's audio waited on it left the page's main thread waiting for good.
// Resolves once it has played, rejects when it cannot play.
export async function playTestAudio({ play = (args) => invoke("sound_check_play", args) } = {}) {
  await play({ sound: "test_audio" });
}
