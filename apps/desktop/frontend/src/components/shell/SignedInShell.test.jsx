import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { installFakeBridge } from "../../testing/fakeBridge.js";
import { byText, click, key, mount, queryByText, settle, tab, type, unmountAll } from "../../testing/render.jsx";
import { GUIDE_SEEN_PREFIX, openGuide } from "../../lib/guide.js";
import { SignedInShell, useShell } from "./SignedInShell.jsx";
import { deferred } from "../../testing/fakeBridge.js";
import { PALETTE_PLACEHOLDER } from "./Palette.jsx";
import { INBOX_KEY, useNotifications } from "./notifications.jsx";
import { tokenMemory } from "../../lib/session.js";
import { signedInPageTests } from "../../testing/signedInPage.js";
import { clockText } from "../../lib/time.js";
import { confirmSignOut, endsOnQuit, QUIT_QUESTION_EVENT, QUIT_REQUEST_EVENT } from "../../lib/quitRoad.js";

function bridge(extra = {}) {
  return installFakeBridge({
    models_state: { models: [{ id: "embedder", status: "ready" }, { id: "reranker", status: "ready" }] },
    update_ready: null,
    ...extra,
  });
}

async function mountShell(children = <input aria-label="Page field" />, props = {}) {
  return mount(<SignedInShell {...props}>{children}</SignedInShell>);
}

signedInPageTests();
beforeEach(() => {
  history.replaceState(null, "", "/home");
  // The guide opens by itself where a new user lands; these tests open it
  // themselves, but those of its own.
  localStorage.setItem(`${GUIDE_SEEN_PREFIX}ws1`, "1");
});
afterEach(() => vi.useRealTimers());

