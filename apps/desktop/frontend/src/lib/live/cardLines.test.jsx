// What a card says beside its answer: how far the on-device models are,
// their failed download, and the user's own notes on the same question; and
// the other side's lines that came from the test audio.
import { afterEach, describe, expect, it, vi } from "vitest";
import { AnswerCard } from "../../components/live/AnswerCard.jsx";
import { SessionView } from "../../components/live/SessionView.jsx";
import { StartPanel } from "../../components/live/StartPanel.jsx";
import { SummaryView } from "../../components/live/SummaryView.jsx";
import { initialLiveState } from "./liveState.js";
import { byText, click, mount, unmountAll } from "../../testing/render.jsx";
import { flush, liveFlowTests, runningSession } from "./liveHarness.js";

liveFlowTests();
afterEach(() => unmountAll());

const MB = 1000000;
const model = (id, status, extra = {}) => ({ id, status, sizeBytes: 100 * MB, ...extra });
const note = (id, question, text) => ({ id, note: JSON.stringify({ v: 1, text, question, tags: [], source: "card" }), kept_at_ms: 1, pinned: false });

describe("a card's readiness line and model notice", () => {
  it.each([
    {
      name: "a private session while its answer models download",
      settings: { answerSource: "private" },
      models: [model("embedder", "ready"), model("reranker", "downloading", { doneBytes: 40 * MB }), model("answer_check", "waiting")],
      readiness: "Getting ready... 140 MB of 300 MB",
      notice: null,
    },
    {
      name: "a private session whose answer check has not come yet",
      settings: { answerSource: "private" },
      models: [model("embedder", "ready"), model("reranker", "ready"), model("answer_check", "waiting")],
      readiness: "Waiting for the download of the answer check model, which needs the internet",
      notice: null,
    },
    {
      name: "an account session, which does not wait for the answer check",
      settings: { answerSource: "local_first_cloud" },
      models: [model("embedder", "ready"), model("reranker", "ready"), model("answer_check", "waiting")],
      readiness: null,
      notice: null,
    },
    {
      name: "a private session whose answer check this version does not use",
      settings: { answerSource: "private" },
      models: [model("embedder", "ready"), model("reranker", "ready"), model("answer_check", "failed", { notInThisVersion: true })],
      readiness: null,
      notice: null,
    },
    {
      name: "a failed download for lack of space",
      settings: { answerSource: "private" },
      models: [model("embedder", "ready"), model("reranker", "failed", { noSpace: { needBytes: 1.23e9 } }), model("answer_check", "ready")],
      // The notice says it: the card does not say it again.
      readiness: null,
      notice: { kind: "failed", noSpace: { needBytes: 1.23e9 } },
    },
    {
      name: "a download that failed for want of a connection, said as waiting for the internet",
      settings: { answerSource: "private" },
      models: [model("embedder", "ready"), model("reranker", "failed", { failure: "offline" }), model("answer_check", "ready")],
      // The notice says it: the card does not say it again.
      readiness: null,
      notice: { kind: "failed", offline: true },
    },
    {
      name: "a download that failed for another cause",
      settings: { answerSource: "private" },
      models: [model("embedder", "ready"), model("reranker", "failed", { failure: "checksum" }), model("answer_check", "ready")],
      // The notice says it: the card does not say it again.
      readiness: null,
      notice: { kind: "failed" },
    },
    {
      name: "every model on this computer",
      settings: { answerSource: "private" },
      models: [model("embedder", "ready"), model("reranker", "ready"), model("answer_check", "ready")],
      readiness: null,
      notice: null,
    },
  ])("$name", async (row) => {
    const h = await runningSession(row.settings, { script: { models_state: { models: row.models } } });
    await h.live.typed("What is a lock?");
    await flush();
    const card = h.state().liveAnswers[0];
    expect(card.readiness).toBe(row.readiness);
    expect(card.modelNotice).toEqual(row.notice);
  });

  it("says what an answer came without in the notice's words for no connection", async () => {
    const offline = vi.spyOn(navigator, "onLine", "get").mockReturnValue(false);
    const h = await runningSession({ answerSource: "private" }, {
      script: {
        models_state: { models: [model("embedder", "ready"), model("reranker", "ready"), model("answer_check", "waiting")] },
        local_best_passage: { text: "A lock guards state." },
      },
    });
    try {
      await h.live.typed("What is a lock?");
      await flush();
    } finally {
      offline.mockRestore();
    }
    const { el } = await mount(<AnswerCard card={h.state().liveAnswers[0]} live={{}} />);
    expect(el.querySelector(".answer-card-readiness").textContent).toBe("Answered without the answer check model: waiting for the internet");
    expect(el.textContent).not.toContain("needs the internet");
  });

  it("follows the download's progress for the cards that come later", async () => {
    const h = await runningSession({ answerSource: "private" }, {
      script: { models_state: { models: [model("embedder", "ready"), model("reranker", "downloading", { doneBytes: 0 }), model("answer_check", "ready")] } },
    });
    await h.live.typed("What is a lock?");
    h.bridge.emit("models:progress", model("reranker", "ready"));
    await flush();
    await h.live.typed("What is a mutex?");
    await flush();
    // The first card's line goes too, once the model it waited for is here.
    expect(h.state().liveAnswers.map((c) => c.readiness)).toEqual([null, null]);
  });

  it("on a card that holds its answer, says below it what the answer came without, follows the download and goes once it is here", async () => {
    const h = await runningSession({ answerSource: "private" }, {
      script: {
        models_state: { models: [model("embedder", "ready"), model("reranker", "ready"), model("answer_check", "waiting")] },
        local_best_passage: { text: "A lock guards state." },
      },
    });
    await h.live.typed("What is a lock?");
    await flush();
    const shown = async () => {
      const { el } = await mount(<AnswerCard card={h.state().liveAnswers[0]} live={{}} />);
      const line = el.querySelector(".answer-card-readiness");
      const order = [...el.querySelectorAll(".answer-card-text, .answer-card-readiness")].map((n) => n.className);
      return { line: line ? line.textContent : null, order };
    };
    expect(await shown()).toEqual({
      line: "Answered without the answer check model, whose download needs the internet",
      order: ["answer-card-text", "answer-card-readiness"],
    });
    h.bridge.emit("models:progress", model("answer_check", "downloading", { doneBytes: 40 * MB }));
    await flush();
    expect((await shown()).line).toBe("Answered without the answer check model, still downloading: 40 MB of 100 MB");
    h.bridge.emit("models:progress", model("answer_check", "ready"));
    await flush();
    expect(await shown()).toEqual({ line: null, order: ["answer-card-text"] });
    expect(h.state().liveAnswers[0]).toMatchObject({ readiness: null, readinessAnswered: null, modelNotice: null });
  });

  it("on a card still without its answer, keeps the line above and follows the download", async () => {
    const h = await runningSession({ answerSource: "private" }, {
      script: { models_state: { models: [model("embedder", "ready"), model("reranker", "waiting"), model("answer_check", "ready")] } },
    });
    await h.live.typed("What is a lock?");
    await flush();
    h.bridge.emit("models:progress", model("reranker", "downloading", { doneBytes: 50 * MB }));
    await flush();
    const { el } = await mount(<AnswerCard card={h.state().liveAnswers[0]} live={{}} />);
    expect(el.querySelector(".answer-card-readiness").textContent).toBe("Getting ready... 250 MB of 300 MB");
  });

  it("answers as before when the model state cannot be read", async () => {
    const h = await runningSession({ answerSource: "private" }, {
      script: { models_state: () => { throw new Error("no models"); }, local_best_passage: { text: "A lock guards state." } },
    });
    await h.live.typed("What is a lock?");
    await flush();
    expect(h.state().liveAnswers[0]).toMatchObject({ readiness: null, modelNotice: null, text: "A lock guards state.", done: true });
  });

  it.each([
    [{ kind: "failed", noSpace: { needBytes: 1.23e9 } }, "The on-device models' download failed: they need 1.3 GB more free space, so answers from this computer may be missing."],
    // No connection in the banner's words: waiting for the internet, not a failure.
    [{ kind: "failed", offline: true }, "The on-device models are waiting for the internet, so answers from this computer may be missing."],
    [{ kind: "failed" }, "The on-device models' download failed, so answers from this computer may be missing."],
  ])("shows the line and the notice %j on the card", async (modelNotice, said) => {
    const card = {
      id: "card-1", question: "What is a lock?", text: "", done: false, streaming: true, followUps: [], error: null,
      readiness: "Getting ready... 140 MB of 300 MB", modelNotice, notesQuestions: [],
    };
    const { el } = await mount(<AnswerCard card={card} live={{}} />);
    expect(el.querySelector(".answer-card-readiness").textContent).toBe("Getting ready... 140 MB of 300 MB");
    expect(el.querySelector(".answer-card-model-notice").textContent).toBe(said);
  });
});

