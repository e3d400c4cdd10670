import { afterEach, describe, expect, it } from "vitest";
import { act } from "react";
import { deferred, installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { byText, mount, settle, unmountAll } from "../../testing/render.jsx";
import { invoke } from "../../lib/bridge.js";
import { createModelsStore, DesktopModelsHost } from "../../lib/bindings/models.js";
import { ModelsNotices, NOT_READY_TEXT, RESTART_TEXT, UNSUPPORTED_TEXT } from "./ModelsNotices.jsx";

const stores = [];
afterEach(async () => {
  await unmountAll();
  while (stores.length) stores.pop().stop();
  removeFakeBridge();
});

async function show(script) {
  const bridge = installFakeBridge({ models_state: { models: [] }, models_prefetch_start: null, models_download_again: null, ...script });
  const store = createModelsStore();
  stores.push(store);
  const { el } = await mount(
    <>
      <DesktopModelsHost store={store} />
      <ModelsNotices store={store} />
    </>,
  );
  return { bridge, el };
}

describe("the on-device engine notices", () => {
  it.each([
    ["ready and supported", { ready: true }, { supported: true }, []],
    ["engine not ready", { ready: false }, { supported: true }, [NOT_READY_TEXT]],
    ["unsupported platform", { ready: true }, { supported: false }, [UNSUPPORTED_TEXT]],
    ["both", { ready: false }, { supported: false }, [UNSUPPORTED_TEXT, NOT_READY_TEXT]],
    ["the asks fail: nothing is claimed", () => Promise.reject("boom"), () => Promise.reject("boom"), []],
    ["answers of another shape: nothing is claimed", { ready: "no" }, {}, []],
  ])("%s", async (_, status, support, texts) => {
    const { bridge, el } = await show({ local_ai_engine_status: status, platform_support: support });
    expect(bridge.called("local_ai_engine_status")).toEqual([{}]);
    expect(bridge.called("platform_support")).toEqual([{}]);
    const shown = [...el.querySelectorAll(".status-banner")].map((n) => n.textContent);
    expect(shown.length).toBe(texts.length);
    texts.forEach((t, i) => expect(shown[i]).toContain(t));
  });

  it("an engine that turns not ready at a model's first use shows the notice and its retry", async () => {
    const status = [{ ready: true }, { ready: false }];
    const { bridge, el } = await show({
      local_ai_engine_status: () => status.shift(),
      platform_support: { supported: true },
      knowledge_search: () => Promise.reject("on-device AI engine is not ready (local_ai_engine_not_ready)"),
      local_ai_engine_retry: { ready: true },
    });
    expect(el.textContent).not.toContain(NOT_READY_TEXT);
    await act(async () => {
      await invoke("knowledge_search", { query: "q" }).catch(() => null);
    });
    await settle();
    expect(bridge.called("local_ai_engine_status").length).toBe(2);
    expect(el.textContent).toContain(NOT_READY_TEXT);
    await act(async () => byText(el, "button", "Try again").click());
    await settle();
    expect(el.textContent).not.toContain(NOT_READY_TEXT);
  });

  it("refusals while the engine is asked make one more ask, not one each", async () => {
    const asks = [];
    const { bridge } = await show({
      local_ai_engine_status: () => {
        const d = deferred();
        asks.push(d);
        return asks.length === 1 ? { ready: true } : d.promise;
      },
      platform_support: { supported: true },
      knowledge_search: () => Promise.reject("on-device AI engine is not ready (local_ai_engine_not_ready)"),
    });
    await act(async () => {
      await Promise.all([1, 2, 3].map(() => invoke("knowledge_search", { query: "q" }).catch(() => null)));
    });
    await settle();
    expect(bridge.called("local_ai_engine_status").length).toBe(2);
    await act(async () => asks[1].resolve({ ready: false }));
    await settle();
    expect(bridge.called("local_ai_engine_status").length).toBe(3);
    await act(async () => asks[2].resolve({ ready: false }));
    await settle();
    expect(bridge.called("local_ai_engine_status").length).toBe(3);
  });

  it("an answer asked for before a retry that loaded the library does not bring the notice back", async () => {
    const late = deferred();
    const status = [{ ready: false }, late.promise];
    const { el } = await show({
      local_ai_engine_status: () => status.shift(),
      platform_support: { supported: true },
      knowledge_search: () => Promise.reject("on-device AI engine is not ready (local_ai_engine_not_ready)"),
      local_ai_engine_retry: { ready: true },
    });
    expect(el.textContent).toContain(NOT_READY_TEXT);
    await act(async () => {
      await invoke("knowledge_search", { query: "q" }).catch(() => null);
    });
    await act(async () => byText(el, "button", "Try again").click());
    await settle();
    expect(el.textContent).not.toContain(NOT_READY_TEXT);
    await act(async () => late.resolve({ ready: false }));
    await settle();
    expect(el.querySelectorAll(".status-banner").length).toBe(0);
  });

  it("a retry that loads the library takes the notice away", async () => {
    const retry = deferred();
    const { bridge, el } = await show({ local_ai_engine_status: { ready: false }, platform_support: { supported: true }, local_ai_engine_retry: () => retry.promise });
    await act(async () => byText(el, "button", "Try again").click());
    expect(byText(el, "button", "Trying again...").disabled).toBe(true);
    retry.resolve({ ready: true });
    await settle();
    expect(bridge.called("local_ai_engine_retry")).toEqual([{}]);
    expect(el.textContent).not.toContain(NOT_READY_TEXT);
  });

  it("a retry that doesn't load it asks for a restart; a failed retry says why and can be tried again", async () => {
    const answers = [() => Promise.reject("engine_busy: another load runs"), () => ({ ready: false })];
    const { bridge, el } = await show({ local_ai_engine_status: { ready: false }, platform_support: { supported: true }, local_ai_engine_retry: () => answers.shift()() });
    await act(async () => byText(el, "button", "Try again").click());
    await settle();
    expect(el.textContent).toContain("Couldn't try again: engine_busy: another load runs");
    await act(async () => byText(el, "button", "Try again").click());
    await settle();
    expect(el.textContent).toContain(RESTART_TEXT);
    expect(el.querySelectorAll("button").length).toBe(0);
    expect(bridge.called("local_ai_engine_retry").length).toBe(2);
  });
});
