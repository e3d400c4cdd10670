// The live page acting on the phone's requests beyond questions and the end:
// corrections, card actions, notes and tags, the phone's own photo, a
// retake, keep going, the display language, and private answers that reach
// the phone.
import { describe, expect, it } from "vitest";
import { flush, liveFlowTests, READY, runningSession } from "./liveHarness.js";
import { until } from "../realtime/fakeSocket.js";
import { phoneNoteId } from "./remoteNote.js";

liveFlowTests();

const parsedNotes = (h) => h.bridge.called("note_put").map((c) => ({ ...c, note: JSON.parse(c.note) }));

describe("the phone's requests on the desktop", () => {
  it("a correction stops the card of the question it replaces and asks the corrected one, also sealed", async () => {
    let release;
    const h = await runningSession({}, {
      stream: (body, opts, n) =>
        n === 1
          ? new Promise((resolve) => {
              release = resolve;
              opts.signal.addEventListener("abort", () => resolve({ type: "aborted" }));
            })
          : { type: "final", text: `Answer to ${body.question}`, mode: "general", references: [], followUps: [] },
    });
    h.live.typed("When do deploys rum?");
    await flush();
    const heard = h.state().liveAnswers[0];
    expect(heard.streaming).toBe(true);
    await h.relay.requests({ type: "question.corrected", payload: { id: "q-0123456789abcdef", questionText: "When do deploys run?", replacesQuestionId: heard.questionId } });
    await flush();
    const [old, corrected] = h.state().liveAnswers;
    expect(old).toMatchObject({ stopped: true, done: true, correctedTo: "When do deploys run?" });
    expect(corrected).toMatchObject({ source: "phone", question: "When do deploys run?", text: "Answer to When do deploys run?", done: true });
    // A question that names the one it replaces is a correction too.
    await h.relay.requests({ type: "viewer.question_asked", payload: { id: "q-0123456789abcdeg", questionText: "Who owns deploys?", replacesQuestionId: corrected.questionId } });
    await flush();
    expect(h.state().liveAnswers.map((c) => c.question)).toEqual(["When do deploys rum?", "When do deploys run?", "Who owns deploys?"]);
    expect(h.state().liveAnswers[1].correctedTo).toBe("Who owns deploys?");
    release && release({ type: "final", text: "late" });
  });

  it.each([
    ["again", { action: "again" }, (b) => b.session.answerStyle === "by_question"],
    ["another style", { action: "style", style: "brief" }, (b) => b.session.answerStyle === "brief"],
    ["a follow-up", { action: "follow_up", question: "Why at night?" }, (b) => b.question === "Why at night?"],
  ])("a card action from the phone: %s", async (_, action, check) => {
    // Reshaping is Cloud AI's, so the account offers its answers.
    const h = await runningSession({}, { routes: { "/live/settings": { cloudAnswers: true } } });
    await h.live.typed("When do deploys run?");
    const card = h.state().liveAnswers[0];
    await h.relay.requests({ type: "answer.action_requested", payload: { answerId: card.id, ...action } });
    await flush();
    expect(h.streams).toHaveLength(2);
    expect(check(h.streams[1])).toBe(true);
    // An unknown card or action does nothing.
    await h.relay.requests({ type: "answer.action_requested", payload: { answerId: "nope", action: "again" } });
    await h.relay.requests({ type: "answer.action_requested", payload: { answerId: card.id, action: "shout" } });
    await flush();
    expect(h.streams).toHaveLength(2);
  });

  it("tags from the phone are the session's, shown and published; a note is kept with them, beside the last question, as the phone's", async () => {
    const h = await runningSession({}, { script: { note_put: true } });
    await h.live.typed("When do deploys run?");
    h.relay.requests({ type: "memory.tags_requested", payload: { id: "t-0123456789abcdef", tags: ["deploys", "ops"] } });
    await h.relay.requests({ type: "memory.tags_requested", payload: { id: "t-0123456789abcdeg", tags: ["ops", "oncall"] } });
    await flush();
    expect(h.state().memoryTags).toEqual(["deploys", "ops", "oncall"]);
    expect(h.relay.published.filter((p) => p[0] === "session.memory_tags").map((p) => p[1])).toEqual([
      { tags: ["deploys", "ops"] },
      { tags: ["deploys", "ops", "oncall"] },
    ]);
    await h.relay.requests({ type: "memory.note_requested", payload: { id: "n-0123456789abcdef", text: "Ask Dana about the freeze", tags: ["freeze"] } });
    await until(() => h.state().notice !== null);
    const [put] = parsedNotes(h);
    expect(put.workspaceId).toBe("ws1");
    // Its id is made from the session's and the phone's record: the same note sent again rewrites itself.
    const session = h.state().captureSessionId;
    expect(put.id).toBe(await phoneNoteId(session, "n-0123456789abcdef"));
    expect(put.id).toMatch(/^note-[0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(await phoneNoteId(session, "n-0123456789abcdeg")).not.toBe(put.id);
    expect(put.note).toEqual({ v: 1, text: "Ask Dana about the freeze", link: null, question: "When do deploys run?", tags: ["freeze", "deploys", "ops", "oncall"], source: "phone" });
    expect(h.state().notice).toBe("Your phone added a note: Ask Dana about the freeze");
  });

  it("the same record id in a later session keeps a note of its own beside the earlier one", async () => {
    let notes = [];
    const h = await runningSession({}, {
      script: {
        note_put: ({ id, note }) => {
          notes = [...notes.filter((n) => n.id !== id), { id, note }];
          return true;
        },
      },
    });
    const send = async (text) => {
      await h.relay.requests({ type: "memory.note_requested", payload: { id: "n-0123456789abcdef", text, tags: [] } });
      await until(() => h.state().notice === `Your phone added a note: ${text}`);
    };
    await send("Ask Dana about the freeze");
    const first = h.state().captureSessionId;
    await h.live.end();
    await h.live.closeSummary();
    h.live.setSettings(READY);
    await h.live.start();
    expect(h.state().captureSessionId).not.toBe(first);
    await send("Ask Lee about the rollout");
    expect(notes.map((n) => JSON.parse(n.note).text)).toEqual(["Ask Dana about the freeze", "Ask Lee about the rollout"]);
  });

  it("a note is kept whole beside a question too long to keep with it, which is left out", async () => {
    const h = await runningSession({}, { script: { note_put: true } });
    await h.live.typed(`${"Why ".repeat(1000)}then?`);
    await h.relay.requests({ type: "memory.note_requested", payload: { id: "n-0123456789abcdef", text: "Ask Dana", tags: [] } });
    await until(() => h.state().notice !== null);
    expect(parsedNotes(h).map((n) => [n.note.text, n.note.question])).toEqual([["Ask Dana", null]]);
  });

  // A note holds 8 tags: its own and the session's together. One that would
  // hold more is refused as a note too long is, in clear and sealed alike,
  // instead of kept without some of its tags.
  it.each([
    ["in clear", "local_first_cloud", (h, kind, record) => h.relay.requests({ type: `memory.${kind}_requested`, payload: record }), "memory.note_requested"],
    ["sealed", "private", (h, kind, record) => h.relay.sealed(`memory.${kind}_sealed`, record), "memory.note_sealed"],
  ])("a note whose tags and the session's are more than 8 is refused, %s; one that fills 8 is kept with all of them", async (_, answerSource, send, type) => {
    const h = await runningSession({ answerSource }, { script: { note_put: true } });
    await send(h, "tags", { id: "t-0123456789abcdef", tags: ["a1", "a2", "a3", "a4", "a5"] });
    await flush();
    expect(h.state().memoryTags).toEqual(["a1", "a2", "a3", "a4", "a5"]);
    await send(h, "note", { id: "n-0123456789abcdef", text: "Too many", tags: ["b1", "b2", "a1", "b3", "b4"] });
    await flush(50);
    const refusals = h.relay.published.filter((p) => p[0] === "request.refused").map((p) => p[1]);
    expect(refusals).toEqual([{ type, reason: "invalid", id: "n-0123456789abcdef" }]);
    expect(parsedNotes(h)).toEqual([]);
    expect(h.state().notice).toBeNull();
    // Shared with the session's, a tag counts once.
    await send(h, "note", { id: "n-0123456789abcdeg", text: "Just fits", tags: ["b1", "a1", "b2", "b3"] });
    await until(() => h.state().notice !== null);
    expect(parsedNotes(h).map((n) => n.note.tags)).toEqual([["b1", "a1", "b2", "b3", "a2", "a3", "a4", "a5"]]);
  });

  it("a note that can't be stored says so", async () => {
    const h = await runningSession({}, { script: { note_put: false } });
    await h.relay.requests({ type: "memory.note_requested", payload: { id: "n-0123456789abcdef", text: "Kept?", tags: [] } });
    await until(() => h.state().notice !== null);
    expect(h.state().notice).toBe("A note from your phone couldn't be kept on this computer.");
  });

  it("the phone's own photo is read by its draft; a retake captures anew; a picked question is asked by its text", async () => {
    const h = await runningSession({}, {
      script: { list_displays: [{ id: 1, name: "Only" }] },
      routes: {
        "/screenshots/drafts": () => ({ draftId: "d-desk", width: 1280, height: 720 }),
        "/screenshots/drafts/questions": { questions: [{ text: "Q one?" }, { text: "Q two?" }] },
      },
    });
    const phases = [];
    h.live.subscribe(() => phases.push(h.state().screenshot && h.state().screenshot.phase));
    await h.relay.requests({ type: "screenshot.send_requested", payload: { draftId: "d-phone", prompt: "the code", region: null } });
    await flush();
    // No preview of this computer's is being read: the page has none to draw.
    expect(phases).not.toContain("reading");
    expect(h.posted("/screenshots/drafts/questions")).toEqual([{ draftId: "d-phone", prompt: "the code", region: null }]);
    expect(h.relay.published).toContainEqual(["screenshot.analysed", { questions: ["Q one?", "Q two?"] }]);
    await h.relay.requests({ type: "screenshot.question_picked", payload: { questionText: "Q two?" } });
    await flush();
    expect(h.state().liveAnswers.map((c) => [c.source, c.question])).toEqual([["screenshot", "Q two?"]]);

    await h.relay.requests({ type: "screenshot.capture_requested", payload: {} });
    await flush();
    await h.relay.requests({ type: "screenshot.retake_requested", payload: {} });
    await flush();
    // The retake starts over: no capture is joined onto the one it replaces.
    expect(h.bridge.called("capture_screenshot")).toEqual([{ displayId: null, joinOnto: null }, { displayId: null, joinOnto: null }]);
    expect(h.relay.published.filter((p) => p[0] === "screenshot.preview_ready")).toHaveLength(2);
  });

  it("keep going marks activity and clears the warning", async () => {
    const h = await runningSession();
    await h.emit("live-inactivity", { kind: "warning", secondsLeft: 60 });
    expect(h.state().inactivityWarning).not.toBeNull();
    await h.relay.requests({ type: "session.keep_going_requested", payload: {} });
    await flush();
    expect(h.bridge.called("transcript_bridge_mark_activity")).toHaveLength(1);
    expect(h.state().inactivityWarning).toBeNull();
  });

  it("a display language from the phone is the language Cloud AI answers in; a bad one is refused", async () => {
    const h = await runningSession({}, { routes: { "/live/settings": { cloudAnswers: true } } });
    // The session's own, from the account, is published with what the phone may change.
    expect(h.relay.published.filter((p) => p[0] === "session.offers" || p[0] === "session.display_language")).toEqual([
      ["session.offers", { answerAgain: true, displayLanguage: true }],
      ["session.display_language", { language: "en" }],
    ]);
    await h.relay.requests({ type: "session.display_language", payload: { language: "de" } });
    await h.relay.requests({ type: "session.display_language", payload: { language: "<b>" } });
    expect(h.relay.published.filter((p) => p[0] === "session.display_language").slice(1)).toEqual([["session.display_language", { language: "de" }]]);
    expect(h.relay.published).toContainEqual(["request.refused", { type: "session.display_language", reason: "invalid" }]);
    await h.live.typed("When do deploys run?");
    expect(h.streams.at(-1).session.displayLanguage).toBe("de");
  });

  it.each([
    ["an account without Cloud AI answers", {}, {}],
    ["a private session", { answerSource: "private" }, { routes: { "/live/settings": { cloudAnswers: true } } }],
  ])("in %s the phone is offered neither another answer nor another language, and a request for either is refused", async (_, settings, options) => {
    const h = await runningSession(settings, { ...options, script: { local_best_passage: { text: "Deploys run at two." } } });
    expect(h.relay.published.filter((p) => p[0] === "session.offers")).toEqual([["session.offers", { answerAgain: false, displayLanguage: false }]]);
    await h.relay.requests({ type: "session.display_language", payload: { language: "de" } });
    expect(h.relay.published.filter((p) => p[0] === "session.display_language")).toEqual([]);
    expect(h.relay.published).toContainEqual(["request.refused", { type: "session.display_language", reason: "not_offered" }]);
    if (settings.answerSource) return;
    await h.live.typed("When do deploys run?");
    const card = h.state().liveAnswers[0];
    await h.relay.requests({ type: "answer.action_requested", payload: { answerId: card.id, action: "again" } });
    await flush();
    expect(h.streams).toHaveLength(1);
    expect(h.relay.published).toContainEqual(["request.refused", { type: "answer.action_requested", reason: "not_offered" }]);
  });

  it("a private session's answers from this computer reach the phone; its photos are refused", async () => {
    const h = await runningSession({ answerSource: "private" }, { script: { local_best_passage: { text: "Deploys run at two." } } });
    await h.relay.sealed("viewer.question_sealed", { id: "q-0123456789abcdef", questionText: "When do deploys run?" });
    await flush();
    const card = h.state().liveAnswers[0];
    expect(h.relay.published.filter((p) => p[0].startsWith("answer."))).toEqual([
      ["answer.started", { id: card.id, question: "When do deploys run?" }],
      ["answer.completed", { id: card.id, text: "Deploys run at two." }],
    ]);
    await h.relay.requests({ type: "screenshot.send_requested", payload: { draftId: "d-phone", prompt: "", region: null } });
    await flush();
    expect(h.posted("/screenshots/drafts/questions")).toEqual([]);
    expect(h.state().notice).toBe("This is a private session. Screenshot questions need Cloud AI, so they are off.");
  });
});