describe("the user's notes on a card's question", () => {
  it("puts the notes kept for the same question on its card, and none on another", async () => {
    const h = await runningSession({ answerSource: "private" }, {
      script: {
        note_list: [note("n1", "What is a LOCK?", "Locks: say mutual exclusion first."), note("n2", "What is a thread?", "Threads share memory."), note("n3", null, "A note without a question.")],
        local_best_passage: { text: "A passage." },
      },
    });
    await h.live.typed("what is a lock");
    await h.live.typed("What is a semaphore?");
    await flush();
    const [lock, semaphore] = h.state().liveAnswers;
    expect(lock.notesQuestions).toEqual([{ id: "n1", text: "Locks: say mutual exclusion first." }]);
    expect(semaphore.notesQuestions).toEqual([]);
    const { el } = await mount(<AnswerCard card={lock} live={{}} />);
    expect(el.querySelector('[aria-label="Your notes on this question"] li').textContent).toBe("Locks: say mutual exclusion first.");
  });

  it("puts them on a card from the back end's answer context too", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { note_list: [note("n1", "When do deploys run?", "Nightly at two.")] } });
    await h.emit("live-answer-context-event", {
      source: "loopback", normalizedText: "when do deploys run", askedAs: "When do deploys run?", correlationId: "c1", answerPath: "kept_local_only",
      instantCard: { text: "Deploys run every night at two.", passage: "Deploys run every night at two." }, evidence: [],
    });
    expect(h.state().liveAnswers[0]).toMatchObject({ text: "Deploys run every night at two.", notesQuestions: [{ id: "n1", text: "Nightly at two." }] });
  });
});

