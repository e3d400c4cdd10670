import { removeFakeBridge } from "../../testing/fakeBridge.js";
import { describe, expect, it } from "vitest";
import { flush, liveFlowTests, liveHarness, runningSession } from "./liveHarness.js";

liveFlowTests();

const DRAFTS = {
  "/consents": (body) => ({ consentId: body.screenshot ? "cns_shot" : "cns_1" }),
  "/screenshots/drafts": (body) => ({ draftId: `d${body.joinOnto ? "2" : "1"}`, width: 1280, height: 720 }),
};

describe("screenshot questions", () => {
  it("without a session, or in a private one, say why not", async () => {
    const idle = liveHarness();
    await idle.live.screenshot();
    expect(idle.state().notice).toBe("No live session is running.");
    removeFakeBridge();
    const h = await runningSession({ answerSource: "private" });
    await h.live.screenshot();
    expect(h.state().notice).toBe("This is a private session. Screenshot questions need Cloud AI, so they are off.");
    expect(h.bridge.called("capture_screenshot")).toEqual([]);
  });

  it("asks for consent, then the display, captures, joins a second capture and asks the one question found", async () => {
    const displays = [{ id: 1, name: "Laptop" }, { id: 2, name: "Monitor" }];
    const h = await runningSession({}, {
      script: { list_displays: displays },
      routes: { ...DRAFTS, "/consents": DRAFTS["/consents"], "/screenshots/drafts/questions": { questions: [{ text: "What does f return?" }] } },
    });
    await h.live.screenshot();
    expect(h.state().screenshot.phase).toBe("consent");
    await h.live.recordScreenshotConsent();
    expect(h.posted("/consents").at(-1)).toMatchObject({ screenshot: true, captureSessionId: "id-1", liveSessionId: "live-1", policyVersion: 6 });
    expect(h.state().screenshot).toMatchObject({ phase: "display", displays });
    await h.live.chooseDisplay(2);
    expect(localStorage.getItem("brisvander.screenshotDisplay")).toBe("2");
    expect(h.bridge.called("capture_screenshot")).toEqual([{ displayId: 2, joinOnto: null }]);
    expect(h.state().screenshot).toMatchObject({ phase: "preview", draft: { draftId: "d1", width: 1280, height: 720 } });
    expect(h.relay.published).toContainEqual(["screenshot.preview_ready", { draftId: "d1", width: 1280, height: 720 }]);
    await h.live.screenshot();
    expect(h.bridge.called("capture_screenshot")[1]).toEqual({ displayId: 2, joinOnto: "aGk=" });
    expect(h.state().screenshot.draft.draftId).toBe("d2");
    expect(h.bridge.called("live_shortcut_raise_main")).toHaveLength(1);
    await h.live.sendScreenshot({ prompt: "the code" });
    expect(h.posted("/screenshots/drafts/questions")).toEqual([{ draftId: "d2", prompt: "the code", region: null }]);
    expect(h.state().liveAnswers.map((c) => [c.source, c.question])).toEqual([["screenshot", "What does f return?"]]);
  });

  it("several questions are listed and published, and the picked one is asked; a failed capture says so", async () => {
    const h = await runningSession({}, {
      routes: { ...DRAFTS, "/screenshots/drafts/questions": { questions: [{ text: "Q one?" }, { text: "Q two?" }] } },
      script: { list_displays: [{ id: 1, name: "Only" }] },
    });
    h.live.sessionForTests().screenshotConsent = true;
    await h.live.screenshot();
    await h.live.sendScreenshot();
    expect(h.state().screenshot).toMatchObject({ phase: "pick", questions: [{ text: "Q one?" }, { text: "Q two?" }] });
    expect(h.relay.published).toContainEqual(["screenshot.analysed", { questions: ["Q one?", "Q two?"] }]);
    await h.live.pickScreenshotQuestion("Q two?");
    expect(h.state().liveAnswers.map((c) => c.question)).toEqual(["Q two?"]);
    h.bridge.answer("capture_screenshot", () => {
      throw "screenshot_portal_missing: The name org.freedesktop.portal.Desktop was not provided by any .service files";
    });
    await h.live.screenshot();
    expect(h.state().notice).toBe(
      "Could not capture the screen: your desktop has no screenshot portal. Install your desktop's screenshot portal " +
        "(xdg-desktop-portal-gnome on GNOME, xdg-desktop-portal-kde on KDE Plasma), then try again.",
    );
  });
});

