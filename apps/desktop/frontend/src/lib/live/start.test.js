import { describe, expect, it, vi } from "vitest";
import { resetSpeechModelWantForTests, SPEECH_MODEL_MISSING } from "../bindings/transcriptionBridge.js";
import { ApiError } from "../apiClient.js";
import { READY, flush, liveFlowTests, liveHarness, runningSession } from "./liveHarness.js";
import { deferred } from "../../testing/fakeBridge.js";
import { TEXT } from "./texts.js";
import { clearSession, readSession, saveSession, signOut } from "../session.js";
import { DATA_FOLDER_GONE_REFUSAL, tellDataFolder } from "../dataFolder.js";

liveFlowTests();

describe("start order and arguments", () => {
  const ROWS = [
    {
      name: "a mock interview on this computer",
      settings: { sessionType: "mock_interview", answerSource: "local_first_cloud" },
      start: { sessionShape: "interview", micQuestions: "clarify_only" },
      account: true,
    },
    {
      name: "live assistance, cloud speech of the other side on a call",
      settings: { sessionType: "ai_permitted_session", answerSource: "local_first_cloud", othersAre: "on_call" },
      start: { sessionShape: "live", micQuestions: "all", cloud: { sources: ["loopback"], vendors: ["deepgram"], keyterms: [] } },
      account: true,
    },
    {
      name: "accessibility support in the room: the microphone is the cloud stream",
      settings: { sessionType: "accessibility_supported", answerSource: "always_cloud", othersAre: "in_room" },
      start: { sessionShape: "live", micQuestions: "all", cloud: { sources: ["mic"], vendors: ["deepgram"], keyterms: [] } },
      account: true,
    },
    {
      name: "a private session is English on this computer with no account session",
      settings: { sessionType: "ai_permitted_session", answerSource: "private" },
      stored: { "brisvander.liveSettings.ws1": JSON.stringify({ liveLanguage: "fr" }) },
      start: { sessionShape: "live", micQuestions: "all" },
      account: false,
    },
    {
      name: "a French mock interview speaks to the cloud with both languages",
      settings: { sessionType: "mock_interview", answerSource: "local_first_cloud" },
      stored: { "brisvander.liveSettings.ws1": JSON.stringify({ liveLanguage: "fr" }), "brisvander.micQuestions.ws1": "off" },
      start: { sessionShape: "interview", micQuestions: "off", cloud: { sources: ["loopback"], vendors: ["deepgram"], keyterms: [], languages: ["fr", "en"] } },
      account: true,
      liveLanguage: "fr",
    },
    {
      name: "session notices turned off in Settings: the session's desktop notices are left out",
      settings: { sessionType: "ai_permitted_session", answerSource: "private" },
      stored: { "brisvander.notifyEvents": JSON.stringify({ sessions: false, folders: true }) },
      start: { sessionShape: "live", micQuestions: "all", notices: false },
      account: false,
    },
    {
      name: "the user's choice of speech on this computer, with vocabulary as key terms",
      settings: { sessionType: "ai_permitted_session", answerSource: "local_first_cloud", speech: "computer" },
      acct: { vocabulary: ["Kubernetes", "gRPC"] },
      start: { sessionShape: "live", micQuestions: "all", keyterms: ["Kubernetes", "gRPC"] },
      account: true,
    },
  ];

  it.each(ROWS)("$name", async (row) => {
    for (const [k, v] of Object.entries(row.stored || {})) localStorage.setItem(k, v);
    const h = await runningSession(row.settings, { routes: { "/live/settings": { vendors: ["deepgram"], cloudSpeech: true, ...(row.acct || {}) } } });
    expect(h.bridge.called("transcript_bridge_start")).toEqual([row.start]);
    const order = h.names().filter((n) => !n.startsWith("GET"));
    const expected = [
      "capture_permission_status",
      "POST /consents",
      "capture_session_start",
      ...(row.account ? ["POST /prep/sessions/live"] : []),
      "note_list",
      "transcript_bridge_start",
      "live_shortcuts_set",
    ];
    expect(order.filter((n) => expected.includes(n))).toEqual(expected);
    expect(h.relay.opened).toHaveLength(1);
    expect(h.relay.opened[0].liveLanguage).toBe(row.liveLanguage ?? null);
    if (row.account) {
      const body = h.posted("/prep/sessions/live")[0];
      expect(body.consentId).toBe("cns_1");
      expect(body.liveLanguage).toBe(row.liveLanguage);
    }
    expect(h.state()).toMatchObject({ active: true, busy: false, status: "Live capture started.", error: null });
  });

  it("records the consent with its fields, policy version 6 and the digests of the shown texts", async () => {
    const h = await runningSession({ sessionType: "ai_permitted_session", answerSource: "always_cloud" });
    const [consent] = h.posted("/consents");
    expect(consent).toMatchObject({
      captureMic: true, captureLoopback: true, screenshot: false, liveAnswers: true, externalModels: true, thirdPartyNotified: true,
      answerSource: "always_cloud", policyVersion: 6,
    });
    expect(Object.keys(consent.textDigests).sort()).toEqual(["disclosure", "permission", "presented", "responsibility"]);
    for (const digest of Object.values(consent.textDigests)) expect(digest).toMatch(/^[0-9a-f]{64}$/);
  });

  it("names the shortcuts another app holds", async () => {
    const h = await runningSession({}, { script: { live_shortcuts_set: ["screenshot", "answer"] } });
    expect(h.bridge.called("live_shortcuts_set")[0].bindings).toEqual([
      { action: "screenshot", keys: "Ctrl+Alt+S" },
      { action: "answer", keys: "Ctrl+Alt+A" },
      { action: "click_through", keys: "Ctrl+Alt+T" },
    ]);
    expect(h.state().notice).toBe("Ctrl+Alt+S, Ctrl+Alt+A are in use by another app. Change it in Settings, This computer.");
    expect(h.bridge.called("live_compact_window_update").at(-1).update.clickThroughKey).toBe("Ctrl+Alt+T");
  });

  it.each([
    ["a session that may use Cloud AI takes the screenshot question's key", "local_first_cloud", ["screenshot", "answer", "click_through"]],
    ["a private session, which has no screenshot questions, leaves that key to the other apps", "private", ["answer", "click_through"]],
  ])("shortcuts: %s", async (_, answerSource, actions) => {
    const h = await runningSession({ answerSource });
    expect(h.bridge.called("live_shortcuts_set").map((c) => c.bindings.map((b) => b.action))).toEqual([actions]);
    expect(h.bridge.called("live_shortcuts_set")[0].bindings.every((b) => typeof b.keys === "string" && b.keys !== "")).toBe(true);
  });

  it.each([
    [
      "where the desktop has none, says so rather than naming them taken",
      { live_shortcuts_set: ["screenshot", "answer", "click_through"], desktop_limits: { shortcuts: "global shortcuts are not available on Wayland", keepOnTop: null } },
      "Global shortcuts are not available on Wayland sessions, so these keys do nothing here.",
      "shortcuts",
    ],
    ["names to the compact window no key another app holds", { live_shortcuts_set: ["click_through"] }, "Ctrl+Alt+T is in use by another app. Change it in Settings, This computer.", null],
  ])("shortcuts: %s", async (_, script, notice, limit) => {
    const h = await runningSession({}, { script });
    expect(h.state().notice).toBe(notice);
    expect(h.state().noticeLimit).toBe(limit);
    expect(h.bridge.called("live_compact_window_update").at(-1).update.clickThroughKey).toBeNull();
  });

  // The session runs (End is offered) while the start still takes its
  // shortcuts: an end then gives back what the start takes after it.
  it.each([
    [
      "the shortcut listener",
      (h, held) => {
        const shell = window.__bvShell;
        const listen = shell.listen;
        shell.listen = (event, fn) => (event === "live-shortcut" ? held.promise.then(() => listen(event, fn)) : listen(event, fn));
      },
    ],
    ["the keys", (h, held) => h.bridge.answer("live_shortcuts_set", () => held.promise.then(() => ["screenshot"]))],
  ])("an end while the start waits for %s leaves no key held, no listener and no notice", async (_, hold) => {
    const held = deferred();
    const h = liveHarness({ script: { live_shortcuts_set: ["screenshot"] } });
    hold(h, held);
    h.live.setSettings({ ...READY });
    const started = h.live.start();
    await vi.waitFor(() => expect(h.state().active).toBe(true));
    const ending = h.live.end("user");
    // The end is at its last steps, the shortcuts' among them.
    await vi.waitFor(() => expect(h.names()).toContain("capture_session_stop"));
    await flush(50);
    held.resolve();
    await started;
    await ending;
    await flush(50);
    expect(h.state()).toMatchObject({ active: false, notice: null });
    expect(h.bridge.listeners("live-shortcut")).toBe(0);
    const keys = h.names().filter((n) => n === "live_shortcuts_set" || n === "live_shortcuts_release");
    expect(keys.at(-1)).toBe("live_shortcuts_release");
  });

  it("indexes the session files' texts, leaving out blank ones", async () => {
    const files = [
      { name: "cv", text: "Ten years of Java.", aboutYou: true },
      { name: "job", text: "   " },
    ];
    const h = await runningSession({}, { deps: { sessionFiles: () => files } });
    expect(h.bridge.called("session_files_index")).toEqual([{ files: [{ name: "cv", text: "Ten years of Java." }] }]);
  });
});