describe("lines from the test audio", () => {
  const line = (source, kind, text) => ({ kind, source, text });

  it("marks the other side's lines while the test audio plays, and no others", async () => {
    const h = await runningSession();
    await h.emit("transcript-event", line("loopback", "final", "Before the test."));
    h.live.setTestAudio(true);
    await h.emit("transcript-event", line("loopback", "interim", "Hello. Can you"));
    await h.emit("transcript-event", line("mic", "final", "I am speaking."));
    await h.emit("transcript-event", line("loopback", "final", "Hello. Can you tell me about a project you are proud of?"));
    h.live.setTestAudio(false);
    await h.emit("transcript-event", line("loopback", "final", "After the test."));
    const lines = h.state().transcriptLines;
    expect(lines.map((l) => [l.text, h.state().testAudioIds.has(l.id)])).toEqual([
      ["Before the test.", false],
      ["Hello. Can you tell me about a project you are proud of?", true],
      ["I am speaking.", false],
      ["After the test.", false],
    ]);
    const { el } = await mount(<SessionView state={h.state()} live={h.live} />);
    expect([...el.querySelectorAll(".live-transcript li")].map((li) => [li.hasAttribute("data-test-audio"), li.querySelector(".live-line-source").textContent])).toEqual([
      [false, "Other side: "],
      [true, "Test audio: "],
      [false, "You: "],
      [false, "Other side: "],
    ]);
  });

  it("starts each session with none", async () => {
    const h = await runningSession();
    h.live.setTestAudio(true);
    await h.emit("transcript-event", line("loopback", "final", "Test words."));
    expect(h.state().testAudioIds.size).toBe(1);
    await h.live.end();
    await h.live.closeSummary();
    h.live.setSettings({ thirdPartyNotified: true, sessionLineConfirmed: true });
    await h.live.start();
    expect(h.state().testAudioIds.size).toBe(0);
  });
});