describe("the phone and other languages", () => {
  it.each([
    ["a session followed from the web application's live page", { answerSource: "local_first_cloud" }, {}, /^https:\/\/web\.test\/live$/],
    ["a private session's link carries its key in the fragment", { answerSource: "private" }, {}, /^https:\/\/web\.test\/live#k=[A-Za-z0-9_-]{43}$/],
    ["an account service without a relay socket shows no link", { answerSource: "local_first_cloud" }, { relayLink: async () => ({ address: "brisvander://localhost/account", deviceId: "d", refreshToken: "t" }) }, null],
  ])("the phone's link: %s", async (_, settings, deps, link) => {
    const h = await runningSession(settings, { deps: { webOrigin: "https://web.test", ...deps } });
    await flush();
    if (link) expect(h.state().phoneLink).toMatch(link);
    else expect(h.state().phoneLink).toBeNull();
    if (settings.answerSource === "private") expect(h.relay.opened[0].sealKey).not.toBeNull();
    await h.live.end();
    expect(h.state().phoneLink).toBeNull();
  });

  it("phone requests end the session, ask a question and renew consent", async () => {
    const h = await runningSession();
    await h.relay.requests({ type: "viewer.question_asked", payload: { id: "q-0123456789abcdef", questionText: "From the phone?" } });
    await flush();
    // A session that is not private has no key: a sealed question is not taken.
    await h.relay.requests({ type: "viewer.question_sealed", payload: { v: 1, iv: "AAAAAAAAAAAAAAAA", ciphertext: "AAAA" } });
    await flush();
    expect(h.state().liveAnswers.map((c) => [c.source, c.question])).toEqual([["phone", "From the phone?"]]);
    await h.relay.requests({ type: "session.end_requested", payload: {} });
    await flush(200);
    expect(h.state().summary.reasonLines).toEqual(["Ended from your phone."]);
  });

  it("the answer style follows the phone and is published when changed here", async () => {
    const h = await runningSession();
    await h.relay.requests({ type: "session.answer_style", payload: { style: "brief" } });
    expect(h.state().answerStyle).toBe("brief");
    await h.relay.requests({ type: "session.answer_style", payload: { style: "loud" } });
    expect(h.state().answerStyle).toBe("brief");
    h.live.setSettings({ answerStyle: "detailed" });
    expect(h.relay.published.filter((p) => p[0] === "session.answer_style").map((p) => p[1])).toEqual([{ style: "brief" }, { style: "detailed" }]);
    await h.live.typed("Q?");
    expect(h.streams[0].session.answerStyle).toBe("detailed");
  });

  it("in a French session each final line of the other side goes to question detection with the one before, and a found question is asked", async () => {
    localStorage.setItem("brisvander.liveSettings.ws1", JSON.stringify({ liveLanguage: "fr" }));
    const h = await runningSession({}, { routes: { "/live/questions/detect": (b) => (b.text.endsWith("?") ? { question: b.text } : {}) } });
    h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "Bonjour." });
    h.bridge.emit("transcript-event", { kind: "final", source: "mic", text: "Salut." });
    h.bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "Pourquoi Rust ?" });
    await flush();
    expect(h.posted("/live/questions/detect")).toEqual([
      { liveSessionId: "live-1", text: "Bonjour.", previous: null },
      { liveSessionId: "live-1", text: "Pourquoi Rust ?", previous: "Bonjour." },
    ]);
    expect(h.state().liveAnswers.map((c) => c.question)).toEqual(["Pourquoi Rust ?"]);
    // English-only events are not for this session.
    h.bridge.emit("question-trigger-event", { kind: "triggered", source: "loopback", text: "Why?", normalizedText: "why" });
    await flush();
    expect(h.state().detectedQuestions).toHaveLength(1);
  });
});

describe("the summary after an objection", () => {
  it("the ticked box deletes the session on closing; a failure says so and keeps the summary", async () => {
    let fail = true;
    const h = await runningSession({}, {
      routes: {
        "/prep/sessions/live/delete": () => {
          if (fail) throw new Error("down");
          return { ok: true };
        },
      },
    });
    await h.live.end("objection");
    expect(await h.live.closeSummary()).toBe(false);
    expect(h.state().summary.deleteError).toBe("Couldn't delete this session. Try again.");
    fail = false;
    expect(await h.live.closeSummary()).toBe(true);
    expect(h.posted("/prep/sessions/live/delete")).toEqual([{ sessionId: "live-1" }, { sessionId: "live-1" }]);
    expect(h.state().summary).toBeNull();
  });

  it("an unticked box deletes nothing", async () => {
    const h = await runningSession();
    await h.live.end("objection");
    h.live.setDeleteTicked(false);
    expect(await h.live.closeSummary()).toBe(true);
    expect(h.posted("/prep/sessions/live/delete")).toEqual([]);
  });
});

describe("speech that can't keep up", () => {
  it("the busy notice offers cloud speech when the account has it, and switching restarts transcription with the cloud, paused again", async () => {
    const h = await runningSession({ sessionType: "mock_interview" }, { routes: { "/live/settings": { cloudSpeech: true, vendors: ["deepgram"] } } });
    await h.live.togglePause();
    h.live.setSpeechBusy(true);
    expect(h.state().speechBusy).toEqual({ busy: true, canSwitch: true });
    expect(h.relay.published).toContainEqual(["session.speech_busy", { busy: true }]);
    const from = h.log.length;
    await h.live.switchToCloud();
    expect(h.names().slice(from)).toEqual(["transcript_bridge_stop", "transcript_bridge_start", "transcript_bridge_pause"]);
    expect(h.bridge.called("transcript_bridge_start").at(-1)).toEqual({ sessionShape: "interview", micQuestions: "clarify_only", cloud: { sources: ["loopback"], vendors: ["deepgram"], keyterms: [] } });
    expect(h.state()).toMatchObject({ speechTier: { tier: "cloud", reason: null }, speechBusy: null });
  });

  it("a private session is never switched", async () => {
    const h = await runningSession({ answerSource: "private" }, { routes: { "/live/settings": { cloudSpeech: true } } });
    h.live.setSpeechBusy(true);
    expect(h.state().speechBusy).toEqual({ busy: true, canSwitch: false });
    await h.live.switchToCloud();
    expect(h.bridge.called("transcript_bridge_start")).toHaveLength(1);
  });
});
