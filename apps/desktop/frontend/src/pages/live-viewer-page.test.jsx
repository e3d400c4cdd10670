// The viewer page drawn from a follower's view, and the requests its
// controls make of that follower.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { byText, click, mount, queryByText, settle, submit, type, unmountAll } from "../testing/render.jsx";
import { applyEvent, initialView, REFUSED_TEXTS, VIEWER_TEXTS } from "../lib/realtime/viewer.js";
import { LiveViewerPage } from "./live-viewer-page.jsx";

afterEach(async () => {
  await unmountAll();
  window.history.replaceState(null, "", "/");
});

// A follower the test drives: `apply` feeds it published events, every call is kept.
function fakeFollower(start = {}) {
  const calls = [];
  let onChange = () => {};
  let view = { ...initialView(), link: "connected", sessionId: "rs-1", looking: false, ...start };
  const ok = (name) => (...args) => {
    calls.push([name, ...args]);
    return name === "sendScreenshot" ? { ok: true } : Promise.resolve({ ok: true });
  };
  const follower = {
    get view() {
      return view;
    },
    ask: ok("ask"),
    correct: ok("correct"),
    tag: ok("tag"),
    note: ok("note"),
    sendPhoto: ok("sendPhoto"),
    sendScreenshot: ok("sendScreenshot"),
    control: ok("control"),
    close: vi.fn(),
  };
  const make = vi.fn((options) => {
    onChange = options.onChange;
    return follower;
  });
  const set = async (next) => {
    view = next;
    await act(async () => onChange(view));
  };
  return {
    make,
    calls,
    set,
    apply: async (...events) => {
      let v = view;
      for (const [type, payload] of events) v = applyEvent(v, type, payload);
      await set(v);
    },
  };
}

const field = (el, name) => el.querySelector(`[name=${name}]`);
const formOf = (el, name) => field(el, name).closest("form");