describe("a finished card's actions", () => {
  const finished = (extra) => ({ id: "card-1", question: "What is a lock?", text: "A lock guards ```x```.", done: true, streaming: false, followUps: [], error: null, notesQuestions: [], ...extra });
  const labels = (el) => [...el.querySelectorAll(".answer-card-actions button, .answer-card-actions select")].map((b) => b.getAttribute("aria-label") || b.textContent);
  it.each([
    ["an account with Cloud AI answers", { reshapeable: true }, ["Again", "Shorter", "More detail", "Code language", "Helpful", "Not helpful"]],
    ["an answer from this computer only", { reshapeable: false, mode: "kept_local" }, ["Helpful", "Not helpful"]],
    ["a retryable error where Cloud AI answers", { reshapeable: true, text: "", error: "That answer didn't finish.", reaskable: true }, ["Ask again"]],
    ["a retryable error without Cloud AI answers", { reshapeable: false, text: "", error: "That answer didn't finish.", reaskable: true }, []],
  ])("for %s offer only what can be done", async (_, extra, want) => {
    const { el } = await mount(<AnswerCard card={finished(extra)} live={{}} />);
    expect(labels(el)).toEqual(want);
  });

  it("a pressed Helpful stays pressed, so the card shows it was taken", async () => {
    const h = await runningSession({ answerSource: "private" });
    await h.emit("live-answer-context-event", {
      source: "loopback", normalizedText: "when do deploys run", askedAs: "When do deploys run?", correlationId: "c1", answerPath: "kept_local_only",
      instantCard: { text: "Nightly at two.", passage: "Nightly at two." }, evidence: [],
    });
    const before = await mount(<AnswerCard card={h.state().liveAnswers[0]} live={h.live} />);
    await click(byText(before.el, "button", "Helpful"));
    const { el } = await mount(<AnswerCard card={h.state().liveAnswers[0]} live={h.live} />);
    expect(byText(el, "button", "Helpful").getAttribute("aria-pressed")).toBe("true");
    expect(byText(el, "button", "Not helpful").getAttribute("aria-pressed")).toBe("false");
  });
});

