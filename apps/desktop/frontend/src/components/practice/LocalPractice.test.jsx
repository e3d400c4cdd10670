import { describe, expect, it, vi, beforeEach } from "vitest";
import { installFakeBridge } from "../../testing/fakeBridge.js";
import { byText, chooseOption, click, mount, queryByText, settle, type } from "../../testing/render.jsx";
import { signedInPageTests } from "../../testing/signedInPage.js";
import { resetModelsStoreForTests } from "../../lib/bindings/models.js";
import { LocalPractice } from "./LocalPractice.jsx";
import { NOTE_QUESTION_TARGET } from "../../lib/practice/queue.js";
import { resetSpeechModelWantForTests, SPEECH_MODEL_MISSING } from "../../lib/bindings/transcriptionBridge.js";

signedInPageTests();
beforeEach(() => resetModelsStoreForTests());

const hex = (n) => String(n).padStart(64, "0");
const noteQ = (n, extra = {}) => ({ id: hex(n), text: `Note question ${n}?`, origin: "heading", sourceId: "src-1", relativePath: "notes/a.md", topic: null, attempts: 0, lastCoverage: null, lastPractisedAtMs: null, ...extra });
const READY = { models: [{ id: "embedder", status: "ready" }, { id: "reranker", status: "ready" }, { id: "answer_check", status: "ready" }] };
const FEEDBACK = { noAnswer: false, coverage: 0.5, covered: ["A is B."], notMentioned: ["C is D."], notInNotes: [], source: { relativePath: "notes/a.md", contextHeader: "Intro", page: null } };

function script(extra = {}) {
  return {
    models_state: READY,
    folder_grant_list: [],
    practice_weak_spots: [],
    practice_asked_questions: { questions: [], total: 0 },
    practice_note_questions: { questions: [noteQ(1), noteQ(2)], next: null },
    practice_feedback: FEEDBACK,
    transcript_bridge_prewarm: null,
    ...extra,
  };
}

const noVoice = async () => ({ kind: "none" });
const heading = (el) => el.querySelector(".practice-question h3")?.textContent ?? null;
const answerBox = (el) => el.querySelector("textarea");

async function page(extra, props = {}) {
  const bridge = installFakeBridge(script(extra));
  const view = await mount(<LocalPractice speakerChoice={noVoice} {...props} />);
  await settle(10);
  return { bridge, el: view.el };
}