describe("keys of the signed-in shell", () => {
  it("Ctrl+K opens the palette, also from a text field; typing filters and Enter goes", async () => {
    bridge();
    const { el } = await mountShell();
    const field = el.querySelector('input[aria-label="Page field"]');
    field.focus();
    await key(field, "k", { ctrlKey: true });
    const input = document.querySelector(`input[placeholder="${PALETTE_PLACEHOLDER}"]`);
    expect(input).not.toBeNull();
    expect(document.activeElement).toBe(input);
    await type(input, "know");
    const options = [...document.querySelectorAll('[role="option"]')].map((o) => o.textContent);
    expect(options).toEqual(["Areas Knowledge"]);
    await key(input, "Enter");
    expect(location.pathname).toBe("/knowledge");
    expect(document.querySelector('[aria-label="Command palette"]')).toBeNull();
  });

  it.each([
    // what is typed, the entries found
    ["sound", ["Actions Check sound"]],
    // Its words are letters and digits: punctuation typed beside them finds the same.
    ["sound?", ["Actions Check sound"]],
    ["settings: privacy", ["Settings Settings: Privacy"]],
    ["settings", ["Settings Settings: Account", "Settings Settings: Devices", "Settings Settings: Answers", "Settings Settings: Appearance", "Settings Settings: Notifications", "Settings Settings: Privacy", "Settings Settings: This computer"]],
  ])("the palette finds %s as Settings and Live offer it", async (typed, found) => {
    bridge();
    await mountShell();
    await key(document.body, "k", { ctrlKey: true });
    await type(document.querySelector(`input[placeholder="${PALETTE_PLACEHOLDER}"]`), typed);
    expect([...document.querySelectorAll('[role="option"]')].map((o) => o.textContent)).toEqual(found);
  });

  it("the sound check entry leads to the sound check on Live", async () => {
    bridge();
    await mountShell();
    await key(document.body, "k", { ctrlKey: true });
    const input = document.querySelector(`input[placeholder="${PALETTE_PLACEHOLDER}"]`);
    await type(input, "sound");
    await key(input, "Enter");
    expect(location.pathname + location.hash).toBe("/live#sound-check");
  });

  it("the palette reaches Settings sections and closes on Esc", async () => {
    bridge();
    await mountShell();
    await key(document.body, "k", { ctrlKey: true });
    const input = document.querySelector(`input[placeholder="${PALETTE_PLACEHOLDER}"]`);
    await type(input, "settings privacy");
    await key(input, "Enter");
    expect(location.pathname).toBe("/settings/privacy");
    await key(document.body, "k", { ctrlKey: true });
    await key(document.querySelector('[aria-label="Command palette"] input'), "Escape");
    expect(document.querySelector('[aria-label="Command palette"]')).toBeNull();
  });

  it.each([
    ["h", "/home"],
    ["l", "/live"],
    ["p", "/practice"],
    ["k", "/knowledge"],
    ["y", "/history"],
  ])("G then %s goes to %s", async (second, to) => {
    bridge();
    history.replaceState(null, "", "/settings/account");
    await mountShell();
    await key(document.body, "g");
    await key(document.body, second);
    expect(location.pathname).toBe(to);
  });

  it("G then a letter after 900 ms, or inside a text field, goes nowhere", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    bridge();
    const { el } = await mountShell();
    await key(document.body, "g");
    vi.setSystemTime(Date.now() + 901);
    await key(document.body, "k");
    expect(location.pathname).toBe("/home");
    const field = el.querySelector('input[aria-label="Page field"]');
    await key(field, "g");
    await key(field, "k");
    await key(field, "/");
    await key(field, ",", { ctrlKey: true });
    await key(field, "\\", { ctrlKey: true });
    expect(location.pathname).toBe("/home");
    expect(el.querySelector('nav[aria-label="Areas"]')).not.toBeNull();
  });

  it("Ctrl+\\ toggles the sidebar and Ctrl+, opens Settings", async () => {
    bridge();
    const { el } = await mountShell();
    await key(document.body, "\\", { ctrlKey: true });
    expect(el.querySelector('nav[aria-label="Areas"]')).toBeNull();
    await key(document.body, "\\", { ctrlKey: true });
    expect(el.querySelector('nav[aria-label="Areas"]')).not.toBeNull();
    await key(document.body, ",", { ctrlKey: true });
    expect(location.pathname).toBe("/settings");
  });

  it('"/" focuses the ask box of the page, or goes to Knowledge when the page has none', async () => {
    bridge();
    const { el } = await mountShell(<input data-ask-box="" aria-label="Ask" />);
    await key(document.body, "/");
    expect(document.activeElement).toBe(el.querySelector("[data-ask-box]"));
    await unmountAll();
    await mountShell(<p>No ask box here</p>);
    await key(document.body, "/");
    expect(location.pathname).toBe("/knowledge");
  });

  it("an open menu closes once the keyboard's focus or a click goes past it, and stays while the focus is in it", async () => {
    bridge();
    const { el } = await mountShell();
    const help = byText(el, "button", "Help");
    const helpMenu = () => el.querySelector('[role="menu"][aria-label="Help"]');
    await click(help);
    help.focus();
    expect(await tab()).toBe(byText(el, "button", "Guide"));
    expect(helpMenu()).not.toBeNull();
    await tab();
    expect(document.activeElement.textContent).toBe("Help articles");
    expect(helpMenu()).not.toBeNull();
    expect((await tab()).textContent).toBe("Account");
    expect(helpMenu()).toBeNull();
    await click(help);
    expect(helpMenu()).not.toBeNull();
    await act(async () => el.querySelector('input[aria-label="Page field"]').dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(helpMenu()).toBeNull();
  });

  it("Esc closes the open menu, then the guide", async () => {
    bridge();
    const { el } = await mountShell();
    await click(byText(el, "button", "Account"));
    expect(el.querySelector('[role="menu"][aria-label="Account"]')).not.toBeNull();
    await key(document.body, "Escape");
    expect(el.querySelector('[role="menu"]')).toBeNull();
    await act(async () => openGuide());
    expect(document.querySelector("#guide-title")).not.toBeNull();
    await key(document.body, "Escape");
    expect(document.querySelector("#guide-title")).toBeNull();
    expect(localStorage.getItem(`${GUIDE_SEEN_PREFIX}ws1`)).toBe("1");
  });
});