describe("start failures", () => {
  const FAILS = [
    { name: "not connected", deps: { enrolled: () => false }, error: "Connect this computer before starting a live session." },
    {
      name: "microphone denied",
      script: { capture_permission_status: { microphone: "denied", system_audio: "granted" } },
      error: "Microphone access is off for Brisvander. Allow it in your system's privacy settings, then press Start again.",
    },
    { name: "not told the others", settings: { thirdPartyNotified: false }, error: "Confirm that you have told the other participants before starting live capture." },
    {
      name: "live assistance unconfirmed",
      settings: { sessionType: "ai_permitted_session", sessionLineConfirmed: false },
      error: "Confirm that AI help is allowed in this call before starting it.",
    },
    { name: "mock interview unconfirmed", settings: { sessionLineConfirmed: false }, error: "Confirm that this is practice only before starting it." },
    {
      name: "consent refused",
      routes: {
        "/consents": () => {
          throw new Error("The consent service is down.");
        },
      },
      error: "The consent service is down.",
    },
    {
      name: "capture fails",
      script: {
        capture_session_start: () => {
          throw "no_device: no microphone";
        },
      },
      error: "no_device: no microphone",
      stopped: [],
    },
    {
      name: "the account session fails",
      routes: {
        "/prep/sessions/live": () => {
          throw new Error("Live sessions are paused.");
        },
      },
      error: "Live sessions are paused.",
      stopped: ["capture_session_stop"],
    },
    {
      name: "an account that keeps no live sessions",
      routes: {
        "/prep/sessions/live": () => {
          throw new ApiError("service.not_available", "Not on this computer.", 503);
        },
      },
      error: "Your account can't keep live sessions that use Cloud AI. Choose \"Only this computer\" under Answers from to start a private session.",
      stopped: ["capture_session_stop"],
    },
    {
      name: "transcription fails",
      script: {
        transcript_bridge_start: () => {
          throw "speech model missing";
        },
      },
      error: "speech model missing",
      stopped: ["POST /prep/sessions/live/end", "capture_session_stop"],
      relayEnded: 1,
    },
    {
      name: "the voice-activity model is missing offline: a sentence that says what helps, not the download's addresses",
      script: {
        transcript_bridge_start: () => {
          throw "failed to resolve the VAD model: could not fetch Silero VAD model: https://a.test/m: no route; https://b.test/m: no route; https://c.test/m: no route";
        },
      },
      error: TEXT.vadMissing,
      stopped: ["POST /prep/sessions/live/end", "capture_session_stop"],
      relayEnded: 1,
    },
  ];

  it("the speech model missing: a sentence that says what is missing and starts its download, not the tier's words", async () => {
    const raw = "failed to open local transcription session: could not load local transcription model: the on-device speech model is not on this computer yet";
    const h = liveHarness({ script: { transcript_bridge_start: () => { throw raw; }, speech_model_download: null } });
    h.live.setSettings(READY);
    await expect(h.live.start()).rejects.toThrow(SPEECH_MODEL_MISSING);
    expect(h.state().error).toBe(SPEECH_MODEL_MISSING);
    expect(h.state().error).not.toContain("failed to open");
    expect(h.names()).toContain("speech_model_download");
    resetSpeechModelWantForTests();
  });

  it.each(FAILS)("$name shows its text and leaves nothing running", async (row) => {
    const h = liveHarness({ script: row.script, routes: row.routes, deps: row.deps });
    h.live.setSettings({ ...READY, ...(row.settings || {}) });
    await expect(h.live.start()).rejects.toThrow(row.error);
    expect(h.state()).toMatchObject({ active: false, busy: false, error: row.error });
    const undo = h.names().filter((n) => n === "capture_session_stop" || n.endsWith("/end"));
    expect(undo).toEqual(row.stopped || []);
    expect(h.relay.ended).toBe(row.relayEnded || 0);
    expect(h.bridge.called("live_shortcuts_set")).toEqual([]);
    expect(h.live.sessionForTests()).toBeNull();
  });

  it.each([
    // what the account on this computer met, whether the program said the data folder went, what the start says
    ["its store couldn't be written", true, DATA_FOLDER_GONE_REFUSAL],
    ["its store couldn't be written", false, "Brisvander couldn't keep your sign-in on this computer. Free some disk space and try again."],
  ])("a start whose account %s, the data folder gone: %s, says %j", async (_, gone, said) => {
    const storeFailed = () => {
      throw new ApiError("account.store_failed", "Brisvander couldn't keep your sign-in on this computer. Free some disk space and try again.", 500);
    };
    const h = liveHarness({ routes: { "/consents": storeFailed } });
    if (gone) tellDataFolder({ gone: true, folder: "/home/sam/.local/share/app.brisvander.desktop" });
    h.live.setSettings(READY);
    await expect(h.live.start()).rejects.toThrow();
    expect(h.state()).toMatchObject({ active: false, busy: false, error: said });
  });

  it.each([
    ["told the others", { thirdPartyNotified: false }, { thirdPartyNotified: true }],
    ["confirmed AI help is allowed", { sessionType: "ai_permitted_session", sessionLineConfirmed: false }, { sessionLineConfirmed: true }],
    ["confirmed it is practice", { sessionLineConfirmed: false }, { sessionLineConfirmed: true }],
    ["chosen another kind of session", { sessionLineConfirmed: false }, { sessionType: "accessibility_supported" }],
  ])("a start refused for an unticked box says so until the user has %s", async (_, refused, ticked) => {
    const h = liveHarness();
    h.live.setSettings({ ...READY, ...refused });
    await expect(h.live.start()).rejects.toThrow();
    const said = h.state().error;
    expect(said).toMatch(/^Confirm that/);
    // Another choice leaves the refusal in sight.
    h.live.setSettings({ answerStyle: "brief" });
    expect(h.state().error).toBe(said);
    h.live.setSettings(ticked);
    expect(h.state().error).toBeNull();
  });

  it("a failure other than an unticked box stays when a box is ticked", async () => {
    const h = liveHarness({ deps: { enrolled: () => false } });
    h.live.setSettings({ ...READY, thirdPartyNotified: false });
    await expect(h.live.start()).rejects.toThrow();
    h.live.setSettings({ thirdPartyNotified: true });
    expect(h.state().error).toBe("Connect this computer before starting a live session.");
  });

  // Consent is given for one session: the next user, or the next call, ticks the boxes again.
  it.each([
    {
      name: "a sign-out and the next sign-in, with the last start's error",
      script: { capture_permission_status: { microphone: "denied", system_audio: "granted" }, session_token_store: null, session_token_clear: null, retrieval_set_account: null },
      step: async (h) => {
        await expect(h.live.start()).rejects.toThrow();
        expect(h.state().error).toMatch(/microphone/i);
        await clearSession();
        await saveSession({ accessToken: "a-2", refreshToken: "r-2", workspaceId: "ws1" });
      },
      // The page's memory of the sign-in goes with the test.
      after: () => clearSession(),
    },
    {
      name: "the end of a session",
      script: {},
      step: async (h) => {
        await h.live.start();
        await h.live.end();
      },
    },
  ])("the consent boxes are clear after $name", async (row) => {
    const h = liveHarness({ script: row.script });
    h.live.setSettings({ ...READY, saveToAccount: true });
    await row.step(h);
    expect(h.state()).toMatchObject({ thirdPartyNotified: false, sessionLineConfirmed: false, saveToAccount: false, error: null });
    if (row.after) await row.after();
  });

  describe("after another user's sign-in the start panel holds that user's own kept choices", () => {
    const keep = (ws, choices, style) => {
      localStorage.setItem(`brisvander.liveChoices.${ws}`, JSON.stringify(choices));
      if (style) localStorage.setItem(`brisvander.liveSettings.${ws}`, JSON.stringify({ answerStyle: style }));
    };
    const choices = (h) => {
      const { sessionType, othersAre, answerStyle, saveToAccount } = h.state();
      return { sessionType, othersAre, answerStyle, saveToAccount };
    };
    it.each([
      ["kept choices of its own", () => keep("ws2", { sessionType: "ai_permitted_session", othersAre: "on_call" }, "detailed"), { sessionType: "ai_permitted_session", othersAre: "on_call", answerStyle: "detailed" }],
      ["nothing kept yet", () => {}, { sessionType: "mock_interview", othersAre: "on_call", answerStyle: "by_question" }],
    ])("with %s", async (_, keepNext, want) => {
      keep("ws1", { sessionType: "accessibility_supported", othersAre: "in_room" }, "brief");
      keepNext();
      const h = liveHarness({ deps: { workspaceId: () => (readSession() || {}).workspaceId || "" } });
      h.live.setSettings({ saveToAccount: true });
      expect(choices(h)).toEqual({ sessionType: "accessibility_supported", othersAre: "in_room", answerStyle: "brief", saveToAccount: true });
      await signOut(50);
      await saveSession({ accessToken: "next", refreshToken: "", workspaceId: "ws2" });
      await flush();
      expect(choices(h)).toEqual({ ...want, saveToAccount: false });
      // And the first user's again once they are back.
      await signOut(50);
      await saveSession({ accessToken: "again", refreshToken: "", workspaceId: "ws1" });
      await flush();
      expect(choices(h)).toMatchObject({ sessionType: "accessibility_supported", othersAre: "in_room", answerStyle: "brief" });
    });
  });

  it("a failed start after the Cloud AI choice restores the answer source and the account choices", async () => {
    const h = liveHarness({
      script: {
        live_start_check: { band: "advisory", diskLow: false, availableBytes: 1.2e9, freeDiskBytes: 8e10 },
        capture_session_start: () => {
          throw "busy";
        },
      },
      routes: { "/live/settings": { cloudSpeech: true, cloudAnswers: true } },
    });
    h.live.setSettings({ ...READY, answerSource: "private", saveToAccount: true, keepForNotes: true });
    await h.live.requestStart();
    expect(h.state().memoryScreen).toMatchObject({ band: "advisory", cloudOffered: true, continueOffered: true });
    await h.live.memoryChoice("cloud");
    expect(h.state()).toMatchObject({ answerSource: "private", saveToAccount: true, keepForNotes: true, error: "busy", active: false });
  });

  it("the memory screen: floor offers a check again but no continue; a low disk gives the free amount", async () => {
    const h = liveHarness({ script: { live_start_check: { band: "floor", diskLow: true, availableBytes: 5e8, freeDiskBytes: 990_000_000 } } });
    h.live.setSettings(READY);
    await h.live.requestStart();
    expect(h.state().memoryScreen).toEqual({ band: "floor", diskLow: true, freeGb: 0.9, cloudOffered: false, continueOffered: false, recheckOffered: true });
    await h.live.memoryChoice("continue");
    expect(h.bridge.called("capture_session_start")).toEqual([]);
    h.bridge.answer("live_start_check", null);
    await h.live.requestStart();
    expect(h.state().active).toBe(true);
  });

  it("a remote start is refused while busy, on the floor band or while models download, else starts", async () => {
    const request = { requestId: "r".repeat(16), consentId: "cns_phone", sessionType: "ai_permitted_session", answerSource: "local_first_cloud", saveToAccount: false };
    const h = liveHarness({ script: { models_state: { models: [{ id: "embedder", status: "downloading" }, { id: "reranker", status: "ready" }] } } });
    expect(await h.live.remoteStart(request)).toEqual({ outcome: "refused", reason: "models_downloading" });
    h.bridge.answer("models_state", { models: [] });
    h.bridge.answer("live_start_check", { band: "floor" });
    expect(await h.live.remoteStart(request)).toEqual({ outcome: "refused", reason: "low_memory" });
    h.bridge.answer("live_start_check", null);
    expect(await h.live.remoteStart(request)).toEqual({ outcome: "started" });
    expect(h.posted("/consents")).toEqual([]);
    expect(h.posted("/prep/sessions/live")[0].consentId).toBe("cns_phone");
    expect(h.bridge.called("desktop_notify_remote_start")).toHaveLength(1);
    expect(await h.live.remoteStart(request)).toEqual({ outcome: "refused", reason: "busy" });
  });
});

describe("the account's live session id", () => {
  it.each([
    ["empty", ""],
    ["with a space", "live 1"],
    ["too long", "x".repeat(257)],
    ["not visible ASCII", "live-é"],
  ])("one that is %s, which no record can keep, fails the start and is ended at once", async (_, sessionId) => {
    const h = liveHarness({ routes: { "/prep/sessions/live": () => ({ sessionId }) } });
    h.live.setSettings({ ...READY, answerSource: "local_first_cloud" });
    await expect(h.live.start()).rejects.toMatchObject({ kind: "live_session_failed" });
    expect(h.state()).toMatchObject({ active: false, busy: false, error: TEXT.wrong });
    expect(h.bridge.called("live_session_checkpoint")).toEqual([]);
    expect(h.posted("/prep/sessions/live/end")).toEqual([{ sessionId }]);
  });
});
