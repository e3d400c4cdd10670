import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App.jsx";
import { updateGate } from "./lib/updateGate.js";

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

async function renderAt(path) {
  history.replaceState(null, "", path);
  const el = document.createElement("div");
  document.body.appendChild(el);
  const root = createRoot(el);
  await act(async () => root.render(<App />));
  // Pages load lazily: wait until one is drawn.
  const deadline = Date.now() + 3000;
  while (!el.textContent.trim() && Date.now() < deadline) await act(async () => new Promise((r) => setTimeout(r, 10)));
  await act(async () => {});
  return { el, root };
}

describe("application shell", () => {
  let mounted;
  afterEach(() => {
    if (mounted) act(() => mounted.root.unmount());
    mounted = null;
    delete window.__bvShell;
    localStorage.clear();
    document.body.innerHTML = "";
    document.documentElement.removeAttribute("data-app-up");
  });

  it.each([
    // path, desktop, signed in, expected address, expected text
    ["/", true, false, "/signin", "Sign in to Brisvander"],
    ["/", false, false, "/", "Answers from your own notes while you talk"],
    ["/help/set-up-brisvander", true, false, "/help/set-up-brisvander", "Set up Brisvander"],
    ["/legal/privacy-policy/", false, true, "/legal/privacy-policy/", "Privacy policy"],
    ["/", false, true, "/home", "Home"],
    ["/home", false, false, "/signin?next=%2Fhome", "Sign in to Brisvander"],
    ["/settings", false, true, "/settings/account", "Settings"],
    ["/knowledge/folders", false, true, "/knowledge", "Knowledge"],
    ["/dashboard?code=AB12", false, true, "/settings/devices?code=AB12", "Settings"],
    ["/nowhere", true, false, "/nowhere", "Page not found"],
    ["/live/compact", false, false, "/live/compact", "Open the compact window from Live in the Brisvander desktop app."],
  ])("%s (desktop %s, signed in %s) ends at %s", async (path, desktop, signedIn, address, text) => {
    if (desktop) window.__bvShell = { invoke: async () => null, listen: async () => () => {}, version: async () => "0.11.1" };
    if (signedIn) localStorage.setItem("brisvander.session", "{}");
    mounted = await renderAt(path);
    expect(location.pathname + location.search).toBe(address);
    expect(mounted.el.textContent).toContain(text);
    expect(document.documentElement.hasAttribute("data-app-up")).toBe(true);
  });
});

describe("a page not found", () => {
  it.each([
    [true, "Back to Brisvander"],
    [false, "Go to the home page"],
  ])("in the desktop window (%s) leads back: %s", async (desktop, label) => {
    if (desktop) window.__bvShell = { invoke: async () => null, listen: async () => () => {}, version: async () => "0.11.1" };
    const { el, root } = await renderAt("/help/no-such-article");
    expect(el.textContent).toContain("Page not found");
    const back = [...el.querySelectorAll("a")].find((a) => a.textContent === label);
    expect(back && back.getAttribute("href")).toBe("/");
    act(() => root.unmount());
    delete window.__bvShell;
    document.body.innerHTML = "";
  });
});

describe("every page the desktop window opens outside the signed-in pages", () => {
  it.each([
    // path, signed in, the link back, where it leads
    ["/recover/cancel?token=t1", false, "Back to Brisvander", "/"],
    ["/recover/cancel?token=t1", true, "Back to Brisvander", "/"],
    ["/help", true, "Open Brisvander", "/home"],
    ["/help/set-up-brisvander", true, "Open Brisvander", "/home"],
    ["/legal/privacy-policy/", false, "Sign in", "/signin"],
    ["/no/such/page", true, "Back to Brisvander", "/"],
  ])("%s (signed in %s) leads back with %s", async (path, signedIn, label, href) => {
    window.__bvShell = { invoke: async () => null, listen: async () => () => {}, version: async () => "0.11.1" };
    if (signedIn) localStorage.setItem("brisvander.session", "{}");
    const { el, root } = await renderAt(path);
    const back = [...el.querySelectorAll("a")].find((a) => a.textContent === label);
    expect(back && back.getAttribute("href"), el.textContent).toBe(href);
    act(() => root.unmount());
    delete window.__bvShell;
    localStorage.clear();
    document.body.innerHTML = "";
  });
});

describe("update gate on the root", () => {
  it("shows a due date until dismissed and blocks the pages once required", async () => {
    const { el, root } = await renderAt("/nowhere");
    await act(async () => updateGate.raiseDue("2027-01-31"));
    expect(el.textContent).toContain("An important update is due by 2027-01-31");
    expect(el.textContent).toContain("Page not found");
    await act(async () => el.querySelector('button[aria-label="Dismiss"]').click());
    expect(el.textContent).not.toContain("An important update is due");
    await act(async () => updateGate.raiseRequired("https://dl.test/b"));
    expect(el.textContent).toContain("Update required");
    expect(el.textContent).not.toContain("Page not found");
    expect(el.querySelector("a").getAttribute("href")).toBe("https://dl.test/b");
    act(() => root.unmount());
  });
});