describe("first-run guide", () => {
  beforeEach(() => localStorage.removeItem(`${GUIDE_SEEN_PREFIX}ws1`));

  it.each([
    // where the user is, this computer connected, on the desktop, whether it opens
    ["on Live, where a connected computer lands", "/live", true, true, true],
    ["on Home, where a computer not connected lands", "/home", false, true, true],
    ["on Home in a browser", "/home", false, false, true],
    ["not on Home when the computer is connected", "/home", true, true, false],
    ["not on Live when the computer isn't connected", "/live", false, true, false],
    ["not on another page", "/knowledge", true, true, false],
  ])("a new user's guide opens by itself %s", async (_, path, connected, desktop, opens) => {
    history.replaceState(null, "", path);
    if (connected) localStorage.setItem("brisvander.deviceEnrollment", JSON.stringify({ deviceId: "d1", workspaceId: "ws1" }));
    const b = desktop ? bridge({ models_state: { models: [] }, folder_grant_list: [] }) : null;
    await mountShell();
    await settle();
    if (b) expect(b.called("models_state").length).toBeGreaterThan(0);
    expect(document.querySelector("#guide-title") !== null).toBe(opens);
    if (!opens) return;
    // Once closed, it stays closed in this workspace.
    await click(byText(document.body, "button", "Skip the guide"));
    await unmountAll();
    await mountShell();
    await settle();
    expect(document.querySelector("#guide-title")).toBeNull();
  });

  it("opened by itself, takes the focus and keeps Tab inside it, Skip the guide first", async () => {
    bridge({ models_state: { models: [] }, folder_grant_list: [] });
    // The page behind it, with a heading and a field of its own.
    await mountShell(<main><h1>Home</h1><input aria-label="Page field" /></main>);
    await settle();
    const dialog = document.querySelector('[role="dialog"]');
    expect(dialog.contains(document.activeElement)).toBe(true);
    expect((await tab()).textContent).toBe("Skip the guide");
    const seen = new Set();
    for (let i = 0; i < 6; i++) seen.add(await tab());
    for (let i = 0; i < 6; i++) seen.add(await tab({ shift: true }));
    expect([...seen].every((el) => dialog.contains(el))).toBe(true);
    expect([...seen].map((el) => el.textContent).sort()).toEqual(["Next", "Skip the guide"]);
    // The page's own move to its heading after the jump comes back to the guide.
    await act(async () => document.querySelector("h1").setAttribute("tabindex", "-1"));
    await act(async () => document.querySelector("h1").focus());
    expect(dialog.contains(document.activeElement)).toBe(true);
    await click(byText(document.body, "button", "Skip the guide"));
    expect(document.querySelector('[role="dialog"]')).toBeNull();
    expect(await tab()).not.toBe(document.body);
  });

  it.each([
    [true, "Connect this computer"],
    [false, "Get the desktop app"],
  ])("on the desktop %s: steps in order with their links, Back, Next, Done and the seen mark", async (desktop, fourth) => {
    if (desktop) bridge();
    const { el } = await mountShell();
    await click(byText(el, "button", "Help"));
    await click(byText(el, "button", "Guide"));
    const titles = [];
    const hrefs = [];
    for (let i = 1; i <= 5; i++) {
      expect(document.body.textContent).toContain(`Step ${i} of 5`);
      titles.push(document.querySelector("#guide-title").textContent);
      const link = document.querySelector('[role="dialog"] a');
      hrefs.push(link ? link.getAttribute("href") : null);
      if (i === 1) expect(queryByText(document.body, "button", "Back")).toBeNull();
      if (i < 5) await click(byText(document.body, "button", "Next"));
    }
    // No step about a phone: no phone can sign in to follow a session yet.
    expect(titles).toEqual(["What Brisvander does", "Add your notes or code", "Try a practice session", fourth, "Start a live session"]);
    // Opened on Home, the step about Home has no link to the page already open.
    expect(hrefs).toEqual([null, "/knowledge", "/practice", null, "/live"]);
    expect(queryByText(document.body, "button", "Next")).toBeNull();
    await click(byText(document.body, "button", "Back"));
    expect(document.body.textContent).toContain("Step 4 of 5");
    expect(localStorage.getItem(`${GUIDE_SEEN_PREFIX}ws1`)).toBeNull();
    await click(byText(document.body, "button", "Skip the guide"));
    expect(document.querySelector("#guide-title")).toBeNull();
    expect(localStorage.getItem(`${GUIDE_SEEN_PREFIX}ws1`)).toBe("1");
  });

  it("with the account on this computer the guide offers no phone to follow along on", async () => {
    bridge({ account_service_address: `${location.origin}/__account` });
    const { el } = await mountShell();
    await click(byText(el, "button", "Help"));
    await click(byText(el, "button", "Guide"));
    await settle();
    const titles = [];
    for (let i = 1; i <= 5; i++) {
      expect(document.body.textContent).toContain(`Step ${i} of 5`);
      titles.push(document.querySelector("#guide-title").textContent);
      if (i < 5) await click(byText(document.body, "button", "Next"));
    }
    expect(titles).toEqual(["What Brisvander does", "Add your notes or code", "Try a practice session", "Connect this computer", "Start a live session"]);
    expect(byText(document.body, "button", "Done")).not.toBeNull();
  });
});

function Toaster() {
  const { notify, setBanner } = useNotifications();
  return (
    <>
      <button onClick={() => notify("Folder kept.")}>Toast</button>
      <button onClick={() => setBanner({ text: "Indexing is paused.", action: { label: "Resume", run: () => setBanner({ text: "Resumed." }) } })}>Banner</button>
    </>
  );
}

