import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { installStagedUpdate, manualUpdateVersion, readyUpdate, runUpdate, updatePrefs, watchUpdateBusy } from "./updater.js";

afterEach(() => {
  removeFakeBridge();
  localStorage.clear();
});

describe("update steps", () => {
  it.each([
    ["available, then staged", { update_check: { status: "available", version: "1.2.0" }, update_download: { status: "ready", version: "1.2.0" }, update_install: { result: "installed" } }, "started", ["checking", "downloading", "installing"]],
    ["available, download finds nothing", { update_check: { status: "available" }, update_download: { status: "idle" } }, "up_to_date", ["checking", "downloading"]],
    ["idle", { update_check: { status: "idle" } }, "up_to_date", ["checking"]],
    ["unsupported here", { update_check: { status: "unsupported" } }, "unavailable", ["checking"]],
    ["live session", { update_check: () => { throw "live_session_running: end the session first"; } }, "live_running", ["checking"]],
    ["other failure", { update_check: () => { throw "network down"; } }, "unavailable", ["checking"]],
  ])("%s", async (_, script, outcome, steps) => {
    const bridge = installFakeBridge(script);
    const busy = [];
    const stop = watchUpdateBusy((b) => busy.push(b));
    const seen = [];
    expect(await runUpdate((s) => seen.push(s))).toBe(outcome);
    stop();
    expect(seen).toEqual(steps);
    expect(busy).toEqual([true, false]);
    if (outcome !== "started") expect(bridge.called("update_install")).toEqual([]);
  });

  it("a staged update that needs a manual install keeps the marker", async () => {
    installFakeBridge({ update_check: { status: "ready", version: "2.0.0" }, update_install: { result: "needs_manual" } });
    expect(await runUpdate()).toBe("needs_manual");
    expect(localStorage.getItem("brisvander.updateManual")).toBe("update-manual:2.0.0");
    expect(manualUpdateVersion()).toBe("2.0.0");
  });

  it("installs a staged update alone with the same outcomes", async () => {
    const bridge = installFakeBridge({ update_ready: { version: "3.1.0" }, update_install: { result: "needs_manual" } });
    expect(await installStagedUpdate()).toBe("needs_manual");
    expect(manualUpdateVersion()).toBe("3.1.0");
    bridge.answer("update_install", () => { throw "live_session_running"; });
    expect(await installStagedUpdate("3.1.0")).toBe("live_running");
  });

  it("prefs and the staged update; a failing ready reads as null", async () => {
    const bridge = installFakeBridge({ update_prefs_get: { autoInstall: true }, update_prefs_set: null, update_ready: () => { throw "boom"; } });
    expect(await updatePrefs.get()).toEqual({ autoInstall: true });
    await updatePrefs.set(false);
    expect(bridge.called("update_prefs_set")).toEqual([{ autoInstall: false }]);
    expect(await readyUpdate()).toBeNull();
  });

  it("outside the shell every call fails plainly", async () => {
    await expect(updatePrefs.get()).rejects.toThrow("not the desktop app");
    expect(await runUpdate()).toBe("unavailable");
  });
});
