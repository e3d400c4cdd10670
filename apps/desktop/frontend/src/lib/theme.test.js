import { afterEach, describe, expect, it } from "vitest";
import { followTheme, THEME_KEY } from "./theme.js";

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