describe("notification centre", () => {
  it("a toast leaves after 4 s, pauses while hovered, and stays in the inbox", async () => {
    vi.useFakeTimers();
    bridge();
    const { el } = await mountShell(<Toaster />);
    await click(byText(el, "button", "Toast"));
    const region = document.querySelector(".toasts");
    expect(region.textContent).toContain("Folder kept.");
    await act(async () => vi.advanceTimersByTime(3000));
    await act(async () => region.dispatchEvent(new MouseEvent("mouseover", { bubbles: true, relatedTarget: document.body })));
    await act(async () => vi.advanceTimersByTime(10000));
    expect(region.textContent).toContain("Folder kept.");
    await act(async () => region.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: document.body })));
    await act(async () => vi.advanceTimersByTime(999));
    expect(region.textContent).toContain("Folder kept.");
    await act(async () => vi.advanceTimersByTime(1));
    expect(region.textContent).not.toContain("Folder kept.");
    expect(JSON.parse(sessionStorage.getItem(INBOX_KEY))[0].text).toBe("Folder kept.");
    await click(byText(el, "button", "Notifications (1)"));
    expect(el.querySelector('[aria-label="Notifications"]').textContent).toContain("Folder kept.");
  });

  it("one top banner with its action, until dismissed", async () => {
    bridge();
    const { el } = await mountShell(<Toaster />);
    await click(byText(el, "button", "Banner"));
    const banner = () => el.querySelector(".top-banner");
    expect(banner().textContent).toContain("Indexing is paused.");
    await click(byText(banner(), "button", "Resume"));
    expect(banner().textContent).toContain("Resumed.");
    await click(banner().querySelector('button[aria-label="Dismiss"]'));
    expect(banner()).toBeNull();
  });
});

function KeepButton() {
  const shell = useShell();
  return <button onClick={() => shell.keepFolder("/n", "/n").catch(() => {})}>Keep</button>;
}

describe("a folder kept while the user is elsewhere", () => {
  it("stays in sight with its progress, and a failure reaches the toasts and the inbox", async () => {
    history.replaceState(null, "", "/live");
    const create = deferred();
    const b = bridge({ folder_grant_create: () => create.promise, folder_grant_list: [] });
    const { el } = await mountShell(<KeepButton />);
    await click(byText(el, "button", "Keep"));
    await act(async () => b.emit("folder-index-progress-event", { sourceId: "s", filesDone: 2, filesTotal: 4, percent: 50, secondsLeft: 1 }));
    expect(el.querySelector('.status-banner a[href="/knowledge"]').textContent).toBe("Indexing \u2068/n\u2069 (50%)...");
    await act(async () => create.reject("the folder was revoked while it was being indexed"));
    await settle();
    expect(el.querySelector('.status-banner a[href="/knowledge"]')).toBeNull();
    expect(document.querySelector('.toasts [role="alert"]').textContent).toContain("Couldn't keep \u2068/n\u2069: \u2068the folder was revoked while it was being indexed\u2069");
    // A failure looks the same as a toast as it does on the page.
    expect(document.querySelector('.toasts [role="alert"]').classList.contains("error-message")).toBe(true);
    expect(JSON.parse(sessionStorage.getItem(INBOX_KEY))[0].kind).toBe("error");
  });

  it("with folder notices turned off in Settings, neither the kept folder nor a failure reaches the toasts or the inbox", async () => {
    localStorage.setItem("brisvander.notifyEvents", JSON.stringify({ folders: false }));
    const answers = [() => ({ file_count: 3 }), () => Promise.reject("the folder was revoked while it was being indexed")];
    bridge({ folder_grant_create: () => answers.shift()(), folder_grant_list: [] });
    const { el } = await mountShell(<KeepButton />);
    await click(byText(el, "button", "Keep"));
    await settle();
    await click(byText(el, "button", "Keep"));
    await settle();
    expect(answers).toHaveLength(0);
    expect(document.querySelector(".toasts").textContent).toBe("");
    expect(sessionStorage.getItem(INBOX_KEY)).toBeNull();
  });
});