describe("the file a card's answer came from", () => {
  const card = (extra) => ({ id: "card-1", question: "When do deploys run?", text: "Nightly.", done: true, streaming: false, followUps: [], error: null, notesQuestions: [], evidence: [], ...extra });
  const passage = (relativePath, text, extra = {}) => ({ chunkId: `c-${relativePath}`, relativePath, text, contextHeader: "", page: null, ...extra });
  // Four files searched for one question, as an ordinary session gives them.
  const searched = [
    passage("ops/deploys.md", "Deploys run every night at two in the morning after the tests pass."),
    passage("ops/rollback.md", "A rollback restores the previous release from the artifact store."),
    passage("team/oncall.md", "The on-call engineer is paged when a deploy fails twice."),
    passage("notes/misc.md", "Lunch is at noon on Fridays."),
  ];
  it.each([
    ["an answer from a passage on this computer", { mode: "kept_local", instantPassage: { relativePath: "ops/deploys.md", contextHeader: "Schedule", page: 1 } }, "From ops/deploys.md: Schedule"],
    ["a passage of a paged file", { mode: "kept_local", instantPassage: { relativePath: "guide.pdf", contextHeader: "", page: 4 } }, "From guide.pdf, page 4"],
    ["a written answer of one sentence, four files searched", { mode: "grounded_refined", text: "Deploys run every night at two, after the tests pass.", evidence: searched }, "From ops/deploys.md"],
    [
      "a written answer whose sentences stand on two files",
      { mode: "grounded_refined", text: "Deploys run nightly at two in the morning. If a deploy fails twice, the on-call engineer is paged.", evidence: searched },
      "From ops/deploys.md, team/oncall.md",
    ],
    ["an answer that names the passages it used", { mode: "grounded_refined", text: "At two.", evidence: searched, references: [{ chunkId: "c-ops/rollback.md" }] }, "From ops/rollback.md"],
    ["an answer that stands on none of them", { mode: "general", text: "Most teams deploy during office hours to keep people around.", evidence: searched }, null],
    ["an answer without passages", {}, null],
    ["an answer still coming", { streaming: true, done: false, instantPassage: { relativePath: "a.md" } }, null],
    ["a failed answer", { text: "", error: "That answer didn't finish.", instantPassage: { relativePath: "a.md" } }, null],
  ])("%s", async (_, extra, want) => {
    const { el } = await mount(<AnswerCard card={card(extra)} live={{}} />);
    const line = el.querySelector(".answer-card-source");
    expect(line ? line.textContent : null).toBe(want);
  });

  it("shows a file's name isolated, with a direction override visible", async () => {
    const { el } = await mount(<AnswerCard card={card({ mode: "kept_local", instantPassage: { relativePath: "notes/\u202Egnp.md", contextHeader: "Intro" } })} live={{}} />);
    const line = el.querySelector(".answer-card-source");
    expect(line.textContent).toBe("From notes/[U+202E]gnp.md: Intro");
    expect([...line.querySelectorAll("bdi")].map((b) => b.textContent)).toEqual(["notes/[U+202E]gnp.md", "Intro"]);
  });

  it("comes with a card from the back end's answer context", async () => {
    const h = await runningSession({ answerSource: "private" });
    await h.emit("live-answer-context-event", {
      source: "loopback", normalizedText: "when do deploys run", askedAs: "When do deploys run?", correlationId: "c1", answerPath: "kept_local_only",
      instantCard: { text: "Deploys run every night at two.", passage: "Deploys run every night at two.", relativePath: "ops/deploys.md", contextHeader: "Schedule" }, evidence: [],
    });
    const { el } = await mount(<AnswerCard card={h.state().liveAnswers[0]} live={{}} />);
    expect(el.querySelector(".answer-card-source").textContent).toBe("From ops/deploys.md: Schedule");
  });

  it("names the file of a typed question's answer in a private session as for a spoken one", async () => {
    const best = { text: "Deploys run every night at two.", passage: "Deploys run every night at two.", relativePath: "ops/deploys.md", contextHeader: "Schedule", page: null };
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: best } });
    await h.live.typed("When do deploys run?");
    await flush();
    const { el } = await mount(<AnswerCard card={h.state().liveAnswers[0]} live={{}} />);
    expect(el.querySelector(".answer-card-source").textContent).toBe("From ops/deploys.md: Schedule");
  });

  it("names the one file a typed question's written answer came from in an ordinary session", async () => {
    const hits = searched.map((p) => ({ chunk_id: p.chunkId, text: p.text, context_header: "", origin: "local_folder", source_id: "s1", relative_path: p.relativePath, page: null }));
    const h = await runningSession({}, {
      script: { local_retrieval_search: hits },
      stream: async () => ({ type: "final", text: "They run every night at two in the morning, once the tests pass.", mode: "grounded_refined", references: [], followUps: [] }),
    });
    await h.live.typed("When do deploys run?");
    await flush();
    const { el } = await mount(<AnswerCard card={h.state().liveAnswers[0]} live={{}} />);
    expect(el.querySelector(".answer-card-source").textContent).toBe("From ops/deploys.md");
  });
});

