import { describe, expect, it, vi } from "vitest";
import { act, lazy, Suspense } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider } from "@tanstack/react-query";
import { createQueryClient } from "../lib/queryCache.js";
import { createRemoteStartHandler } from "../lib/realtime/remoteStart.js";
import { deferred, installFakeBridge } from "../testing/fakeBridge.js";
import { signedInPageTests } from "../testing/signedInPage.js";
import { byText, click, mount, queryByText, settle, submit, type, until } from "../testing/render.jsx";
import { BRIDGE_DEFAULTS } from "../lib/live/liveHarness.js";
import { createLiveController } from "../lib/live/controller.js";
import { writeLiveSetting } from "../lib/liveSettings.js";
import { LivePage } from "./live-page.jsx";

signedInPageTests();

// The account service behind fetch: JSON paths and the streamed answer.
function fakeService(extra = {}) {
  const requests = [];
  const routes = {
    "GET /live/settings": () => ({ cloudAnswers: true }),
    "POST /consents": () => ({ consentId: "cns_1" }),
    "POST /prep/sessions/live": () => ({ sessionId: "live-9", liveLanguage: "en", displayLanguage: "en" }),
    "POST /prep/sessions/live/transcript": () => ({}),
    "POST /prep/sessions/live/end": () => ({}),
    "POST /knowledge/local-answer-relay": () =>
      new Response(['{"type":"delta","text":"Use a "}', '{"type":"delta","text":"mutex."}', '{"type":"final","text":"Use a mutex.","mode":"grounded"}'].join("\n") + "\n", { status: 200 }),
    ...extra,
  };
  const fetchImpl = vi.fn(async (url, init = {}) => {
    const { pathname } = new URL(url);
    const key = `${init.method || "GET"} ${pathname}`;
    requests.push([key, init.body ? JSON.parse(init.body) : null]);
    const route = routes[key];
    if (!route) return new Response(JSON.stringify({ error: { code: "service.not_available", message: "No." } }), { status: 503 });
    const r = await route();
    return r instanceof Response ? r : new Response(JSON.stringify(r), { status: 200 });
  });
  vi.stubGlobal("fetch", fetchImpl);
  return requests;
}

async function page() {
  const bridge = installFakeBridge({ ...BRIDGE_DEFAULTS, account_service_address: "http://127.0.0.1:7", local_retrieval_search: [] });
  const live = createLiveController({ enrolled: () => true, relayLink: async () => null });
  const view = await mount(<LivePage controller={live} soundCheck={false} />);
  return { ...view, bridge, live };
}