describe("the models' download in the notices", () => {
  const failed = { models: [{ id: "embedder", status: "failed", failure: "offline" }, { id: "reranker", status: "ready" }] };
  const inbox = () => JSON.parse(sessionStorage.getItem(INBOX_KEY) || "[]").map((n) => n.text);
  it("a failure reaches the inbox once through retries that fail again, and the finished download after it", async () => {
    const b = bridge({ models_state: failed });
    await mountShell();
    expect(inbox()).toEqual(["The on-device models are waiting for the internet, so Brisvander can't search your files yet."]);
    // The banner says it already: no toast on top of it.
    expect(document.querySelector(".toasts").textContent).toBe("");
    await act(async () => b.emit("models:progress", { id: "embedder", status: "downloading", doneBytes: 0 }));
    await act(async () => b.emit("models:progress", { id: "embedder", status: "failed", failure: "offline" }));
    expect(inbox()).toHaveLength(1);
    await act(async () => b.emit("models:progress", { id: "embedder", status: "ready" }));
    expect(inbox()[0]).toBe("The on-device models are downloaded.");
    expect(inbox()).toHaveLength(2);
  });

  it("keeps one entry of the failure however often the program starts or the page is drawn again", async () => {
    for (let start = 0; start < 3; start++) {
      bridge({ models_state: failed });
      await mountShell();
      await unmountAll();
    }
    expect(inbox()).toEqual(["The on-device models are waiting for the internet, so Brisvander can't search your files yet."]);
  });

  it("says nothing of models whose files are checked at start and found good", async () => {
    const b = bridge({ models_state: { models: [{ id: "embedder", status: "checking" }, { id: "reranker", status: "checking" }] } });
    const { el } = await mountShell();
    expect(el.querySelector('[data-banner="models"]')).toBeNull();
    await act(async () => b.emit("models:progress", { id: "embedder", status: "ready" }));
    await act(async () => b.emit("models:progress", { id: "reranker", status: "ready" }));
    expect(el.querySelector('[data-banner="models"]')).toBeNull();
    expect(inbox()).toEqual([]);
  });

  it("says nothing of models that were ready all along, nor when the user turned the notice off", async () => {
    bridge({ models_state: { models: [{ id: "embedder", status: "ready" }, { id: "reranker", status: "ready" }] } });
    await mountShell();
    expect(inbox()).toEqual([]);
    await unmountAll();
    localStorage.setItem("brisvander.notifyEvents", JSON.stringify({ models: false }));
    bridge({ models_state: failed });
    await mountShell();
    expect(inbox()).toEqual([]);
  });
});

