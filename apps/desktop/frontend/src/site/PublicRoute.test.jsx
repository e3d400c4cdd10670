import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import { byText, mount, unmountAll } from "../testing/render.jsx";
import { PRELOAD_ALL_MS, PublicRoute } from "./PublicRoute.jsx";
import { PUBLIC_PAGES } from "./pages.js";

beforeEach(() => {
  window.scrollTo = vi.fn();
});
afterEach(async () => {
  await unmountAll();
  vi.useRealTimers();
});

function timers() {
  const list = new Map();
  let next = 1;
  return {
    setTimeout: (fn, ms) => (list.set(next, { fn, ms }), next++),
    clearTimeout: (id) => list.delete(id),
    pending: () => [...list.values()].map((t) => t.ms),
    run: (ms) => {
      for (const [id, t] of [...list]) if (t.ms === ms) { list.delete(id); t.fn(); }
    },
  };
}

const hover = (node) => act(async () => node.dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));

describe("a public page inside the application", () => {
  it("draws every public page with its heading and names the document", async () => {
    for (const page of PUBLIC_PAGES) {
      const { el } = await mount(<PublicRoute path={page.path} navigate={() => {}} />);
      expect(el.querySelector("h1"), page.path).not.toBeNull();
      expect(document.title).toBe(page.path === "/" ? "Brisvander" : `${page.title} · Brisvander`);
      await unmountAll();
    }
    // Seventy pages: generous on a loaded machine.
  }, 120000);

  it("follows the site's own links inside the window and leaves files, downloads and outside links alone", async () => {
    const navigate = vi.fn();
    const { el } = await mount(<PublicRoute path="/install" navigate={navigate} />);
    // What the window itself would follow; the test document stays.
    const followed = [];
    const press = (node) => act(async () => node.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
    const follow = (e) => {
      if (!e.defaultPrevented) followed.push(new URL(e.target.closest("a").href).pathname);
      e.preventDefault();
    };
    document.addEventListener("click", follow);
    onTestFinished(() => document.removeEventListener("click", follow));
    await press(byText(el, "a", "Set up Brisvander"));
    expect(navigate).toHaveBeenCalledWith("/help/set-up-brisvander");
    expect(followed).toEqual([]);
    navigate.mockClear();
    for (const text of ["macOS", "Windows"]) await press(byText(el, "a", text));
    expect(navigate).not.toHaveBeenCalled();
    expect(followed).toEqual(["/downloads/Brisvander-for-macOS-PLACEHOLDER.txt", "/downloads/Brisvander-for-Windows-PLACEHOLDER.txt"]);
  });

  it("opens the place the address names", async () => {
    const into = vi.fn();
    Element.prototype.scrollIntoView = into;
    const { el } = await mount(<PublicRoute path="/faq" hash="#does-it-join-my-call" navigate={() => {}} />);
    expect(into).toHaveBeenCalledTimes(1);
    expect(into.mock.contexts[0]).toBe(el.querySelector("#does-it-join-my-call"));
  });

  it("preloads a link's page after a 65 ms hover or at once on focus, and every page 1.5 s after it shows", async () => {
    const t = timers();
    const preload = vi.fn();
    const preloadAll = vi.fn();
    const { el } = await mount(<PublicRoute path="/install" navigate={() => {}} preload={preload} preloadAll={preloadAll} timers={t} saveData={() => false} />);
    expect(t.pending()).toEqual([PRELOAD_ALL_MS]);
    const link = byText(el, "a", "Set up Brisvander");
    await hover(link);
    expect(preload).not.toHaveBeenCalled();
    t.run(65);
    expect(preload).toHaveBeenCalledWith("/help/set-up-brisvander");
    await act(async () => byText(el, "a", "FAQ").dispatchEvent(new FocusEvent("focusin", { bubbles: true })));
    expect(preload).toHaveBeenLastCalledWith("/faq");
    t.run(PRELOAD_ALL_MS);
    expect(preloadAll).toHaveBeenCalledTimes(1);
  });

  it("loads nothing ahead when the browser asks to save data", async () => {
    const t = timers();
    const preload = vi.fn();
    const preloadAll = vi.fn();
    const { el } = await mount(<PublicRoute path="/install" navigate={() => {}} preload={preload} preloadAll={preloadAll} timers={t} saveData={() => true} />);
    await hover(byText(el, "a", "Set up Brisvander"));
    t.run(65);
    t.run(PRELOAD_ALL_MS);
    expect(preload).not.toHaveBeenCalled();
    expect(preloadAll).not.toHaveBeenCalled();
  });
});
