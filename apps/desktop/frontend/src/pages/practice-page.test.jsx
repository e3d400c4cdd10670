import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../testing/fakeBridge.js";
import { byText, click, mount, queryByText, settle, type, until } from "../testing/render.jsx";
import { fakeAccountService } from "../components/settings/testing.js";
import { signedInPageTests } from "../testing/signedInPage.js";
import { resetModelsStoreForTests } from "../lib/bindings/models.js";
import { NOT_HERE_TEXTS, PracticePage } from "./practice-page.jsx";
import { CloudPractice, sessionRequest } from "../components/practice/CloudPractice.jsx";

signedInPageTests();
beforeEach(() => resetModelsStoreForTests());

const BRIDGE = {
  models_state: { models: [] },
  folder_grant_list: [],
  practice_weak_spots: [],
  practice_asked_questions: { questions: [], total: 0 },
  practice_note_questions: { questions: [], next: null },
  transcript_bridge_prewarm: null,
};

describe("the practice source", () => {
  it("opens practice on this computer from a link that names its source, taking the source out of the address", async () => {
    installFakeBridge({ ...BRIDGE, account_service_address: "http://127.0.0.1:7" });
    fakeAccountService({ "GET /live/settings": { cloudAnswers: true } });
    window.history.replaceState(null, "", "/practice?source=local&mode=weak_spot");
    const { el } = await mount(<PracticePage local={{ speakerChoice: async () => ({ kind: "none" }) }} />);
    await until(() => expect(el.textContent).toContain("Nothing to practice on this computer yet"), 3000);
    expect(window.location.search).toBe("?mode=weak_spot");
  });

  // Practice with Cloud AI starts a session on the account whose page this
  // version lacks: a start would lead to a page that says so and nothing else.
  it.each([
    ["an account with Cloud AI that chose it before", "http://127.0.0.1:7", { cloudAnswers: true }, "cloud"],
    ["an account with Cloud AI", "http://127.0.0.1:7", { cloudAnswers: true }, null],
    ["an account whose offers could not be read", "http://127.0.0.1:7", () => Promise.reject(new Error("offline")), "cloud"],
  ])("offers no practice with Cloud AI, whose sessions have no page in this version: %s", async (_, address, offers, stored) => {
    if (stored) localStorage.setItem("brisvander.practiceSource", stored);
    installFakeBridge({ ...BRIDGE, account_service_address: address });
    fakeAccountService({ "GET /live/settings": offers });
    const { el } = await mount(<PracticePage local={{ speakerChoice: async () => ({ kind: "none" }) }} />);
    await until(() => expect(el.textContent).toContain("Nothing to practice on this computer yet"), 3000);
    await settle(10);
    expect(el.querySelector('input[name="practice-source"]')).toBeNull();
    expect(el.textContent).not.toContain("Practice with Cloud AI");
    expect(queryByText(el, "button", "Start practice")).toBeNull();
    expect(el.textContent).not.toContain("Quick questions, one after another, to build recall.");
  });

  it("with an account that offers no Cloud AI, practises on this computer without offering Cloud AI", async () => {
    localStorage.setItem("brisvander.practiceSource", "cloud");
    installFakeBridge({ ...BRIDGE, account_service_address: "http://127.0.0.1:7" });
    fakeAccountService({});
    const { el } = await mount(<PracticePage local={{ speakerChoice: async () => ({ kind: "none" }) }} />);
    await until(() => expect(el.textContent).toContain("Nothing to practice on this computer yet"), 3000);
    expect(el.querySelector('input[name="practice-source"]')).toBeNull();
    expect(el.textContent).not.toContain("Practice with Cloud AI");
  });

  it("offers no source while the account has not said whether it has Cloud AI", async () => {
    localStorage.setItem("brisvander.practiceSource", "cloud");
    installFakeBridge({ ...BRIDGE, account_service_address: "http://127.0.0.1:7" });
    let answer;
    const said = new Promise((r) => (answer = r));
    fakeAccountService({ "GET /live/settings": () => said });
    const { el } = await mount(<PracticePage local={{ speakerChoice: async () => ({ kind: "none" }) }} />);
    await settle(10);
    expect(el.querySelector('input[name="practice-source"]')).toBeNull();
    expect(el.textContent).not.toContain("Practice with Cloud AI");
    expect(el.textContent).not.toContain("Quick questions, one after another, to build recall.");
    answer({ cloudAnswers: false });
    await until(() => expect(el.textContent).toContain("Nothing to practice on this computer yet"), 3000);
    expect(el.querySelector('input[name="practice-source"]')).toBeNull();
  });

  it("in a browser and with another live language, says why there is no practice here and offers none that can't work", async () => {
    localStorage.setItem("brisvander.practiceSource", "local");
    const browser = await mount(<PracticePage />);
    expect(browser.el.textContent).not.toContain("Practice on this computer");
    expect(browser.el.querySelector('input[name="practice-source"]')).toBeNull();
    expect(browser.el.textContent).toContain(NOT_HERE_TEXTS.browser);
    // An account that hears the live language itself: its sessions are not
    // in English, so practice here cannot check them.
    installFakeBridge({ ...BRIDGE, account_service_address: "http://127.0.0.1:7" });
    fakeAccountService({ "GET /live/settings": { cloudAnswers: true, cloudSpeech: true } });
    localStorage.setItem("brisvander.liveSettings.ws1", JSON.stringify({ liveLanguage: "de" }));
    const german = await mount(<PracticePage />);
    await until(() => expect(german.el.textContent).toContain(NOT_HERE_TEXTS.language), 3000);
    expect(german.el.querySelector('input[name="practice-source"]')).toBeNull();
    expect(queryByText(german.el, "button", "Progress")).toBeNull();
    expect(german.el.querySelector('a[href="/settings/answers"]')).not.toBeNull();
    for (const { el } of [browser, german]) {
      expect(queryByText(el, "button", "Start practice")).toBeNull();
      expect(el.textContent).not.toContain("Nothing to practice on this computer yet");
    }
  });

  it.each([
    ["an online account with cloud speech points to the live language's choice", { cloudAnswers: true, cloudSpeech: true }, false],
    ["an account without cloud speech hears every session in English and practises here", { cloudAnswers: true, cloudSpeech: false }, true],
  ])("with another live language kept, %s", async (_, offered, here) => {
    installFakeBridge({ ...BRIDGE, account_service_address: "http://127.0.0.1:7" });
    fakeAccountService({ "GET /live/settings": offered });
    localStorage.setItem("brisvander.liveSettings.ws1", JSON.stringify({ liveLanguage: "de" }));
    const { el } = await mount(<PracticePage local={{ speakerChoice: async () => ({ kind: "none" }) }} />);
    if (here) await until(() => expect(el.textContent).toContain("Nothing to practice on this computer yet"), 3000);
    else await until(() => expect(el.textContent).toContain(NOT_HERE_TEXTS.language), 3000);
    expect(el.textContent.includes(NOT_HERE_TEXTS.language)).toBe(!here);
  });

  it.each([
    ["an account online, its tabs", "remote", ""],
    ["an account online, the progress tab asked for by the address", "remote", "?tab=progress"],
    ["an account online, the debrief tab asked for by the address", "remote", "?tab=after"],
    ["the account on this computer, its tabs", "built-in", ""],
    ["the account on this computer, the progress tab asked for by the address", "built-in", "?tab=progress"],
    ["the account on this computer, the debrief tab asked for by the address", "built-in", "?tab=after"],
  ])("offers no tab whose content this version lacks: %s", async (_, account, search) => {
    installFakeBridge({ ...BRIDGE, account_service_address: account === "built-in" ? `${location.origin}/__account` : "http://127.0.0.1:7" });
    fakeAccountService({ "GET /live/settings": { cloudAnswers: account !== "built-in" } });
    localStorage.setItem("brisvander.practiceSource", "local");
    window.history.replaceState(null, "", `/practice${search}`);
    const { el } = await mount(<PracticePage local={{ speakerChoice: async () => ({ kind: "none" }) }} />);
    await until(() => expect(el.textContent).toContain("Nothing to practice on this computer yet"), 3000);
    expect(queryByText(el, "button", "Progress")).toBeNull();
    expect(queryByText(el, "button", "After a real interview")).toBeNull();
    expect(el.querySelector('[role="tablist"]')).toBeNull();
    expect(el.textContent).not.toContain("isn't available in this version");
  });
});

