import { afterEach, describe, expect, it, vi } from "vitest";
import { Suspense } from "react";
import { installFakeBridge, removeFakeBridge } from "../testing/fakeBridge.js";
import { click, mount, unmountAll, until } from "../testing/render.jsx";
import { resetSessionForTests } from "../lib/session.js";
import { CHUNK_RELOAD_KEY, lazyPage } from "../lib/lazyPage.js";
import { App } from "../App.jsx";

afterEach(async () => {
  await unmountAll();
  removeFakeBridge();
  resetSessionForTests();
  localStorage.clear();
  sessionStorage.clear();
  document.documentElement.removeAttribute("data-app-up");
});

describe("signed-in routes", () => {
  it.each([
    ["/home", "Finish setting up"],
    ["/knowledge", "Synced knowledge bases"],
    ["/knowledge/kb1", "Knowledge bases come with an online Brisvander account."],
    ["/history", "Private sessions stay on the computer they ran on."],
    ["/settings/appearance", "Same as the system"],
  ])("%s draws its page inside the shell", async (path, text) => {
    localStorage.setItem("brisvander.session", JSON.stringify({ accessToken: "", refreshToken: "", workspaceId: "ws1" }));
    history.replaceState(null, "", path);
    const { el } = await mount(<App />);
    await until(() => expect(el.textContent).toContain(text));
    expect(el.querySelector('nav[aria-label="Areas"]')).not.toBeNull();
  });

  it("the sidebar moves between areas without reloading", async () => {
    localStorage.setItem("brisvander.session", JSON.stringify({ accessToken: "", refreshToken: "", workspaceId: "ws1" }));
    localStorage.setItem("brisvander.guide.seen.ws1", "1");
    history.replaceState(null, "", "/home");
    const { el } = await mount(<App />);
    await until(() => expect(el.querySelector("h1").textContent).toBe("Home"));
    await click(el.querySelector('nav[aria-label="Areas"] a[href="/knowledge"]'));
    expect(location.pathname).toBe("/knowledge");
    await until(() => expect(el.querySelector("h1").textContent).toBe("Knowledge"));
    expect(el.querySelector('a[href="/knowledge"]').getAttribute("aria-current")).toBe("page");
  });
});

describe("a lazily loaded page", () => {
  it("loads once for the preload and the tree, and draws its module's export", async () => {
    const load = vi.fn(async () => ({ ThePage: () => <p>Loaded page</p> }));
    const page = lazyPage(load, "ThePage");
    await page.preload();
    const { el } = await mount(
      <Suspense fallback={<p>Waiting</p>}>
        <page.Page />
      </Suspense>,
    );
    expect(el.textContent).toBe("Loaded page");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("a failed script reloads the window once and marks the tab", async () => {
    installFakeBridge({});
    const reload = vi.fn();
    const page = lazyPage(() => Promise.reject(new TypeError("Failed to fetch dynamically imported module: /assets/x.js")), "X", { reload });
    const { el } = await mount(
      <Suspense fallback={<p>Waiting</p>}>
        <page.Page />
      </Suspense>,
    );
    expect(el.textContent).toBe("Waiting");
    expect(reload).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem(CHUNK_RELOAD_KEY)).toBe("1");
  });
});
