import { afterEach, describe, expect, it } from "vitest";
import { followTheme, keepThemeForWindows, THEME_KEY } from "./theme.js";
import { installFakeBridge, removeFakeBridge } from "../testing/fakeBridge.js";

function fakeWindow(dark) {
  const listeners = new Set();
  const media = {
    matches: dark,
    addEventListener: (_, fn) => listeners.add(fn),
    removeEventListener: (_, fn) => listeners.delete(fn),
  };
  return {
    matchMedia: () => media,
    flip(to) {
      media.matches = to;
      listeners.forEach((fn) => fn());
    },
    listeners,
  };
}

describe("theme provider", () => {
  afterEach(() => localStorage.clear());
  it("follows the system scheme while no choice is stored", () => {
    const win = fakeWindow(false);
    const stop = followTheme(document, win);
    expect(document.documentElement.getAttribute("data-theme")).toBe("light");
    win.flip(true);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    localStorage.setItem(THEME_KEY, "light");
    win.flip(false);
    win.flip(true);
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    stop();
    expect(win.listeners.size).toBe(0);
  });
  it("a stored choice wins over the system", () => {
    localStorage.setItem(THEME_KEY, "dark");
    followTheme(document, fakeWindow(false));
    expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
  });
});

describe("the choice kept for the desktop's windows", () => {
  afterEach(() => {
    localStorage.clear();
    removeFakeBridge();
  });
  it.each([
    ["dark", "dark"],
    ["light", "light"],
    [null, null],
  ])("stored %s reaches the desktop app as %s", async (stored, theme) => {
    if (stored) localStorage.setItem(THEME_KEY, stored);
    const b = installFakeBridge({ desktop_set_theme: null });
    keepThemeForWindows();
    await Promise.resolve();
    expect(b.called("desktop_set_theme")).toEqual([{ theme }]);
  });
  it("asks nothing outside the desktop app", () => {
    expect(() => keepThemeForWindows("dark")).not.toThrow();
  });
});