describe("the live page", () => {
  it("with an account that offers no Cloud AI answers, offers and starts from this computer only", async () => {
    fakeService({ "GET /live/settings": () => new Response(JSON.stringify({ error: { code: "service.not_available", message: "No." } }), { status: 503 }) });
    const { el, live } = await page();
    // The one source is said as it is, not offered as a group of one radio button.
    await until(() => expect(el.querySelector('[role="group"][aria-labelledby="answerSource-legend"]')).not.toBeNull());
    expect(el.querySelector('input[type="radio"][name="answerSource"]')).toBeNull();
    expect(el.querySelector('[aria-labelledby="answerSource-legend"]').textContent).toBe("Answers fromOnly this computer Answers only from this computer.");
    expect(live.getState().answerSource).toBe("private");
    expect(el.textContent).not.toContain("Always Cloud AI");
    // The groups with a real choice are still radio buttons.
    expect(el.querySelectorAll('input[name="sessionType"]').length).toBeGreaterThan(1);
  });

  // The account's answer is held: until it comes the start panel offers
  // only what works on every account, and a choice clicked then stands.
  it.each([
    ["the account on this computer, nothing chosen before", false, null, ["private"], ["private"], "private"],
    ["an account with Cloud AI, nothing chosen before", true, null, ["private"], ["private", "local_first_cloud", "always_cloud"], "local_first_cloud"],
    ["an account with Cloud AI, Cloud AI chosen before", true, "always_cloud", ["private", "always_cloud"], ["private", "local_first_cloud", "always_cloud"], "always_cloud"],
    ["an account with Cloud AI, this computer clicked before it answers", true, "always_cloud", ["private", "always_cloud"], ["private", "local_first_cloud", "always_cloud"], "private", "private"],
    ["the account on this computer, Cloud AI chosen on another before", false, "always_cloud", ["private", "always_cloud"], ["private"], "private"],
  ])("before the account says what it offers: %s", async (_, cloud, kept, before, after, chosen, clicked = null) => {
    const answer = deferred();
    fakeService({
      "GET /live/settings": () =>
        answer.promise.then(() =>
          cloud ? { cloudAnswers: true } : new Response(JSON.stringify({ error: { code: "service.not_available", message: "No." } }), { status: 503 }),
        ),
    });
    if (kept) writeLiveSetting("ws1", "answerSource", kept);
    const { el, live } = await page();
    const offered = () => {
      const radios = [...el.querySelectorAll('input[type="radio"][name="answerSource"]')].map((i) => i.value);
      const said = el.querySelector('input[type="hidden"][name="answerSource"]');
      return said ? [said.value] : radios;
    };
    await until(() => expect(el.querySelector("form.live-start")).not.toBeNull());
    await settle();
    expect(live.getState().cloudAnswers).toBeNull();
    expect(offered()).toEqual(before);
    expect(el.textContent.includes("Cloud AI")).toBe(before.includes("always_cloud"));
    if (clicked) await click(el.querySelector(`input[type="radio"][name="answerSource"][value="${clicked}"]`));
    answer.resolve();
    await until(() => expect(live.getState().cloudAnswers).toBe(cloud));
    await settle();
    expect(offered()).toEqual(after);
    expect(live.getState().answerSource).toBe(chosen);
    if (after.length > 1) expect(el.querySelector('input[name="answerSource"]:checked').value).toBe(chosen);
  });

  it.each([
    ["the account on this computer, whose sessions are private, offers no screenshot question", false, null],
    ["a private session on an account with Cloud AI offers none either", true, "private"],
    ["a session that may use Cloud AI offers one", true, "local_first_cloud"],
  ])("%s", async (_, cloud, answerSource) => {
    fakeService(cloud ? {} : { "GET /live/settings": () => new Response(JSON.stringify({ error: { code: "service.not_available", message: "No." } }), { status: 503 }) });
    const { el, live } = await page();
    await until(() => expect(live.getState().cloudAnswers).toBe(cloud));
    if (answerSource) live.setSettings({ answerSource });
    live.setSettings({ thirdPartyNotified: true, sessionLineConfirmed: true });
    await settle();
    await submit(el.querySelector('form[aria-label="Start a live session"]'));
    await until(() => expect(el.textContent).toContain("Live capture started."));
    expect(queryByText(el, "button", "Screenshot question") !== null).toBe(answerSource === "local_first_cloud");
    // The session's other controls are there either way.
    expect(byText(el, "button", "Pause")).not.toBeNull();
    expect(byText(el, "button", "End")).not.toBeNull();
  });

  it("while a session runs, says the changes to kept folders it holds, as changes with the files that changed", async () => {
    fakeService({ "GET /live/settings": () => new Response(JSON.stringify({ error: { code: "service.not_available", message: "No." } }), { status: 503 }) });
    const kept = (id, waiting, extra = {}) => ({ source_id: id, display_path: `/home/u/${id}`, file_count: 3, chunk_count: 9, last_indexed_at: null, waiting, ...extra });
    const { el, bridge, live } = await page();
    bridge.answer("folder_grant_list", [
      kept("notes", { files: 3, whole_folder: false, held_for: "live_session" }),
      kept("garden", { files: 0, whole_folder: false, held_for: "live_session", since_last_run: true }),
      kept("quiet", null),
      kept("battery", { files: 2, whole_folder: false, held_for: "low_battery" }),
    ]);
    await until(() => expect(live.getState().cloudAnswers).toBe(false));
    live.setSettings({ thirdPartyNotified: true, sessionLineConfirmed: true });
    await settle();
    expect(el.querySelector('[aria-label="Changes held for this session"]')).toBeNull();
    await submit(el.querySelector('form[aria-label="Start a live session"]'));
    await until(() => expect(el.textContent).toContain("Live capture started."));
    const held = () => [...el.querySelectorAll('[aria-label="Changes held for this session"] li')].map((li) => li.textContent);
    await until(() =>
      expect(held()).toEqual(["notes: 3 changed files are taken in when this session ends.", "garden: Changes since Brisvander last ran are taken in when this session ends."]),
    );
    expect(el.textContent).not.toContain("text recognition");
  });

  it.each([
    ["an ordinary session", "local_first_cloud"],
    ["a private session", "private"],
  ])("%s on an account with a relay offers no code for a phone, which can't sign in to follow it", async (_, answerSource) => {
    fakeService();
    installFakeBridge({ ...BRIDGE_DEFAULTS, account_service_address: "http://127.0.0.1:7", local_retrieval_search: [] });
    const opened = [];
    const live = createLiveController({
      enrolled: () => true,
      relayLink: async () => ({ address: "https://account.test", deviceId: "d1", refreshToken: "t", sign: async () => "s" }),
      openRelay: (options) => {
        opened.push(options);
        return { publish: () => {}, end: () => {} };
      },
      webOrigin: "https://web.test",
    });
    const { el } = await mount(<LivePage controller={live} soundCheck={false} />);
    await until(() => expect(live.getState().cloudAnswers).toBe(true));
    live.setSettings({ answerSource, thirdPartyNotified: true, sessionLineConfirmed: true });
    await settle();
    await submit(el.querySelector('form[aria-label="Start a live session"]'));
    await until(() => expect(el.textContent).toContain("Live capture started."));
    // The session is published on the relay all the same.
    expect(opened).toHaveLength(1);
    await settle(10);
    expect(el.textContent).not.toMatch(/phone/i);
    expect(el.querySelector("canvas[data-qr]")).toBeNull();
  });

  it("the start panel's choices are there again when the window opens anew; the consent boxes are not", async () => {
    fakeService();
    const first = await page();
    await until(() => expect(first.el.querySelectorAll('input[name="answerSource"]')).toHaveLength(3));
    await click(first.el.querySelector('input[name="sessionType"][value="accessibility_supported"]'));
    await click(first.el.querySelector('input[name="answerSource"][value="always_cloud"]'));
    await click(first.el.querySelector('input[name="othersAre"][value="in_room"]'));
    await click(first.el.querySelector('input[name="thirdPartyNotified"]'));
    await act(async () => first.root.unmount());
    // A new window: a new page and controller on the same storage.
    const again = await page();
    await until(() => expect(again.el.querySelectorAll('input[name="answerSource"]')).toHaveLength(3));
    const checked = (name) => again.el.querySelector(`input[name="${name}"]:checked`);
    expect(checked("sessionType").value).toBe("accessibility_supported");
    expect(checked("answerSource").value).toBe("always_cloud");
    expect(checked("othersAre").value).toBe("in_room");
    expect(again.el.querySelector('input[name="thirdPartyNotified"]').checked).toBe(false);
  });

  it("a quick double click on a box before the lazily loaded page subscribes leaves it as it was", async () => {
    fakeService();
    installFakeBridge({ ...BRIDGE_DEFAULTS, account_service_address: "http://127.0.0.1:7", local_retrieval_search: [] });
    const live = createLiveController({ enrolled: () => true, relayLink: async () => null });
    const LazyLive = lazy(async () => ({ default: LivePage }));
    // The page is drawn and its box can be clicked before its effects run;
    // a busy machine leaves a user time for a double click there, so both
    // clicks land just before the page first subscribes to its state.
    const el = document.createElement("div");
    document.body.appendChild(el);
    const box = () => el.querySelector('input[name="thirdPartyNotified"]');
    let clicked = false;
    const subscribe = live.subscribe;
    live.subscribe = (listener) => {
      if (!clicked && box()) {
        clicked = true;
        box().click();
        box().click();
      }
      return subscribe(listener);
    };
    const root = createRoot(el);
    await act(async () =>
      root.render(
        <QueryClientProvider client={createQueryClient({ retry: false })}>
          <Suspense fallback={null}>
            <LazyLive controller={live} soundCheck={false} />
          </Suspense>
        </QueryClientProvider>,
      ),
    );
    await until(() => expect(clicked).toBe(true));
    await settle();
    expect(live.getState().thirdPartyNotified).toBe(false);
    expect(box().checked).toBe(false);
    await act(async () => root.unmount());
    el.remove();
  });

  it("has one Start, which reads Start anyway while the sound check finds a source not ready", async () => {
    fakeService();
    let good = false;
    // This computer's sound carries the check's tone once the program was
    // asked to play it, not on a clock of the test's own: a busy machine may
    // take a while from the probe's start to the check's first read.
    let tonePlayed = false;
    installFakeBridge({
      ...BRIDGE_DEFAULTS,
      account_service_address: "http://127.0.0.1:7",
      local_retrieval_search: [],
      sound_probe_start: () => {
        tonePlayed = false;
        return null;
      },
      sound_probe_stop: null,
      sound_check_play: () => {
        tonePlayed = true;
        return null;
      },
      // Once good, the microphone hears speech and this computer's sound carries the tone.
      sound_probe_read: () => ({
        mic: { samples: 3200, nonzero: good ? 3200 : 0, peak: 0, rms: 0 },
        loopback: { samples: 3200, nonzero: 3200, peak: good && tonePlayed ? 0.05 : 0.001, rms: 0 },
        micFailure: null,
        loopbackFailure: null,
        expired: false,
        soundServerFix: null,
      }),
    });
    const live = createLiveController({ enrolled: () => true, relayLink: async () => null });
    const { el } = await mount(<LivePage controller={live} />);
    const starts = () => [...el.querySelectorAll("button")].map((b) => b.textContent).filter((t) => t.startsWith("Start"));
    await until(() => expect(el.textContent).toContain("Brisvander gets no sound from your microphone."), 20000);
    await until(() => expect(starts()).toEqual(["Start anyway"]), 20000);
    expect(el.querySelector('form[aria-label="Start a live session"] button[type="submit"]').textContent).toBe("Start anyway");
    good = true;
    await click(byText(el, "button", "Check again"));
    await until(() => expect([...el.querySelectorAll(".sound-check-state")].map((s) => s.textContent)).toEqual(["Ready", "Ready"]), 20000);
    expect(starts()).toEqual(["Start"]);
  });

  it("outside the desktop app says where sessions run and calls nothing", async () => {
    const { el } = await mount(<LivePage soundCheck={false} />);
    expect(el.textContent).toContain("Live sessions run in the Brisvander desktop app.");
  });

  it("starts from its form, shows lines and a streamed card, and ends in the summary", async () => {
    const requests = fakeService();
    const { el, bridge } = await page();
    await click(el.querySelector('input[value="ai_permitted_session"]'));
    await submit(el.querySelector('form[aria-label="Start a live session"]'));
    expect(el.querySelector('[role="alert"]').textContent).toBe("Confirm that you have told the other participants before starting live capture.");
    await click(el.querySelector('input[name="thirdPartyNotified"]'));
    await click(el.querySelector('input[name="sessionLineConfirmed"]'));
    await submit(el.querySelector('form[aria-label="Start a live session"]'));
    await until(() => expect(el.textContent).toContain("Live capture started."));
    expect(requests.map((r) => r[0])).toEqual(expect.arrayContaining(["POST /consents", "POST /prep/sessions/live"]));

    bridge.emit("transcript-event", { kind: "final", source: "loopback", text: "How do I guard shared state?" });
    await until(() => expect(byText(el.querySelector(".live-transcript"), "button", "Answer this")).not.toBeNull());
    bridge.emit("question-trigger-event", { kind: "triggered", source: "loopback", text: "How do I guard shared state?", normalizedText: "how do i guard shared state", correlationId: "c1", relation: "new" });
    bridge.emit("live-answer-context-event", { source: "loopback", normalizedText: "how do i guard shared state", askedAs: "How do I guard shared state?", correlationId: "c1", answerPath: "instant_then_refine" });
    await until(() => expect(el.querySelector(".answer-card-text").textContent).toBe("Use a mutex."));
    expect(el.querySelector(".live-transcript").textContent).toContain("Other side: How do I guard shared state?");
    // A line its card answers offers no second answer.
    expect(queryByText(el.querySelector(".live-transcript"), "button", "Answer this")).toBeNull();
    const [, stream] = requests.find((r) => r[0] === "POST /knowledge/local-answer-relay");
    expect(stream).toMatchObject({ workspaceId: "ws1", question: "How do I guard shared state?", session: { liveSessionId: "live-9", sessionType: "ai_permitted_session" } });

    await click(byText(el, "button", "End"));
    await until(() => expect(el.textContent).toContain("Session ended"));
    expect(el.querySelector(".live-summary-figures").textContent).toBe("DurationUnder 1 minQuestions1Answered1No answer0");
    // Its transcript was kept for notes: the session was not "saved" nowhere.
    expect(el.textContent).toContain("Only the transcript was kept on your account, for notes, so there's no debrief or practice for it.");
    expect(el.textContent).not.toContain("This session wasn't saved");
    expect(requests.map((r) => r[0])).toContain("POST /prep/sessions/live/end");
    // With nowhere to go next, Close is the summary's one primary button.
    expect([...el.querySelectorAll(".live-summary button.primary")].map((b) => b.textContent)).toEqual(["Close"]);
    await click(byText(el, "button", "Close"));
    expect(el.querySelector('form[aria-label="Start a live session"]')).not.toBeNull();
  });

  it.each([
    ["saved, offers its debrief", () => ({}), null, "Debrief this call"],
    ["not saved when the account service can't be reached, says why and offers no debrief", () => {
      throw new TypeError("Failed to fetch");
    }, "This session didn't reach your account, so there's no debrief or practice for it. Brisvander couldn't reach the account service. Check your internet connection before your next session.", null],
  ])("a session to be saved to the account, %s", async (_, end, line, button) => {
    fakeService({ "POST /prep/sessions/live/end": end });
    const { el } = await page();
    await click(el.querySelector('input[value="ai_permitted_session"]'));
    await click(byText(el, "label", "Save this session to your account").querySelector("input"));
    await click(el.querySelector('input[name="thirdPartyNotified"]'));
    await click(el.querySelector('input[name="sessionLineConfirmed"]'));
    await submit(el.querySelector('form[aria-label="Start a live session"]'));
    await until(() => expect(el.textContent).toContain("Live capture started."));
    await click(byText(el, "button", "End"));
    await until(() => expect(el.textContent).toContain("Session ended"));
    const summary = el.querySelector(".live-summary");
    const buttons = [...summary.querySelectorAll("button")].map((b) => b.textContent);
    expect(buttons).toEqual(button ? [button, "Close"] : ["Close"]);
    if (line) expect(summary.textContent).toContain(line);
    else expect(summary.textContent).not.toMatch(/saved/);
  });

  it("after the summary closes, a delete that failed is said on the page, and what the session said while it ran is not", async () => {
    fakeService();
    const { el, bridge, live } = await page();
    const saving = deferred();
    bridge.answer("private_session_save", () => saving.promise);
    bridge.answer("private_session_delete", () => {
      throw "locked";
    });
    live.setSettings({ answerSource: "private", thirdPartyNotified: true, sessionLineConfirmed: true });
    await settle();
    await submit(el.querySelector('form[aria-label="Start a live session"]'));
    await until(() => expect(el.textContent).toContain("Live capture started."));
    bridge.emit("transcript-event", { kind: "error" });
    await until(() => expect(el.querySelector(".live-notice").textContent).toContain("Speech to text stopped."));
    bridge.emit("tray-someone-objected");
    await until(() => expect(el.textContent).toContain("Capture stopped because someone objected."));
    await click(byText(el, "button", "Close"));
    expect(el.querySelector('form[aria-label="Start a live session"]')).not.toBeNull();
    expect(el.querySelector(".live-notice")).toBeNull();
    await act(async () => saving.resolve("ps-1"));
    await until(() => expect(el.querySelector(".live-notice").textContent).toBe("Couldn't delete this private session. Delete it in History. Dismiss"));
    await click(byText(el.querySelector(".live-notice"), "button", "Dismiss"));
    expect(el.querySelector(".live-notice")).toBeNull();
  });

  it("a desktop's limit is said once: its banner, dismissed, stays dismissed at the next session, and other notices still come", async () => {
    fakeService();
    const WAYLAND = { shortcuts: "global shortcuts are not available on Wayland", keepOnTop: null };
    const startSession = async (view) => {
      view.live.setSettings({ answerSource: "private", thirdPartyNotified: true, sessionLineConfirmed: true });
      await settle();
      await submit(view.el.querySelector('form[aria-label="Start a live session"]'));
      await until(() => expect(view.el.textContent).toContain("Live capture started."));
    };
    const endSession = async (view) => {
      await click(byText(view.el, "button", "End"));
      await until(() => expect(view.el.textContent).toContain("Session ended"));
      await click(byText(view.el, "button", "Close"));
    };
    const first = await page();
    first.bridge.answer("desktop_limits", WAYLAND);
    first.bridge.answer("live_shortcuts_set", ["screenshot", "answer", "click_through"]);
    await startSession(first);
    await until(() => expect(first.el.querySelector(".live-notice").textContent).toContain("Global shortcuts are not available on Wayland sessions"));
    await click(byText(first.el.querySelector(".live-notice"), "button", "Dismiss"));
    expect(first.el.querySelector(".live-notice")).toBeNull();
    // Kept by the limit's name, the form earlier versions stored too.
    expect(JSON.parse(localStorage.getItem("brisvander.dismissedDesktopLimits"))).toEqual(["shortcuts"]);
    await endSession(first);
    await act(async () => first.root.unmount());

    // The next run of the program, on the same settings.
    const again = await page();
    again.bridge.answer("desktop_limits", WAYLAND);
    again.bridge.answer("live_shortcuts_set", ["screenshot", "answer", "click_through"]);
    await startSession(again);
    await settle();
    expect(again.el.querySelector(".live-notice")).toBeNull();
    expect(again.live.getState().notice).toBeNull();
    // What the user dismissed was the limit, not every notice.
    again.bridge.emit("transcript-event", { kind: "error" });
    await until(() => expect(again.el.querySelector(".live-notice").textContent).toContain("Speech to text stopped."));
  });

  it("a typed question gets a card at once; a private session answers it from this computer", async () => {
    fakeService();
    const { el, bridge, live } = await page();
    bridge.answer("local_best_passage", { text: "A mutex admits one thread at a time." });
    live.setSettings({ answerSource: "private", thirdPartyNotified: true, sessionLineConfirmed: true });
    await settle();
    await submit(el.querySelector('form[aria-label="Start a live session"]'));
    await until(() => expect(el.textContent).toContain("Live capture started."));
    await type(el.querySelector('input[name="typedQuestion"]'), "What is a mutex?");
    await submit(el.querySelector("form.live-typed"));
    await until(() => expect(el.querySelector(".answer-card-text").textContent).toBe("A mutex admits one thread at a time."));
    expect(bridge.called("local_best_passage")).toEqual([{ query: "What is a mutex?" }]);
    expect(bridge.called("models_want_answer_check")).toHaveLength(1);
  });

  it("a private session's files from the picker are indexed at its start, and one not kept is dropped at its end", async () => {
    fakeService();
    const { el, bridge, live } = await page();
    live.setSettings({ answerSource: "private", thirdPartyNotified: true, sessionLineConfirmed: true });
    await settle();
    await click(byText(el, "button", "Add files"));
    const cvSlot = el.querySelector('[aria-label="Your CV or resume"]');
    await click(byText(cvSlot, "button", "Paste text"));
    await type(cvSlot.querySelector("textarea"), "I built payment systems.");
    await click(byText(cvSlot, "button", "Save text"));
    await click(byText(el, "button", "Just this session"));
    await submit(el.querySelector('form[aria-label="Start a live session"]'));
    await until(() => expect(el.textContent).toContain("Live capture started."));
    expect(bridge.called("session_files_index")).toEqual([{ files: [{ name: "your CV", text: "I built payment systems." }] }]);
    await click(byText(el, "button", "End"));
    await until(() => expect(el.textContent).toContain("Session ended"));
    expect(localStorage.getItem("brisvander.localSessionFiles.ws1")).not.toContain("payment systems");
  });

  it("takes remote starts while it is open, and refuses one while a session runs", async () => {
    fakeService();
    const { bridge, root } = await page();
    const sent = [];
    const handle = createRemoteStartHandler({ send: (m) => sent.push(m), ask: async () => true, storage: localStorage });
    const request = { v: 1, type: "remote.start_requested", requestId: "req-0123456789abcdef", consentId: "cns_phone", sessionType: "ai_permitted_session", answerSource: "local_first_cloud", saveToAccount: false };
    await handle(request);
    expect(sent).toEqual([{ v: 1, type: "remote.start_result", requestId: "req-0123456789abcdef", outcome: "started" }]);
    expect(bridge.called("capture_session_start")).toHaveLength(1);
    await handle({ ...request, requestId: "req-0123456789abcdeg" });
    expect(sent[1]).toMatchObject({ outcome: "refused", reason: "busy" });
    await act(async () => root.unmount());
    await handle({ ...request, requestId: "req-0123456789abcdeh" });
    expect(sent[2]).toMatchObject({ outcome: "refused", reason: "start_failed" });
  });

  it("the memory screen offers its buttons and Cancel starts nothing", async () => {
    fakeService();
    const { el, bridge, live } = await page();
    bridge.answer("live_start_check", { band: "advisory", diskLow: true, availableBytes: 1.2e9, freeDiskBytes: 960_000_000 });
    live.setSettings({ thirdPartyNotified: true, sessionLineConfirmed: true });
    await settle();
    await submit(el.querySelector('form[aria-label="Start a live session"]'));
    await until(() => expect(el.textContent).toContain("This computer is low on free memory"));
    expect(el.textContent).toContain("Free some space, or notes may not save. 0.9 GB free.");
    expect([...el.querySelectorAll(".live-memory button")].map((b) => b.textContent)).toEqual(["Continue on this computer anyway", "Cancel"]);
    await click(byText(el, "button", "Cancel"));
    expect(bridge.called("capture_session_start")).toEqual([]);
    expect(el.querySelector('form[aria-label="Start a live session"]')).not.toBeNull();
  });
});
