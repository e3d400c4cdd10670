// Practice on this computer: questions, checks, weak spots and the voice.
import { invoke } from "../bridge.js";

// The fields of a question the back end reads; its history stays on the page.
export function questionRecord(q) {
  return {
    id: q.id,
    text: q.text,
    origin: q.origin,
    sourceId: q.sourceId ?? null,
    relativePath: q.relativePath ?? null,
    topic: q.topic ?? null,
  };
}

export const practice = {
  weakSpots: () => invoke("practice_weak_spots", { limit: 50 }),
  askedQuestions: () => invoke("practice_asked_questions", { offset: 0, limit: 50 }),
  noteQuestions: ({ sourceId = null, after = null } = {}) =>
    invoke("practice_note_questions", { sourceId: sourceId || null, after: after ?? null, chunkLimit: 200 }),
  sessionFileQuestions: (files) => invoke("practice_session_file_questions", { files }),
  feedback: ({ question, answer, sourceId = null, spoken = false }) =>
    invoke("practice_feedback", { question: questionRecord(question), answer, sourceId: sourceId || null, spoken: spoken === true }),
  sessionFileFeedback: ({ question, answer, files }) =>
    invoke("practice_session_file_feedback", { question: questionRecord(question), answer, files }),
  voiceAvailable: async () => (await invoke("practice_voice_available")) === true,
  voiceSpeak: (text) => invoke("practice_voice_speak", { text }),
  voiceStop: () => invoke("practice_voice_stop"),
};