describe("status and account", () => {
  it("shows this computer's connection and the banners for missing models and low memory", async () => {
    localStorage.setItem("brisvander.deviceEnrollment", JSON.stringify({ deviceId: "d1", workspaceId: "ws1" }));
    const b = bridge({ models_state: { models: [{ id: "embedder", status: "failed" }, { id: "reranker", status: "ready" }] }, models_download_again: null, models_prefetch_start: null });
    const { el } = await mountShell();
    expect(el.textContent).toContain("This computer is connected");
    expect(el.textContent).toContain("The on-device models' download failed, so Brisvander can't search your files yet.");
    await click(byText(el, "button", "Try again"));
    expect(b.called("models_download_again")).toHaveLength(1);
    expect(el.textContent).not.toContain("low on memory");
    await act(async () => b.emit("memory-elasticity-event", { level: 5, previousLevel: 3, rerankerShed: true }));
    expect(el.textContent).toContain("This computer is low on memory");
    await act(async () => b.emit("models:progress", { id: "embedder", status: "ready" }));
    // The banner goes; the notices say the download finished.
    expect(el.querySelector('[data-banner="models"]')).toBeNull();
  });

  it("names the model whose copy here didn't match its checksum, once its check at start finds it", async () => {
    const b = bridge({ models_state: { models: [{ id: "embedder", status: "ready" }, { id: "reranker", status: "checking" }] }, models_download_again: null, models_prefetch_start: null });
    const { el } = await mountShell();
    const banner = () => el.querySelector('[data-banner="models"]');
    expect(banner()).toBeNull();
    await act(async () => b.emit("models:progress", { id: "reranker", status: "waiting", damaged: true }));
    expect(banner().textContent).toContain("The ranking model on this computer is damaged and is downloaded again, so Brisvander can't put the passage that answers best first yet.");
    await click(byText(banner(), "button", "Download now"));
    expect(b.called("models_download_again")).toHaveLength(1);
    await act(async () => b.emit("models:progress", { id: "reranker", status: "ready" }));
    expect(banner()).toBeNull();
  });

  it("keeps the models banner in place through a retry that fails again, and says when the next try is", async () => {
    const at = Date.now() + 30 * 60_000;
    const time = clockText(at);
    const b = bridge({ models_state: { models: [{ id: "embedder", status: "failed", failure: "offline", retryAtMs: at }, { id: "reranker", status: "ready" }] } });
    const { el } = await mountShell();
    const banner = () => el.querySelector('[data-banner="models"]');
    const first = banner();
    // The banner names the model whose try comes first, as This computer lists each.
    expect(first.textContent).toContain(`The search model tries again by itself at ${time}.`);
    // The retry downloads for a moment, then fails again with a later try:
    // the banner says so in its own words, so its text and height hold.
    await act(async () => b.emit("models:progress", { id: "embedder", status: "downloading", doneBytes: 0 }));
    expect(banner()).toBe(first);
    expect(banner().textContent).toBe(`The on-device models are waiting for the internet, so Brisvander can't search your files yet. The search model tries again by itself at ${time}. Try again`);
    expect(banner().querySelector("button").disabled).toBe(true);
    const later = at + 60_000;
    await act(async () => b.emit("models:progress", { id: "embedder", status: "failed", failure: "offline", retryAtMs: later }));
    expect(banner()).toBe(first);
    expect(banner().textContent).toContain(clockText(later));
    // Once bytes come, the download is under way.
    await act(async () => b.emit("models:progress", { id: "embedder", status: "downloading", doneBytes: 4096, sizeBytes: 23_200_000 }));
    expect(banner().textContent).toContain("Downloading the on-device models...");
    await act(async () => b.emit("models:progress", { id: "embedder", status: "ready" }));
    expect(banner()).toBeNull();
    // A first download after that shows no banner.
    await act(async () => b.emit("models:progress", { id: "embedder", status: "downloading", doneBytes: 0 }));
    expect(banner()).toBeNull();
  });

  it("follows the state of this computer's live link while it is connected", async () => {
    localStorage.setItem("brisvander.deviceEnrollment", JSON.stringify({ deviceId: "d1", workspaceId: "ws1" }));
    tokenMemory.setDeviceToken("device-token");
    bridge({ account_service_address: "http://127.0.0.1:9" });
    let user = null;
    const close = vi.fn();
    const openLink = (options) => {
      user = options;
      options.onState({ state: "connecting" });
      return { close };
    };
    const { el } = await mountShell(undefined, { openLink });
    expect(user).toMatchObject({ address: "http://127.0.0.1:9", deviceId: "d1", refreshToken: "device-token" });
    const status = () => el.querySelector('.shell-bar [role="status"]').textContent;
    expect(status()).toBe("Connecting this computer...");
    await act(async () => user.onState({ state: "connected", resumeGap: false }));
    expect(status()).toBe("This computer is connected");
    // The service goes away: each new attempt says so, until it is back.
    await act(async () => user.onState({ state: "reconnecting", attempt: 1 }));
    expect(status()).toBe("Can't reach Brisvander right now. Trying again...");
    await act(async () => user.onState({ state: "connecting" }));
    expect(status()).toBe("Can't reach Brisvander right now. Trying again...");
    await act(async () => user.onState({ state: "connected", resumeGap: true }));
    expect(status()).toBe("This computer is connected");
    await act(async () => user.onState({ state: "auth_failed", reason: "x" }));
    expect(status()).toBe("This computer can't reach Brisvander right now");
    await act(async () => user.onState({ state: "error", reason: "no_relay_address" }));
    expect(status()).toBe("This computer is connected");
    await unmountAll();
    expect(close).toHaveBeenCalledTimes(1);
  });

  it("sign-out from the account menu runs the sign-out", async () => {
    bridge();
    const onSignOut = vi.fn();
    const { el } = await mountShell(undefined, { onSignOut });
    await click(byText(el, "button", "Account"));
    await click(byText(el, "button", "Sign out"));
    expect(onSignOut).toHaveBeenCalledTimes(1);
  });

  it("the account menu's Quit ends the program, as the tray's does", async () => {
    const b = bridge({ desktop_quit: null });
    const { el } = await mountShell();
    await click(byText(el, "button", "Account"));
    const quit = byText(el, "button", "Quit");
    expect(quit.getAttribute("aria-keyshortcuts")).toBe("Control+Q");
    await click(quit);
    expect(b.called("desktop_quit")).toHaveLength(1);
    expect(queryByText(el, "button", "Sign out")).toBeNull();
  });

  it.each([
    // the button, the steps said, whether the session was ended
    ["Cancel", ["asking", "kept"], 0],
    ["End and quit", ["asking", "ending", "ended"], 1],
  ])("a quit that asks while a live session runs puts the question on any page; %s says %j", async (button, said, ended) => {
    const b = bridge({ desktop_quit: null });
    const endForQuit = vi.fn(async () => {});
    endsOnQuit({ getState: () => ({ active: true }), endForQuit });
    try {
      const { el } = await mountShell();
      await act(async () => b.emit(QUIT_REQUEST_EVENT, { ask: true }));
      await settle();
      const dialog = document.querySelector('[role="alertdialog"]');
      expect(dialog.getAttribute("aria-label")).toBe("End the session and quit?");
      expect(b.called("desktop_quit")).toEqual([{ step: "asking" }]);
      await click(byText(dialog, "button", button));
      await settle();
      expect(document.querySelector('[role="alertdialog"]')).toBeNull();
      expect(b.called("desktop_quit").map((a) => a.step)).toEqual(said);
      expect(endForQuit).toHaveBeenCalledTimes(ended);
      expect(el.querySelector('input[aria-label="Page field"]')).not.toBeNull();
    } finally {
      endsOnQuit(null);
    }
  });

  it.each([
    // the button, the steps said, whether the end for the quit ran
    ["Cancel", ["asking", "kept"], 0],
    ["Quit", ["asking", "ending", "ended"], 1],
  ])("a session that ends while the quit question is open leaves a plain quit; %s says %j", async (button, said, ended) => {
    const b = bridge({ desktop_quit: null });
    const endForQuit = vi.fn(async () => {});
    endsOnQuit({ getState: () => ({ active: true }), endForQuit });
    try {
      await mountShell();
      await act(async () => b.emit(QUIT_REQUEST_EVENT, { ask: true }));
      await settle();
      await act(async () => b.emit(QUIT_QUESTION_EVENT, { session: false }));
      await settle();
      const dialogs = document.querySelectorAll('[role="alertdialog"]');
      expect(dialogs).toHaveLength(1);
      expect(dialogs[0].getAttribute("aria-label")).toBe("Quit Brisvander?");
      expect(dialogs[0].textContent).toContain("The live session has ended.");
      expect(queryByText(dialogs[0], "button", "End and quit")).toBeNull();
      await click(byText(dialogs[0], "button", button));
      await settle();
      expect(document.querySelector('[role="alertdialog"]')).toBeNull();
      expect(b.called("desktop_quit").map((a) => a.step)).toEqual(said);
      expect(endForQuit).toHaveBeenCalledTimes(ended);
    } finally {
      endsOnQuit(null);
    }
  });

  it.each([
    // the button, the steps said, whether the page went on to quit
    ["Cancel", ["asking", "kept"], 0],
    ["Quit anyway", ["asking", "ending", "ended"], 1],
  ])("a quit that asks while a private session's save is owed says so and why; %s says %j", async (button, said, ended) => {
    const b = bridge({ desktop_quit: null });
    const endForQuit = vi.fn(async () => {});
    endsOnQuit({ getState: () => ({ active: false }), owedSave: () => ({ why: "the disk is full", kept: true }), endForQuit });
    try {
      await mountShell();
      await act(async () => b.emit(QUIT_REQUEST_EVENT, { ask: true }));
      await settle();
      // No session runs, as the program says: the question stays the owed save's.
      await act(async () => b.emit(QUIT_QUESTION_EVENT, { session: false }));
      await settle();
      const dialogs = document.querySelectorAll('[role="alertdialog"]');
      expect(dialogs).toHaveLength(1);
      expect(dialogs[0].getAttribute("aria-label")).toBe("This session isn't saved yet. Quit anyway?");
      expect(dialogs[0].textContent).toContain("It couldn't be saved in History: the disk is full.");
      await click(byText(dialogs[0], "button", button));
      await settle();
      expect(document.querySelector('[role="alertdialog"]')).toBeNull();
      expect(b.called("desktop_quit").map((a) => a.step)).toEqual(said);
      expect(endForQuit).toHaveBeenCalledTimes(ended);
    } finally {
      endsOnQuit(null);
    }
  });

  it.each([
    // the button, the answer the sign-out gets
    ["Cancel", false],
    ["Sign out anyway", true],
  ])("a sign-out over a private session's owed save asks as the quit does; %s answers %s", async (button, yes) => {
    bridge();
    await mountShell();
    let answer = null;
    await act(async () => {
      confirmSignOut({ why: "Brisvander's data folder was deleted or moved while it ran", kept: false }).then((a) => (answer = a));
    });
    await settle();
    const dialogs = document.querySelectorAll('[role="alertdialog"]');
    expect(dialogs).toHaveLength(1);
    expect(dialogs[0].getAttribute("aria-label")).toBe("This session isn't saved yet. Sign out anyway?");
    expect(dialogs[0].textContent).toContain("nothing of it is kept on this computer. If you sign out now, it's lost.");
    await click(byText(dialogs[0], "button", button));
    await settle();
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
    expect(answer).toBe(yes);
  });

  it("a sign-out while a private session's save waits on the drive says so, and the question goes by itself once the save answers", async () => {
    bridge();
    await mountShell();
    const drive = deferred();
    let answer = null;
    await act(async () => {
      confirmSignOut({ saving: true, kept: false }, drive.promise).then((a) => (answer = a));
    });
    await settle();
    const dialogs = document.querySelectorAll('[role="alertdialog"]');
    expect(dialogs).toHaveLength(1);
    expect(dialogs[0].getAttribute("aria-label")).toBe("Saving this session...");
    expect(dialogs[0].textContent).toContain("It signs out as soon as the session is saved. If you sign out now, it's lost.");
    expect(byText(dialogs[0], "button", "Sign out anyway")).not.toBeNull();
    await act(async () => drive.resolve());
    await settle();
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
    expect(answer).toBe("saved");
  });

  it.each([
    // what the live page still owes, the question's title, what it says
    ["a save under way", { savingNow: () => ({ kept: false, done: new Promise(() => {}) }) }, "Saving this session...", "It quits as soon as the session is saved. If you quit now, it's lost."],
    ["a delete that failed", { owedDelete: () => ({ why: "Couldn't delete this session. Try again." }) }, "This session isn't deleted yet. Quit anyway?", "If you quit now, it stays: delete it in History after the next start."],
  ])("a quit that asks over %s puts its own question", async (_, owes, title, text) => {
    const b = bridge({ desktop_quit: null });
    endsOnQuit({ getState: () => ({ active: false }), endForQuit: async () => {}, ...owes });
    try {
      await mountShell();
      await act(async () => b.emit(QUIT_REQUEST_EVENT, { ask: true }));
      // A save under way is said once it took a moment.
      await vi.waitFor(() => expect(document.querySelectorAll('[role="alertdialog"]')).toHaveLength(1), { timeout: 10000 });
      const dialogs = document.querySelectorAll('[role="alertdialog"]');
      expect(dialogs[0].getAttribute("aria-label")).toBe(title);
      expect(dialogs[0].textContent).toContain(text);
      await click(byText(dialogs[0], "button", "Cancel"));
      await settle();
      expect(b.called("desktop_quit").map((a) => a.step)).toEqual(["asking", "kept"]);
    } finally {
      endsOnQuit(null);
    }
  });

  it("says at once, on any page, that the data folder was deleted or moved, until it is back", async () => {
    const b = bridge();
    const { el } = await mountShell();
    const banner = () => el.querySelector('[data-banner="data-folder"]');
    expect(banner()).toBeNull();
    await act(async () => b.emit("data-folder-event", { gone: true, folder: "/home/sam/.local/share/app.brisvander.desktop" }));
    expect(banner().getAttribute("role")).toBe("alert");
    expect(banner().textContent).toContain("Brisvander's data folder was deleted or moved while it ran");
    expect(banner().textContent).toContain("nothing reaches History");
    expect(banner().textContent).toContain(".local/share/app.brisvander.desktop");
    await act(async () => b.emit("data-folder-event", { gone: false, folder: "/home/sam/.local/share/app.brisvander.desktop" }));
    expect(banner()).toBeNull();
  });

  it("a folder put back while no signed-in page shows (signed out, or on Help) is not said to be away on the next one", async () => {
    const b = bridge();
    await mountShell();
    await act(async () => b.emit("data-folder-event", { gone: true, folder: "/home/sam/.local/share/app.brisvander.desktop" }));
    expect(document.querySelector('[data-banner="data-folder"]')).not.toBeNull();
    await unmountAll();
    // The program says the folder is back once, whoever listens.
    await act(async () => b.emit("data-folder-event", { gone: false, folder: "/home/sam/.local/share/app.brisvander.desktop" }));
    const { el } = await mountShell();
    expect(el.querySelector('[data-banner="data-folder"]')).toBeNull();
  });

  it("the built-in sign-out clears the session, the saved token and the retrieval account", async () => {
    const b = bridge({ session_token_clear: null, retrieval_set_account: null });
    const { el } = await mountShell();
    await click(byText(el, "button", "Account"));
    await click(byText(el, "button", "Sign out"));
    await settle();
    expect(localStorage.getItem("brisvander.session")).toBeNull();
    expect(b.called("session_token_clear")).toHaveLength(1);
    expect(b.called("retrieval_set_account")).toEqual([{ userId: null }]);
    expect(location.pathname).toBe("/signin");
  });

  it("listeners are gone once the shell unmounts", async () => {
    const b = bridge();
    await mountShell();
    expect(b.listeners("memory-elasticity-event")).toBe(1);
    expect(b.listeners(QUIT_REQUEST_EVENT)).toBe(1);
    await unmountAll();
    expect(b.listeners("memory-elasticity-event")).toBe(0);
    expect(b.listeners("models:progress")).toBe(0);
    // Signed out, the program quits without waiting for the page.
    expect(b.listeners(QUIT_REQUEST_EVENT)).toBe(0);
  });
});
