// The start-up scripts run as the page stores them: taken from index.html
// and run against this test's document, storage and timers.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { readFileSync } from "node:fs";
import { join } from "node:path";

const html = readFileSync(join(process.cwd(), "index.html"), "utf8");
const scripts = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
const [themeScript, watchdogScript, bootMarkScript] = scripts;

function run(script) {
  new Function(script)();
}

describe("start-up watchdog", () => {
  let reload;
  beforeEach(() => {
    vi.useFakeTimers();
    sessionStorage.clear();
    document.body.innerHTML = '<div id="root"></div>';
    document.documentElement.removeAttribute("data-app-up");
    document.documentElement.removeAttribute("data-app-starting");
    document.documentElement.removeAttribute("data-boot-reloads");
    reload = vi.fn();
    window.__bvShell = {};
    vi.spyOn(window, "location", "get").mockReturnValue({ ...window.location, reload });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
    delete window.__bvShell;
  });

  it("reloads a blank window three times, then shows the message", () => {
    for (let start = 1; start <= 3; start++) {
      run(watchdogScript);
      vi.advanceTimersByTime(7999);
      expect(reload).toHaveBeenCalledTimes(start - 1);
      vi.advanceTimersByTime(1);
      expect(reload).toHaveBeenCalledTimes(start);
      expect(sessionStorage.getItem("brisvander.bootReloads")).toBe(String(start));
    }
    run(watchdogScript);
    vi.advanceTimersByTime(8000);
    expect(reload).toHaveBeenCalledTimes(3);
    expect(document.getElementById("root").textContent).toBe("Brisvander didn't start. Quit it and open it again.");
    expect(sessionStorage.getItem("brisvander.bootReloads")).toBeNull();
  });

  it("records the reloads once the application is up", async () => {
    sessionStorage.setItem("brisvander.bootReloads", "2");
    run(watchdogScript);
    document.documentElement.setAttribute("data-app-up", "");
    await vi.advanceTimersByTimeAsync(8000);
    expect(reload).not.toHaveBeenCalled();
    expect(document.documentElement.getAttribute("data-boot-reloads")).toBe("2");
    expect(sessionStorage.getItem("brisvander.bootReloads")).toBeNull();
  });

  it("leaves a start that runs and waits (a keyring prompt left open) to its own screens", async () => {
    run(watchdogScript);
    await vi.advanceTimersByTimeAsync(2000);
    document.documentElement.setAttribute("data-app-starting", "");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(reload).not.toHaveBeenCalled();
    expect(document.getElementById("root").textContent).toBe("");
    expect(sessionStorage.getItem("brisvander.bootReloads")).toBeNull();
  });

  it("does nothing outside the shell", () => {
    delete window.__bvShell;
    run(watchdogScript);
    vi.advanceTimersByTime(20000);
    expect(reload).not.toHaveBeenCalled();
  });
});

describe("theme and boot mark", () => {
  afterEach(() => {
    localStorage.clear();
    delete window.__bvShell;
    history.replaceState(null, "", "/");
  });
  it.each([
    ["/faq", false, "dark", "light"],
    ["/settings/account", false, "dark", "dark"],
    ["/faq", true, "dark", "dark"],
    ["/home", false, "bogus", "light"],
  ])("%s in shell %s with stored %s reads %s", (path, shell, stored, want) => {
    history.replaceState(null, "", path);
    if (shell) window.__bvShell = {};
    localStorage.setItem("brisvander-theme", stored);
    run(themeScript);
    expect(document.documentElement.getAttribute("data-theme")).toBe(want);
  });
  it("marks the document for the application unless the prerendered page matches", () => {
    history.replaceState(null, "", "/faq/");
    document.head.innerHTML = '<meta name="prerendered-path" content="/faq">';
    document.documentElement.removeAttribute("data-app-boot");
    run(bootMarkScript);
    expect(document.documentElement.hasAttribute("data-app-boot")).toBe(false);
    window.__bvShell = {};
    run(bootMarkScript);
    expect(document.documentElement.hasAttribute("data-app-boot")).toBe(true);
  });
});
