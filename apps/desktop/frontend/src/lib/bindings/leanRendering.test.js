import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { applyLeanRendering, HEALTH_PATH } from "./signedIn.js";

afterEach(() => removeFakeBridge());

describe("lean rendering from the service's health answer", () => {
  it.each([
    ["asked for", { status: "ok", linuxLeanRender: true }, [{ on: true }], true],
    ["not asked for", { status: "ok" }, [{ on: false }], false],
    ["asked in another form", { linuxLeanRender: "true" }, [{ on: false }], false],
    ["an empty answer", null, [{ on: false }], false],
  ])("%s", async (_, answer, calls, result) => {
    const bridge = installFakeBridge({ linux_lean_flag: null });
    const paths = [];
    const on = await applyLeanRendering({ request: async (path) => (paths.push(path), answer) });
    expect(paths).toEqual([HEALTH_PATH]);
    expect(bridge.called("linux_lean_flag")).toEqual(calls);
    expect(on).toBe(result);
  });

  it("a failed health answer sets nothing; a failed set is ignored", async () => {
    const bridge = installFakeBridge({ linux_lean_flag: () => Promise.reject("no data folder") });
    expect(await applyLeanRendering({ request: () => Promise.reject(new Error("network_error")) })).toBeNull();
    expect(bridge.called("linux_lean_flag")).toEqual([]);
    await expect(applyLeanRendering({ request: async () => ({ linuxLeanRender: true }) })).resolves.toBe(true);
    expect(bridge.called("linux_lean_flag")).toEqual([{ on: true }]);
  });
});
