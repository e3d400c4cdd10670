import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge } from "../testing/fakeBridge.js";
import { byText, click, mount, queryByText, settle, type, until } from "../testing/render.jsx";
import { fakeAccountService } from "../components/settings/testing.js";
import { signedInPageTests } from "../testing/signedInPage.js";
import { resetModelsStoreForTests } from "../lib/bindings/models.js";
import { PracticePage } from "./practice-page.jsx";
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
  it("takes source from the address, stores it and removes it from the address", async () => {
    installFakeBridge({ ...BRIDGE, account_service_address: "http://127.0.0.1:7" });
    fakeAccountService({ "GET /live/settings": { cloudAnswers: true } });
    window.history.replaceState(null, "", "/practice?source=local&mode=weak_spot");
    const { el } = await mount(<PracticePage search={window.location.search} local={{ speakerChoice: async () => ({ kind: "none" }) }} />);
    await settle(10);
    expect(localStorage.getItem("brisvander.practiceSource")).toBe("local");
    expect(window.location.search).toBe("?mode=weak_spot");
    expect(el.textContent).toContain("Practice on this computer");
    expect(el.textContent).toContain("Nothing to practice on this computer yet");
    await click(el.querySelector('input[name="practice-source"]'));
    expect(localStorage.getItem("brisvander.practiceSource")).toBe("cloud");
    expect(el.textContent).toContain("Quick questions, one after another, to build recall.");
  });

  it("with an account that offers no Cloud AI, practises on this computer without offering Cloud AI", async () => {
    localStorage.setItem("brisvander.practiceSource", "cloud");
    installFakeBridge({ ...BRIDGE, account_service_address: "http://127.0.0.1:7" });
    fakeAccountService({});
    const { el } = await mount(<PracticePage search="" local={{ speakerChoice: async () => ({ kind: "none" }) }} />);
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
    const { el } = await mount(<PracticePage search="" local={{ speakerChoice: async () => ({ kind: "none" }) }} />);
    await settle(10);
    expect(el.querySelector('input[name="practice-source"]')).toBeNull();
    expect(el.textContent).not.toContain("Practice with Cloud AI");
    expect(el.textContent).not.toContain("Quick questions, one after another, to build recall.");
    answer({ cloudAnswers: false });
    await until(() => expect(el.textContent).toContain("Nothing to practice on this computer yet"), 3000);
    expect(el.querySelector('input[name="practice-source"]')).toBeNull();
  });

  it("offers only Cloud AI in a browser and with another live language", async () => {
    localStorage.setItem("brisvander.practiceSource", "local");
    const browser = await mount(<PracticePage search="" />);
    expect(browser.el.textContent).not.toContain("Practice on this computer");
    expect(browser.el.querySelector('input[name="practice-source"]')).toBeNull();
    installFakeBridge(BRIDGE);
    localStorage.setItem("brisvander.liveSettings.ws1", JSON.stringify({ liveLanguage: "de" }));
    const german = await mount(<PracticePage search="" />);
    expect(german.el.querySelector('input[name="practice-source"]')).toBeNull();
    expect(queryByText(german.el, "button", "Progress")).toBeNull();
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
    const { el } = await mount(<PracticePage search={search} local={{ speakerChoice: async () => ({ kind: "none" }) }} />);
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
