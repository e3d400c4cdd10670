// "Play test audio": a short spoken question played through this computer,
// followed through four steps: heard, written down, the question found and
// an answer's first words.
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
    firstWords: "Test didn't pass: the question was found, but no answer came.",
  },
};

// One run of the test. Each step keeps its time in milliseconds from the start.
export function createTestAudioRun({ start, loopbackSpeechMs = 0 }) {
  const steps = { heard: null, transcript: null, question: null, firstWords: null };
  let errorCard = false;
  const mark = (k, now) => {
    if (steps[k] === null) steps[k] = Math.max(0, now - start);
  };
  return {
    steps,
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
      if (!card) return;
      if (typeof card.text === "string" && card.text.trim() !== "") mark("firstWords", now);
      else if (card.error) errorCard = true;
    },
    // {state: "running" | "passed" | "partial" | "failed", text, missing}
    outcome(now) {
      if (STEPS.every((k) => steps[k] !== null)) return { state: "passed", text: TEST_TEXTS.passed, missing: null };
      const firstThree = steps.heard !== null && steps.transcript !== null && steps.question !== null;
      if (firstThree && errorCard) return { state: "partial", text: TEST_TEXTS.partial, missing: null };
      if (now - start < TEST_AUDIO_LIMIT_MS) return { state: "running", text: null, missing: null };
      const missing = STEPS.find((k) => steps[k] === null);
      return { state: "failed", text: TEST_TEXTS.failed[missing], missing };
    },
  };
}

export function playTestAudio(makeAudio = (url) => new Audio(url)) {
  const audio = makeAudio(TEST_AUDIO_URL);
  const played = audio.play();
  return played && typeof played.catch === "function" ? played.then(() => audio) : Promise.resolve(audio);
}