describe("practice on this computer", () => {
  it("checks a typed answer with the question, the answer, the scope and typed, and shows the feedback", async () => {
    const { bridge, el } = await page();
    expect(heading(el)).toBe("Note question 1?");
    expect(byText(el, "button", "Check against my notes").disabled).toBe(true);
    await type(answerBox(el), "   ");
    expect(byText(el, "button", "Check against my notes").disabled).toBe(true);
    await type(answerBox(el), "A is B.");
    await click(byText(el, "button", "Check against my notes"));
    expect(bridge.called("practice_feedback")).toEqual([
      { question: { id: hex(1), text: "Note question 1?", origin: "heading", sourceId: "src-1", relativePath: "notes/a.md", topic: null }, answer: "A is B.", sourceId: null, spoken: false },
    ]);
    expect(el.textContent).toContain("You covered 50% of your notes' answer.");
    expect(el.textContent).toContain("Not mentioned");
    expect(el.textContent).not.toContain("Not found in your notes");
    expect(el.textContent).toContain("From notes/a.md: Intro");
    // The checked answer stays in sight beside its feedback.
    expect(el.querySelector(".practice-feedback .practice-answer").textContent).toBe("Your answerA is B.");
    await click(byText(el, "button", "Next question"));
    expect(heading(el)).toBe("Note question 2?");
    expect(answerBox(el).value).toBe("");
  });

  it("has one primary button in each view: the check, then the next question", async () => {
    const { el } = await page();
    const primaries = () => [...el.querySelectorAll("button.primary")].map((b) => b.textContent);
    expect(primaries()).toEqual(["Check against my notes"]);
    await type(answerBox(el), "A is B.");
    await click(byText(el, "button", "Check against my notes"));
    expect(primaries()).toEqual(["Next question"]);
    // With nothing to practise, where material comes from leads.
    const empty = await page({ practice_note_questions: { questions: [], next: null } });
    expect([...empty.el.querySelectorAll("button.primary")].map((b) => b.textContent)).toEqual(["Go to Knowledge"]);
  });

  it("keeps the answer when a check fails, with the path and model texts rewritten", async () => {
    const { el, bridge } = await page({ practice_feedback: () => Promise.reject("cannot read /home/ann/notes/a.md") });
    await type(answerBox(el), "My answer");
    await click(byText(el, "button", "Check against my notes"));
    expect(el.textContent).toContain("Couldn't check your answer. cannot read a file on this computer Your answer is still here.");
    expect(answerBox(el).value).toBe("My answer");
    bridge.answer("practice_feedback", () => Promise.reject("could not load local embedding model: no file"));
    await click(byText(el, "button", "Check against my notes"));
    expect(el.textContent).toContain("the model on this computer could not be loaded. Try again, or restart Brisvander.");
    bridge.answer("practice_feedback", { noAnswer: false, coverage: "half" });
    await click(byText(el, "button", "Check against my notes"));
    expect(el.textContent).toContain("Couldn't check your answer.");
    expect(answerBox(el).value).toBe("My answer");
  });

  it("never asks a question with no answer again, not after Start again", async () => {
    const { el } = await page({ practice_feedback: { noAnswer: true, coverage: 0, covered: [], notMentioned: [], notInNotes: [], source: null } });
    await type(answerBox(el), "x");
    await click(byText(el, "button", "Check against my notes"));
    expect(el.textContent).toContain("Your notes have no answer to this question, so it won't be asked again.");
    await click(byText(el, "button", "Next question"));
    expect(heading(el)).toBe("Note question 2?");
    await click(byText(el, "button", "Skip"));
    expect(el.textContent).toContain("You've practiced every question here");
    await click(byText(el, "button", "Start again"));
    expect(heading(el)).toBe("Note question 2?");
    await click(byText(el, "button", "Skip"));
    expect(el.textContent).toContain("You've practiced every question here");
  });

  it("shows the empty screen when there is nothing, and a failed list with its reason", async () => {
    const { el } = await page({ practice_note_questions: { questions: [], next: null } });
    expect(el.textContent).toContain("Nothing to practice on this computer yet");
    expect(el.textContent).toContain("Keep a folder of notes on this computer, add a file below, or run a Private session: their questions come here.");
    // The files it speaks of are below it.
    const files = [...el.querySelectorAll("h2, h3")].find((h) => h.textContent.startsWith("Files for this session"));
    expect(files).toBeTruthy();
    expect(el.querySelector(".practice-empty").compareDocumentPosition(files) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    const failing = await page({ practice_weak_spots: () => Promise.reject("private sessions lock poisoned") });
    expect(failing.el.textContent).toContain("Couldn't read your questions. private sessions lock poisoned");
  });

  it("with a kept folder whose notes gave no question says where questions come from, not to keep a folder", async () => {
    const { el } = await page({
      folder_grant_list: [{ source_id: "s1", display_path: "/home/u/notes", file_count: 2, chunk_count: 8 }],
      practice_note_questions: { questions: [], next: null },
    });
    const empty = el.querySelector(".practice-empty");
    expect(empty.textContent).toContain("Nothing to practice on this computer yet");
    expect(empty.textContent).toContain('Your kept folders gave no questions: questions come from a note\'s headings (lines that start with "# ")');
    expect(empty.textContent).not.toContain("Keep a folder of notes");
  });

  it("with a kept folder but no search model yet names the models it waits for, not a folder to keep", async () => {
    const { el } = await page({
      models_state: { models: [{ id: "embedder", status: "failed", failure: "offline", sizeBytes: 10 }, { id: "reranker", status: "waiting", sizeBytes: 10 }, { id: "answer_check", status: "ready" }] },
      folder_grant_list: [{ source_id: "src-1", display_path: "~/Notes" }],
      practice_note_questions: { questions: [], next: null },
    });
    const empty = el.querySelector(".practice-empty");
    expect(empty.textContent).toContain("Nothing to practice on this computer yet");
    expect(empty.textContent).toContain(
      "Questions from your kept notes come once they are indexed, and that needs the on-device models. The search model and ranking model are waiting for the internet.",
    );
    expect(empty.textContent).not.toContain("Keep a folder of notes");
  });

  it("drops question records with missing or mistyped keys and still shows the rest", async () => {
    const { el } = await page({ practice_note_questions: { questions: [{ id: 7, text: "bad" }, null, noteQ(3)], next: null }, practice_asked_questions: { questions: "no" } });
    expect(heading(el)).toBe("Note question 3?");
  });

  it("loads the next note pages by itself when the queue runs dry", async () => {
    const cursor = { sourceId: "src-1", relativePath: "notes/a.md", ordinal: 9 };
    const { el, bridge } = await page({
      practice_note_questions: (args) => (args.after ? { questions: [noteQ(5)], next: null } : { questions: [noteQ(4)], next: cursor }),
    });
    expect(bridge.called("practice_note_questions")).toEqual([{ sourceId: null, after: null, chunkLimit: 200 }, { sourceId: null, after: cursor, chunkLimit: 200 }]);
    expect(heading(el)).toBe("Note question 4?");
  });

  it.each([
    ["two new questions", [noteQ(101), noteQ(102)], "2 more questions come after this one."],
    ["one new question", [noteQ(101)], "1 more question comes after this one."],
    ["only questions already queued", [noteQ(4)], "No new questions came from your notes."],
  ])("More questions from your notes says what came: %s", async (_, more, said) => {
    const cursor = { sourceId: "src-1", relativePath: "notes/a.md", ordinal: 9 };
    // A first page as full as the page reads at once.
    const first = Array.from({ length: NOTE_QUESTION_TARGET }, (_, i) => noteQ(i + 4));
    const { el, bridge } = await page({
      practice_note_questions: (args) => (args.after ? { questions: more, next: null } : { questions: first, next: cursor }),
    });
    expect(heading(el)).toBe("Note question 4?");
    await click(byText(el, "button", "More questions from your notes"));
    await settle(10);
    expect(bridge.called("practice_note_questions")).toHaveLength(2);
    expect(el.querySelector(".practice-more [role=status]").textContent).toBe(said);
    // No more pages: the button goes, what came stays said.
    expect(queryByText(el, "button", "More questions from your notes")).toBeNull();
    expect(heading(el)).toBe("Note question 4?");
  });

  it("the folder the questions are drawn from is chosen above the question it governs", async () => {
    const { el } = await page({ folder_grant_list: [{ source_id: "src-2", display_path: "~/Work" }] });
    const scope = el.querySelector(".practice-scope");
    const card = el.querySelector(".practice-card");
    expect(scope.compareDocumentPosition(card) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
  });

  it("with a kept folder chosen asks for its questions only", async () => {
    const { el, bridge } = await page({
      folder_grant_list: [{ source_id: "src-2", display_path: "~/Work" }],
      practice_note_questions: (args) => ({ questions: [noteQ(args.sourceId ? 8 : 1, { sourceId: args.sourceId ?? "src-1" })], next: null }),
    });
    const select = el.querySelector('[role="combobox"][name="scope"]');
    await click(select);
    expect([...document.querySelectorAll('[role="option"]')].map((o) => o.textContent)).toEqual(["Everything on this computer", "~/Work"]);
    await click(select);
    await chooseOption(select, "src-2");
    await settle(10);
    expect(bridge.called("practice_note_questions").at(-1)).toEqual({ sourceId: "src-2", after: null, chunkLimit: 200 });
    expect(heading(el)).toBe("Note question 8?");
  });

  it("a check that answers after another folder was chosen leaves the new view alone", async () => {
    let answerCheck;
    const { el } = await page({
      folder_grant_list: [{ source_id: "src-2", display_path: "~/Work" }],
      practice_note_questions: (args) => ({ questions: [noteQ(args.sourceId ? 8 : 1, { sourceId: args.sourceId ?? "src-1" })], next: null }),
      practice_feedback: () => new Promise((resolve) => (answerCheck = resolve)),
    });
    await type(answerBox(el), "A is B.");
    await click(byText(el, "button", "Check against my notes"));
    expect(answerCheck).toBeTypeOf("function");
    await chooseOption(el.querySelector('[name="scope"]'), "src-2");
    await settle(10);
    expect(heading(el)).toBe("Note question 8?");
    answerCheck(FEEDBACK);
    await settle(10);
    expect(heading(el)).toBe("Note question 8?");
    expect(el.textContent).not.toContain("You covered 50% of your notes' answer.");
    await type(answerBox(el), "Another answer.");
    expect(byText(el, "button", "Check against my notes").disabled).toBe(false);
  });

  it("warms the recogniser once within 20 s of a question however often the answer changes", async () => {
    let t = 1000;
    const { el, bridge } = await page({}, { now: () => t });
    expect(bridge.called("transcript_bridge_prewarm")).toEqual([{ checks: true }]);
    await type(answerBox(el), "a");
    t = 15000;
    await type(answerBox(el), "ab");
    await settle();
    expect(bridge.called("transcript_bridge_prewarm")).toHaveLength(1);
    t = 21000;
    await type(answerBox(el), "abc");
    await settle();
    expect(bridge.called("transcript_bridge_prewarm")).toHaveLength(2);
  });

  it("waits for the models gate before a check", async () => {
    const { el } = await page({ models_state: { models: [{ id: "embedder", status: "downloading", sizeBytes: 10, doneBytes: 5 }, { id: "reranker", status: "ready" }, { id: "answer_check", status: "ready" }] } });
    await type(answerBox(el), "An answer");
    expect(byText(el, "button", "Check against my notes").disabled).toBe(true);
  });

  it("says which download a check waits for, and never waits for a model this version does not use", async () => {
    const waiting = await page({
      models_state: { models: [{ id: "embedder", status: "waiting", sizeBytes: 10, doneBytes: 0 }, { id: "reranker", status: "ready" }, { id: "answer_check", status: "waiting", notInThisVersion: true }] },
    });
    await type(answerBox(waiting.el), "An answer");
    expect(byText(waiting.el, "button", "Check against my notes").disabled).toBe(true);
    expect(waiting.el.textContent).toContain("Waiting for the download of the search model, which needs the internet");
    resetModelsStoreForTests();
    const ready = await page({
      models_state: { models: [{ id: "embedder", status: "ready" }, { id: "reranker", status: "ready" }, { id: "answer_check", status: "failed", notInThisVersion: true }] },
    });
    await type(answerBox(ready.el), "An answer");
    expect(byText(ready.el, "button", "Check against my notes").disabled).toBe(false);
    expect(ready.el.textContent).not.toContain("Waiting for the download");
  });

  it("asks for the answer-check model once as it opens", async () => {
    const { el, bridge } = await page({});
    await type(answerBox(el), "An answer");
    expect(bridge.called("models_want_answer_check")).toHaveLength(1);
  });
});

describe("reading aloud and recording", () => {
  it("reads each new question while the switch is on, and a recording stops it", async () => {
    localStorage.setItem("brisvander.practice.readAloud", "on");
    const speaker = { kind: "program", speak: vi.fn(() => new Promise(() => {})), stop: vi.fn() };
    const recorder = { start: vi.fn(async () => undefined), stop: vi.fn(async () => undefined), running: () => true };
    const { el } = await page({}, { speakerChoice: async () => speaker, recorderFor: () => recorder });
    expect(speaker.speak).toHaveBeenCalledWith("Note question 1?");
    expect(el.textContent).toContain("Reading the question aloud...");
    await click(byText(el, "button", "Record answer (mic)"));
    expect(speaker.stop).toHaveBeenCalled();
    expect(el.textContent).not.toContain("Reading the question aloud...");
    expect(el.textContent).toContain("Recording... speak your answer, then Stop. Only your microphone is recorded.");
    expect(byText(el, "button", "Check against my notes").disabled).toBe(true);
  });

  it("says in words that the speech model is missing, links to its download and starts it", async () => {
    const raw = "failed to open local transcription session: could not load local transcription model: the on-device speech model is not on this computer yet";
    const recorder = { start: vi.fn(async () => Promise.reject(raw)), stop: vi.fn(async () => undefined), running: () => false };
    const { el, bridge } = await page({ speech_model_download: null }, { recorderFor: () => recorder });
    await click(byText(el, "button", "Record answer (mic)"));
    await settle();
    const alert = [...el.querySelectorAll("[role=alert]")].find((a) => a.textContent.includes("speech model"));
    expect(alert.textContent).toBe(`${SPEECH_MODEL_MISSING} See its download`);
    expect(alert.querySelector("a").getAttribute("href")).toBe("/settings/computer#speech-model");
    expect(el.textContent).not.toContain("failed to open");
    expect(bridge.called("speech_model_download")).toHaveLength(1);
    resetSpeechModelWantForTests();
  });

  it("says when there is no voice", async () => {
    localStorage.setItem("brisvander.practice.readAloud", "on");
    const { el } = await page();
    expect(el.textContent).toContain("This device has no voice for reading questions aloud.");
  });

  it("appends spoken finals and sends the answer as spoken", async () => {
    let hooks;
    const recorderFor = (h) => {
      hooks = h;
      return { start: async () => undefined, stop: vi.fn(async () => undefined), running: () => true };
    };
    const { el, bridge } = await page({}, { recorderFor });
    await type(answerBox(el), "Typed");
    await click(byText(el, "button", "Record answer (mic)"));
    hooks.onFinal("and spoken");
    await settle();
    await click(byText(el, "button", "Stop"));
    expect(answerBox(el).value).toBe("Typed and spoken");
    await click(byText(el, "button", "Check against my notes"));
    expect(bridge.called("practice_feedback")[0]).toMatchObject({ answer: "Typed and spoken", spoken: true });
    expect(queryByText(el, "button", "Stop")).toBeNull();
  });
});

describe("session files", () => {
  const ITEMS = [{ slot: 1, label: "Your CV or resume", aboutYou: true, text: "Led the move to Rust." }];
  const fileQ = { id: hex(9), text: "What did you lead?", origin: "cv_section", sourceId: "session-file:1", relativePath: "cv.pdf", topic: null };

  it("puts the file's questions first and checks them against the files, with the file named", async () => {
    const { el, bridge } = await page(
      {
        practice_session_file_questions: [fileQ],
        practice_session_file_feedback: { noAnswer: false, coverage: 0.9, covered: [], notMentioned: [], notInNotes: ["Rust."], source: null },
      },
      { itemsFor: async () => ITEMS },
    );
    expect(bridge.called("practice_session_file_questions")).toEqual([{ files: ITEMS }]);
    expect(heading(el)).toBe("What did you lead?");
    expect(el.textContent).toContain("From cv.pdf");
    await type(answerBox(el), "The move to Rust.");
    await click(byText(el, "button", "Check against my notes"));
    expect(bridge.called("practice_feedback")).toEqual([]);
    expect(bridge.called("practice_session_file_feedback")).toEqual([
      { question: { id: hex(9), text: "What did you lead?", origin: "cv_section", sourceId: "session-file:1", relativePath: "cv.pdf", topic: null }, answer: "The move to Rust.", files: ITEMS },
    ]);
    expect(el.textContent).toContain("You covered 90% of what cv.pdf says.");
    expect(el.textContent).toContain("Not found in cv.pdf");
  });

  it("says why a file with nothing to ask gives no question, and what helps", async () => {
    const pasted = [{ slot: 2, label: "Job description", aboutYou: false, text: "We look for a backend engineer who enjoys hard problems." }];
    const { el } = await page({ practice_note_questions: { questions: [], next: null }, practice_session_file_questions: [] }, { itemsFor: async () => pasted });
    expect(el.textContent).toContain('No questions could be written from "Job description"');
    expect(el.textContent).toContain('lines that start with "# "');
    expect(el.textContent).not.toContain("Nothing to practice on this computer yet");
  });

  it("starts afresh with the files' questions first when files are chosen after an answer was begun", async () => {
    let release;
    const later = new Promise((r) => (release = r));
    const { el } = await page({ practice_session_file_questions: [fileQ] }, { itemsFor: () => later });
    expect(heading(el)).toBe("Note question 1?");
    await type(answerBox(el), "Half an answer");
    release(ITEMS);
    await settle(10);
    expect(heading(el)).toBe("What did you lead?");
    expect(answerBox(el).value).toBe("");
  });
});