describe("practice with Cloud AI", () => {
  it("builds the request per material, leaving the topic out for weak spots", () => {
    expect(sessionRequest({ mode: "drill", material: "role", role: " Backend engineer " })).toEqual({ mode: "drill", material: { kind: "role", role: "Backend engineer" } });
    expect(sessionRequest({ mode: "weak_spot", material: "documents", knowledgeBaseId: "kb1", topic: "x" })).toEqual({ mode: "weak_spot", material: { kind: "documents", knowledgeBaseId: "kb1" } });
    expect(sessionRequest({ mode: "mock_interview", material: "documents", knowledgeBaseId: "kb1", topic: " SQL " }).material.topic).toBe("SQL");
  });

  it("starts a session and opens its page, and shows a failure", async () => {
    const post = vi.fn(async () => ({ sessionId: "ps_42" }));
    const { el } = await mount(<CloudPractice post={post} />);
    expect(byText(el, "button", "Start practice").disabled).toBe(true);
    await type(el.querySelector("textarea"), "Site reliability engineer");
    await click(byText(el, "button", "Start practice"));
    expect(post).toHaveBeenCalledWith("/practice/sessions", { mode: "drill", material: { kind: "role", role: "Site reliability engineer" } });
    expect(window.location.pathname).toBe("/practice/ps_42");
    post.mockImplementation(async () => ({ sessionId: "../x" }));
    await click(byText(el, "button", "Start practice"));
    expect(el.textContent).toContain("Couldn't start the practice session.");
  });
});