describe("the start panel's answer sources", () => {
  it.each([
    [true, ["Only this computer", "Your material first", "Always Cloud AI"], "nothing goes to Cloud AI unless you ask for it on a card"],
    [false, ["Only this computer"], "Answers only from this computer."],
  ])("with Cloud AI answers %s offers %j and says %s", async (cloudAnswers, labels, said) => {
    const state = initialLiveState({ cloudAnswers, answerSource: "private" });
    const live = { getState: () => state, setSettings: () => {}, requestStart: () => {} };
    const { el } = await mount(<StartPanel state={state} live={live} />);
    // A group of one choice says it rather than offer a single radio button.
    const group = [...el.querySelectorAll('fieldset, [role="group"]')].find((f) => f.querySelector("legend, .live-choice-legend").textContent === "Answers from");
    expect([...group.querySelectorAll("strong")].map((s) => s.textContent)).toEqual(labels);
    expect(group.querySelectorAll('input[type="radio"]')).toHaveLength(labels.length > 1 ? labels.length : 0);
    expect(group.textContent).toContain(said);
    if (!cloudAnswers) expect(group.textContent).not.toContain("Cloud AI");
  });
});

describe("the running session's page", () => {
  it("puts the answers beside the conversation, so a new card comes in without moving the transcript or the typed question", async () => {
    const h = await runningSession();
    await h.live.typed("What is a lock?");
    await flush();
    const { el } = await mount(<SessionView state={h.state()} live={h.live} />);
    const stage = el.querySelector(".live-stage");
    const [conversation, answers] = stage.children;
    expect(conversation.querySelector(".live-transcript, form")).not.toBeNull();
    expect(answers.getAttribute("aria-label")).toBe("Answers");
    expect(answers.querySelector(".answer-card")).not.toBeNull();
    expect(conversation.contains(answers)).toBe(false);
  });
});

describe("a private session's summary", () => {
  it("lists the questions History keeps, each with its answer or none", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: { text: "A lock guards state." } } });
    await h.live.typed("What is a lock?");
    h.bridge.answer("local_best_passage", null);
    await h.live.typed("What is a fence?");
    await flush();
    await h.live.end();
    const { el } = await mount(<SummaryView summary={h.state().summary} live={h.live} />);
    const listed = [...el.querySelectorAll(".live-summary-questions li")].map((li) => [li.querySelector(".kept-question").textContent, li.querySelector(".kept-answer").textContent]);
    expect(listed).toEqual([
      ["What is a lock?", "A lock guards state."],
      ["What is a fence?", "No answer"],
    ]);
    const [{ session }] = h.bridge.called("private_session_save");
    expect(session.items.map((i) => i.question)).toEqual(listed.map(([q]) => q));
  });
});

describe("the summary of a private session whose save failed", () => {
  it("says why and what will become of it, and its Try again keeps it", async () => {
    let fails = true;
    const h = await runningSession({ answerSource: "private" }, { script: { private_session_save: () => { if (fails) throw "disk_full: No space left on device"; return "ps-2"; } } });
    await h.live.end();
    await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("failed"));
    const { el } = await mount(<SummaryView summary={h.state().summary} live={h.live} />);
    expect(el.textContent).toContain("Private session: it couldn't be saved in History just now: the disk is full. It will be in History as far as it was kept.");
    fails = false;
    await click(byText(el, "button", "Try again"));
    await vi.waitFor(() => expect(h.state().summary).toMatchObject({ privateKept: "kept", privateId: "ps-2" }));
    expect(h.bridge.called("private_session_save")).toHaveLength(2);
  });
});