describe("the viewer page", () => {
  it("shows a question and its answer streaming in, then the answer done with its chip", async () => {
    const f = fakeFollower();
    const { el } = await mount(<LiveViewerPage follow={f.make} />);
    expect(el.textContent).toContain("Questions appear here as they come up.");
    await f.apply(["question.detected", { id: "q1", text: "When do deploys run?" }], ["answer.started", { id: "c1", question: "When do deploys run?" }]);
    const card = el.querySelector(".answer-card");
    expect(card.getAttribute("aria-busy")).toBe("true");
    expect(card.querySelector(".answer-card-text").textContent).toBe("Looking in your documents...");
    await f.apply(["answer.delta", { id: "c1", text: "Every night " }], ["answer.delta", { id: "c1", text: "at two." }]);
    expect(card.querySelector(".answer-card-text").textContent).toBe("Every night at two.");
    expect(queryByText(card, "button", "Answer again")).toBeNull();
    await f.apply(["answer.completed", { id: "c1", text: "Every night at two." }], ["session.answer_chip", { chip: "Your notes" }]);
    expect(card.hasAttribute("aria-busy")).toBe(false);
    expect(card.querySelector(".chip").textContent).toBe("Your notes");
    // Another answer is offered only where the computer said it gives one.
    expect(queryByText(card, "button", "Answer again")).toBeNull();
    await f.apply(["session.offers", { answerAgain: true, displayLanguage: false }]);
    await click(byText(card, "button", "Answer again"));
    expect(f.calls).toEqual([["control", "answer.action_requested", { answerId: "c1", action: "again" }]]);
    expect([...el.querySelectorAll(".viewer-question-text")].map((n) => n.textContent)).toEqual(["When do deploys run?"]);
  });

  it("asks, corrects a question, adds a note and tags, and says each was sent", async () => {
    const f = fakeFollower();
    const { el } = await mount(<LiveViewerPage follow={f.make} />);
    await f.apply(["question.detected", { id: "q1", text: "When do deploys rum?" }]);
    await type(field(el, "viewerQuestion"), "Is there a freeze in March?");
    await submit(formOf(el, "viewerQuestion"));
    expect(el.textContent).toContain("Sent to your computer.");
    expect(field(el, "viewerQuestion").value).toBe("");
    await click(el.querySelector('[aria-label="Correct \\"When do deploys rum?\\""]'));
    await type(field(el, "correctedQuestion"), "When do deploys run?");
    await submit(formOf(el, "correctedQuestion"));
    // The correction form closes once sent, and says so.
    expect(field(el, "correctedQuestion")).toBeNull();
    expect(el.querySelector(".viewer-questions").textContent).toContain("Correction sent to your computer.");
    await type(field(el, "viewerNote"), "Ask Dana about the freeze");
    await submit(formOf(el, "viewerNote"));
    await type(field(el, "viewerTags"), "ops, deploys");
    await submit(formOf(el, "viewerTags"));
    expect(el.textContent).toContain("Note sent to your computer.");
    expect(el.textContent).toContain("Tags sent to your computer.");
    expect(f.calls).toEqual([
      ["ask", "Is there a freeze in March?"],
      ["correct", "q1", "When do deploys run?"],
      ["note", "Ask Dana about the freeze"],
      ["tag", ["ops", "deploys"]],
    ]);
    await f.apply(["session.memory_tags", { tags: ["ops", "deploys"] }]);
    await f.set({ ...f.make.mock.results[0].value.view, notes: [{ id: "n1", text: "Ask Dana about the freeze", tags: [] }] });
    expect(el.textContent).toContain("Tags for this session: ops, deploys");
    expect(el.querySelector(".viewer-notes").textContent).toBe("Ask Dana about the freeze");
  });

  it("a refused request shows the follower's reason", async () => {
    const f = fakeFollower();
    const { el } = await mount(<LiveViewerPage follow={f.make} />);
    f.make.mock.results[0].value.tag = async () => ({ ok: false, error: VIEWER_TEXTS.badTags });
    await type(field(el, "viewerTags"), "Ops!");
    await submit(formOf(el, "viewerTags"));
    expect(el.querySelector(".viewer-tags [role=alert]").textContent).toBe(VIEWER_TEXTS.badTags);
    expect(field(el, "viewerTags").value).toBe("Ops!");
  });

  it("works the session's controls: style, language, keep going, consent, end and objection each after a second tap", async () => {
    const f = fakeFollower();
    const { el } = await mount(<LiveViewerPage follow={f.make} />);
    await click(el.querySelector("input[name=viewerAnswerStyle][value=brief]"));
    // The language of the answers is offered only where the computer said it applies one.
    expect(field(el, "viewerDisplayLanguage")).toBeNull();
    await f.apply(["session.offers", { answerAgain: false, displayLanguage: true }]);
    const select = field(el, "viewerDisplayLanguage");
    await act(async () => {
      select.value = "de";
      select.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await f.apply(["session.inactivity_warning", { endsAt: Date.now() + 60000 }], ["session.reconsent_due", { dueAt: Date.now() + 600000 }], ["session.speech_busy", { busy: true }], ["session.viewers", { count: 2 }]);
    expect(el.textContent).toContain("No one has spoken for a while.");
    expect(el.textContent).toContain("Consent for this session runs out at");
    expect(el.textContent).toContain("Your computer's speech to text is falling behind");
    expect(el.textContent).toContain("2 devices follow this session.");
    await click(byText(el, "button", "Keep going"));
    await click(byText(el, "button", "Confirm again"));
    await click(byText(el, "button", "End the session"));
    expect(f.calls.map((c) => c[1])).not.toContain("session.end_requested");
    await click(byText(el, "button", "End it now"));
    await click(byText(el, "button", "Keep it running"));
    await click(byText(el, "button", "Someone objected"));
    expect(f.calls.map((c) => c[1])).not.toContain("session.objection_requested");
    expect(el.textContent).toContain("Someone objected? Your computer stops capturing at once and ends the session.");
    await click(byText(el, "button", "Keep it running"));
    await click(byText(el, "button", "Someone objected"));
    await click(byText(el, "button", "Stop capturing now"));
    expect(f.calls).toEqual([
      ["control", "session.answer_style", { style: "brief" }],
      ["control", "session.display_language", { language: "de" }],
      ["control", "session.keep_going_requested"],
      ["control", "session.consent_renewed"],
      ["control", "session.end_requested"],
      ["control", "session.objection_requested"],
    ]);
    await f.apply(["session.answer_style", { style: "detailed" }]);
    expect(el.querySelector("input[name=viewerAnswerStyle]:checked").value).toBe("detailed");
  });

  it("asks for the computer's screenshot, sends or retakes its preview, picks a question, and sends a photo from a file", async () => {
    const f = fakeFollower();
    const { el } = await mount(<LiveViewerPage follow={f.make} />);
    await click(byText(el, "button", "Screenshot your computer"));
    await f.apply(["screenshot.preview_ready", { draftId: "d1", width: 1280, height: 720 }]);
    expect(el.textContent).toContain("Your computer took a screenshot.");
    await type(field(el, "screenshotPrompt"), "the code");
    await click(byText(el, "button", "Take it again"));
    await click(byText(el, "button", "Send the screenshot"));
    await f.apply(["screenshot.analysed", { questions: ["Q one?", "Q two?"] }]);
    await click(byText(el, "button", "Q two?"));
    await f.apply(["screenshot.failed", { message: "No question was found in the screenshot." }]);
    expect(el.textContent).toContain("No question was found in the screenshot.");
    const input = field(el, "viewerPhoto");
    expect(byText(el, "button", "Send the photo").disabled).toBe(true);
    const photo = new File([new Uint8Array([1, 2])], "q.png", { type: "image/png" });
    Object.defineProperty(input, "files", { value: [photo], configurable: true });
    await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
    await submit(input.closest("form"));
    expect(f.calls).toEqual([
      ["control", "screenshot.capture_requested"],
      ["control", "screenshot.retake_requested"],
      ["sendScreenshot", "d1", "the code"],
      ["control", "screenshot.question_picked", { questionText: "Q two?" }],
      ["sendPhoto", photo, "the code"],
    ]);
  });

  it("has one primary button: Ask, or Send the screenshot while a screenshot waits", async () => {
    const f = fakeFollower();
    const { el } = await mount(<LiveViewerPage follow={f.make} />);
    const primaries = () => [...el.querySelectorAll("button.primary")].map((b) => b.textContent);
    expect(primaries()).toEqual(["Ask"]);
    await f.apply(["screenshot.preview_ready", { draftId: "d1", width: 1280, height: 720 }]);
    expect(primaries()).toEqual(["Send the screenshot"]);
  });

  it("a private session opened with the link's key takes requests but offers no photos; a wrong key is named", async () => {
    window.history.replaceState(null, "", `/live#k=${"A".repeat(43)}`);
    const f = fakeFollower();
    const { el } = await mount(<LiveViewerPage follow={f.make} />);
    expect(f.make.mock.calls[0][0].key).not.toBeNull();
    expect(window.location.hash).toBe("");
    await f.apply(["session.private", {}]);
    expect(el.textContent).toContain("Private session: what shows here is opened with this link's key, on this device.");
    expect(el.textContent).toContain(VIEWER_TEXTS.privatePhotos);
    expect(field(el, "viewerPhoto")).toBeNull();
    expect(field(el, "viewerQuestion")).not.toBeNull();
    await f.set({ ...f.make.mock.results[0].value.view, refused: 1 });
    expect(el.textContent).toContain(VIEWER_TEXTS.wrongKey);
    expect(el.textContent).not.toContain("Private session: what shows here is opened");
  });

  it("a private session without the key, and an ended one, take no requests", async () => {
    const f = fakeFollower();
    const { el } = await mount(<LiveViewerPage follow={f.make} />);
    await f.apply(["session.private", {}]);
    expect(el.textContent).toContain(VIEWER_TEXTS.noKey);
    expect(field(el, "viewerQuestion")).toBeNull();
    expect(queryByText(el, "button", "End the session")).toBeNull();
    const g = fakeFollower({ ended: true });
    const ended = await mount(<LiveViewerPage follow={g.make} />);
    expect(ended.el.textContent).toContain("The live session has ended.");
    expect(field(ended.el, "viewerNote")).toBeNull();
  });

  it("a request the computer refused is said, each time anew", async () => {
    const f = fakeFollower();
    const { el } = await mount(<LiveViewerPage follow={f.make} />);
    await f.apply(["request.refused", { type: "viewer.question_asked", reason: "too_many" }]);
    const alert = () => [...el.querySelectorAll("[role=alert]")].map((n) => n.textContent);
    expect(alert()).toEqual([REFUSED_TEXTS.too_many]);
    await f.apply(["request.refused", { type: "memory.note_requested", reason: "invalid" }]);
    expect(alert()).toEqual([REFUSED_TEXTS.invalid]);
  });

  it("an account without a relay says so plainly and offers nothing else", async () => {
    const f = fakeFollower({ noRelay: true, sessionId: null, link: "error" });
    const { el } = await mount(<LiveViewerPage follow={f.make} />);
    await settle();
    expect(el.textContent).toBe(`Live${VIEWER_TEXTS.noRelay}`);
  });
});
