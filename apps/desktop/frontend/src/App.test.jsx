import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App.jsx";
import { updateGate } from "./lib/updateGate.js";
import { createAppRouter } from "./router.jsx";
import { navigate } from "./lib/navigation.js";
import { clearSession, resetSessionForTests, tokenMemory } from "./lib/session.js";

globalThis.IS_REACT_ACT_ENVIRONMENT = true;

async function renderAt(path) {
  history.replaceState(null, "", path);
  const el = document.createElement("div");
  document.body.appendChild(el);
  const root = createRoot(el);
  await act(async () => root.render(<App />));
  // Pages load lazily: wait until one is drawn (on a busy machine that takes seconds).
  const deadline = Date.now() + 20000;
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
    const el = mounted.el;
    const drawn = Date.now() + 20000;
    while (!el.textContent.includes(text) && Date.now() < drawn) await act(async () => new Promise((r) => setTimeout(r, 10)));
    expect(location.pathname + location.search).toBe(address);
    expect(el.textContent).toContain(text);
    expect(document.documentElement.hasAttribute("data-app-up")).toBe(true);
  });
});

describe("a new start of the desktop window", () => {
  afterEach(() => {
    delete window.__bvShell;
    localStorage.clear();
    document.body.innerHTML = "";
  });
  it.each([
    // this computer's enrollment, where the start lands whatever page was open before
    [{ deviceId: "d1", workspaceId: "" }, "/live"],
    [null, "/home"],
  ])("with the enrollment %o opens %s", async (enrollment, address) => {
    window.__bvShell = { invoke: async () => null, listen: async () => () => {}, version: async () => "0.11.1" };
    localStorage.setItem("brisvander.session", "{}");
    if (enrollment) localStorage.setItem("brisvander.deviceEnrollment", JSON.stringify(enrollment));
    // What an earlier version stored as the page open last plays no part.
    localStorage.setItem("brisvander.lastPage", "/history");
    const { root } = await renderAt("/");
    expect(location.pathname).toBe(address);
    act(() => root.unmount());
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
    // No signed-in page was open before in this window.
    sessionStorage.clear();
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

describe("Help's way back", () => {
  afterEach(() => {
    localStorage.clear();
    sessionStorage.clear();
    document.body.innerHTML = "";
  });
  const openBrisvander = (el) => [...el.querySelectorAll("a")].find((a) => a.textContent === "Open Brisvander");

  it.each([
    // the signed-in page left, or null for none; where Open Brisvander leads
    ["/settings/appearance", "/settings/appearance"],
    ["/knowledge?q=threads", "/knowledge?q=threads"],
    [null, "/home"],
  ])("after %s, Open Brisvander leads to %s", async (left, href) => {
    localStorage.setItem("brisvander.session", "{}");
    if (left) {
      const page = await renderAt(left);
      expect(location.pathname + location.search).toBe(left);
      act(() => page.root.unmount());
    }
    const help = await renderAt("/help/set-up-brisvander");
    expect(openBrisvander(help.el).getAttribute("href")).toBe(href);
    act(() => help.root.unmount());
  });

  it("leads back to the signed-in page that the window moved to Help from", async () => {
    localStorage.setItem("brisvander.session", "{}");
    const page = await renderAt("/settings/appearance");
    await act(async () => navigate("/help/set-up-brisvander"));
    const drawn = Date.now() + 20000;
    while (!openBrisvander(page.el) && Date.now() < drawn) await act(async () => new Promise((r) => setTimeout(r, 10)));
    expect(location.pathname).toBe("/help/set-up-brisvander");
    expect(openBrisvander(page.el).getAttribute("href")).toBe("/settings/appearance");
    act(() => page.root.unmount());
  });

  it("never leads to another site, whatever the window's storage holds", async () => {
    localStorage.setItem("brisvander.session", "{}");
    for (const stored of ["//elsewhere.example/x", "https://elsewhere.example/", "/\\elsewhere.example"]) {
      sessionStorage.setItem("brisvander.pageLeft", stored);
      const help = await renderAt("/help");
      expect(openBrisvander(help.el).getAttribute("href"), stored).toBe("/home");
      act(() => help.root.unmount());
      document.body.innerHTML = "";
    }
  });
});

describe("signing out on a signed-in page", () => {
  const entry = (id, status) => ({ id, status, sizeBytes: 100, doneBytes: status === "ready" ? 100 : 10, ...(status === "failed" ? { failure: "offline", retryAtMs: Date.now() + 30000 } : {}) });
  const MODELS = {
    ready: [entry("embedder", "ready"), entry("reranker", "ready")],
    missing: [entry("embedder", "waiting"), entry("reranker", "ready")],
    downloading: [entry("embedder", "downloading"), entry("reranker", "ready")],
    failed: [entry("embedder", "failed"), entry("reranker", "ready")],
  };
  it.each([
    // desktop, the models' state (which the banner shows)
    [false, null],
    [true, "ready"],
    [true, "missing"],
    [true, "downloading"],
    [true, "failed"],
  ])("leads to the sign-in page once and stays there (desktop %s, models %s)", async (desktop, models) => {
    if (desktop) {
      const invoke = async (command) => (command === "models_state" ? { models: MODELS[models] } : null);
      window.__bvShell = { invoke, listen: async () => () => {}, version: async () => "0.11.1" };
    }
    localStorage.setItem("brisvander.session", JSON.stringify({ accessToken: "a", refreshToken: desktop ? "" : "r", workspaceId: "ws-1" }));
    if (desktop) tokenMemory.setToken("r");
    history.replaceState(null, "", "/home");
    const router = createAppRouter({ progress: null });
    const loads = [];
    router.subscribe("onBeforeLoad", (e) => {
      loads.push(e.toLocation.href.slice(0, 100));
      // A loop of navigations would never end: the router stops moving, so the test fails instead of running out of memory.
      if (loads.length > 20) router.navigate = () => Promise.resolve();
    });
    const el = document.createElement("div");
    document.body.appendChild(el);
    const root = createRoot(el);
    await act(async () => root.render(<App router={router} />));
    const drawn = Date.now() + 20000;
    // A download under way shows no banner until one failed or was missing:
    // its share is on Home.
    const modelsShown = () => (models === "downloading" ? el.textContent.includes("Downloading (55%)") : !!el.querySelector("[data-banner=models]"));
    const shown = () => el.textContent.includes("Home") && (!desktop || models === "ready" || modelsShown());
    while (!shown() && Date.now() < drawn) await act(async () => new Promise((r) => setTimeout(r, 10)));
    expect(shown(), el.textContent).toBe(true);
    loads.length = 0;
    await act(async () => clearSession());
    const deadline = Date.now() + 20000;
    while (!el.textContent.includes("Sign in to Brisvander") && Date.now() < deadline) await act(async () => new Promise((r) => setTimeout(r, 10)));
    await act(async () => new Promise((r) => setTimeout(r, 200)));
    expect(location.pathname + location.search).toBe("/signin?next=%2Fhome");
    expect(loads.length, loads.slice(0, 4).join("\n")).toBeLessThanOrEqual(2);
    act(() => root.unmount());
    delete window.__bvShell;
    resetSessionForTests();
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
