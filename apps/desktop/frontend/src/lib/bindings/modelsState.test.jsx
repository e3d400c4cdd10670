import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge, deferred } from "../../testing/fakeBridge.js";
import { mount, settle, unmountAll } from "../../testing/render.jsx";
import { ANSWER_MODELS, LIVE_MODELS, createModelsStore, DesktopModelsHost, downloadFailedText, missingModelsText, modelsGate, modelsSummary, retryText } from "./models.js";
import { clockText } from "../time.js";

afterEach(async () => {
  await unmountAll();
  removeFakeBridge();
});

const MB = 1000000;
const entry = (id, status, extra = {}) => ({ id, status, sizeBytes: 100 * MB, doneBytes: 0, totalBytes: 100 * MB, ...extra });

describe("model state", () => {
  it("listens to progress before asking the state; late snapshots keep newer entries; unknown ids append", async () => {
    const state = deferred();
    const bridge = installFakeBridge({ models_state: () => state.promise });
    let clock = 0;
    const store = createModelsStore({ now: () => clock });
    store.start();
    await settle();
    expect(bridge.listeners("models:progress")).toBe(1);
    expect(bridge.calls.map((c) => c[0])).toEqual(["models_state"]);
    bridge.emit("models:progress", entry("embedder", "downloading", { doneBytes: 40 * MB }));
    state.resolve({ models: [entry("embedder", "waiting"), entry("reranker", "ready")] });
    await settle();
    expect(store.state().models.map((m) => [m.id, m.status])).toEqual([["embedder", "downloading"], ["reranker", "ready"]]);
    bridge.emit("models:progress", entry("answer_check", "downloading"));
    expect(store.state().models.map((m) => m.id)).toEqual(["embedder", "reranker", "answer_check"]);
    bridge.emit("models:progress", entry("embedder", "ready"));
    expect(store.state().models[0].status).toBe("ready");
  });

  it.each([
    ["no state yet", null, LIVE_MODELS, true, { open: true }],
    ["all ready", { models: [entry("embedder", "ready"), entry("reranker", "ready")] }, LIVE_MODELS, true, { open: true }],
    [
      "downloading",
      { models: [entry("embedder", "ready"), entry("reranker", "downloading", { doneBytes: 250 * MB }), entry("answer_check", "waiting")] },
      ANSWER_MODELS,
      true,
      { open: false, kind: "downloading", done: 200 * MB, total: 300 * MB, label: "Getting ready... 200 MB of 300 MB", fraction: 2 / 3 },
    ],
    ["waiting", { models: [entry("embedder", "waiting"), entry("reranker", "ready")] }, LIVE_MODELS, true, { open: false, kind: "waiting", label: "Waiting for the download of the search model, which needs the internet" }],
    [
      "practice waiting for two models, named",
      { models: [entry("embedder", "ready"), entry("reranker", "waiting"), entry("answer_check", "waiting")] },
      ANSWER_MODELS,
      true,
      { open: false, kind: "waiting", label: "Waiting for the download of the ranking model and answer check model, which needs the internet" },
    ],
    // The label says the cause as the banner, Home and This computer do.
    ["offline", { models: [entry("embedder", "failed"), entry("reranker", "downloading")] }, LIVE_MODELS, false, { open: false, kind: "offline", label: "The search model and ranking model are waiting for the internet" }],
    [
      "a download that failed for want of a connection",
      { models: [entry("embedder", "failed", { failure: "offline" }), entry("reranker", "ready")] },
      LIVE_MODELS,
      true,
      { open: false, kind: "offline", label: "The search model is waiting for the internet" },
    ],
    ["failed", { models: [entry("embedder", "failed"), entry("reranker", "downloading")] }, LIVE_MODELS, true, { open: false, kind: "failed", label: "The downloads of the search model and ranking model failed" }],
    ["one failed", { models: [entry("embedder", "failed", { failure: "checksum" }), entry("reranker", "ready")] }, LIVE_MODELS, true, { open: false, kind: "failed", label: "The search model's download failed" }],
    [
      "no space beats failed, largest need shown",
      { models: [entry("embedder", "failed", { noSpace: { needBytes: 5, freeBytes: 1 } }), entry("reranker", "failed", { noSpace: { needBytes: 9, freeBytes: 1 } })] },
      LIVE_MODELS,
      true,
      { open: false, kind: "no_space", noSpace: { needBytes: 9, freeBytes: 1 }, label: "The downloads of the search model and ranking model failed: the disk is full" },
    ],
  ])("gate: %s", (_, state, ids, online, expected) => {
    expect(modelsGate(state, ids, online)).toMatchObject(expected);
  });

  it("the notice: downloading with percent, stalled after 20 s without progress, then ready; needed clears dismissals", async () => {
    const bridge = installFakeBridge({ models_state: { models: [entry("embedder", "waiting"), entry("reranker", "waiting"), entry("answer_check", "waiting")] } });
    let clock = 1000;
    const store = createModelsStore({ now: () => clock });
    await store.start();
    expect(store.notice()).toBeNull();
    bridge.emit("models:progress", entry("embedder", "downloading", { doneBytes: 50 * MB }));
    // answer_check waiting is not counted: 50 of 200 MB.
    expect(store.notice()).toEqual({ kind: "downloading", percent: 25, stalled: false });
    clock += 20000;
    expect(store.notice().stalled).toBe(false);
    bridge.emit("models:progress", entry("embedder", "downloading", { doneBytes: 50 * MB }));
    clock += 1;
    expect(store.notice().stalled).toBe(true);
    bridge.emit("models:progress", entry("embedder", "downloading", { doneBytes: 60 * MB }));
    expect(store.notice().stalled).toBe(false);
    bridge.emit("models:progress", entry("embedder", "ready", { viaOsRoots: true }));
    bridge.emit("models:progress", entry("reranker", "ready"));
    expect(store.notice()).toEqual({ kind: "ready", viaOsRoots: true });
    store.dismiss("ready");
    expect(store.notice()).toBeNull();
    bridge.emit("models:progress", entry("reranker", "failed", { certRefused: true }));
    expect(store.notice()).toEqual({ kind: "failed", certRefused: true });
    store.dismiss("failed");
    expect(store.notice()).toBeNull();
    bridge.emit("models:needed", undefined);
    expect(store.notice().kind).toBe("failed");
  });

  it("a model this version does not use counts nowhere: gates, summary, notice, totals and retry times", async () => {
    const unused = (id, status, extra = {}) => entry(id, status, { notInThisVersion: true, ...extra });
    const state = {
      models: [
        entry("embedder", "ready"),
        entry("reranker", "waiting"),
        unused("answer_check", "failed", { failure: "server", retryAtMs: Date.now() + 60_000 }),
        unused("repeat_check", "waiting"),
      ],
    };
    // Practice waits for the ranking model alone, never for the answer check.
    expect(modelsGate(state, ANSWER_MODELS, true)).toMatchObject({
      open: false,
      kind: "waiting",
      total: 200 * MB,
      label: "Waiting for the download of the ranking model, which needs the internet",
    });
    const ready = { models: [entry("embedder", "ready"), entry("reranker", "ready"), ...state.models.slice(2)] };
    expect(modelsGate(ready, ANSWER_MODELS, true)).toEqual({ open: true });
    expect(modelsSummary(ready)).toBe("ready");
    expect(modelsSummary(ready, ANSWER_MODELS)).toBe("ready");
    expect(retryText(state.models, { named: true })).toBe("");
    expect(downloadFailedText(state.models)).toBe("The download failed.");

    const bridge = installFakeBridge({ models_state: state });
    const store = createModelsStore({ now: () => 0 });
    await store.start();
    expect(store.notice()).toBeNull();
    bridge.emit("models:progress", entry("reranker", "downloading", { doneBytes: 50 * MB }));
    // 150 of 200 MB: the unused models' sizes are not in the total.
    expect(store.notice()).toEqual({ kind: "downloading", percent: 75, stalled: false });
    bridge.emit("models:progress", unused("repeat_check", "failed"));
    expect(store.notice().kind).toBe("downloading");
  });

  it("models checked at start are neither missing nor ready, and open every gate while their check runs", () => {
    const checking = { models: [entry("embedder", "checking"), entry("reranker", "ready")] };
    expect(modelsSummary(checking)).toBe("checking");
    expect(modelsGate(checking, LIVE_MODELS, true)).toEqual({ open: true });
    const damaged = { models: [entry("embedder", "ready"), entry("reranker", "waiting", { damaged: true })] };
    expect(modelsSummary(damaged)).toBe("missing");
    expect(modelsGate(damaged, LIVE_MODELS, true)).toMatchObject({ open: false, kind: "waiting" });
  });

  it.each([
    [[entry("embedder", "ready"), entry("reranker", "waiting", { damaged: true })], "The ranking model on this computer is damaged and is downloaded again, so Brisvander can't put the passage that answers best first yet."],
    [[entry("embedder", "waiting"), entry("reranker", "ready")], "The search model isn't downloaded, so Brisvander can't search your files yet."],
    [[entry("embedder", "waiting", { damaged: true }), entry("reranker", "waiting", { damaged: true })], "The search model and the ranking model on this computer are damaged and are downloaded again, so Brisvander can't search your files yet."],
    [[entry("embedder", "waiting"), entry("reranker", "downloading", { damaged: true })], "The search model isn't downloaded, and the ranking model on this computer is damaged and is downloaded again, so Brisvander can't search your files yet."],
    [[entry("embedder", "checking"), entry("reranker", "waiting")], "The ranking model isn't downloaded, so Brisvander can't put the passage that answers best first yet."],
    [[], "The on-device models aren't downloaded, so Brisvander can't search your files yet."],
  ])("the banner names what is missing: %#", (entries, text) => {
    expect(missingModelsText(entries)).toBe(text);
  });

  it("the host prefetches once and downloads again when back online", async () => {
    const bridge = installFakeBridge({ models_state: { models: [] }, models_prefetch_start: null, models_download_again: null });
    const store = createModelsStore();
    await mount(<DesktopModelsHost store={store} />);
    await settle();
    expect(bridge.called("models_prefetch_start").length).toBe(1);
    expect(bridge.called("models_download_again").length).toBe(0);
    window.dispatchEvent(new Event("online"));
    window.dispatchEvent(new Event("online"));
    await settle();
    expect(bridge.called("models_download_again").length).toBe(2);
  });
});

describe("the time a failed download is tried again", () => {
  const now = new Date(2026, 11, 17, 6, 0).getTime();
  const at = (min) => now + min * 60_000;
  const hhmm = (t) => clockText(t);
  const failed = (id, retryAtMs) => ({ id, status: "failed", retryAtMs });
  it.each([
    ["two, named, each with its time, the earliest first", [failed("embedder", at(3)), failed("reranker", at(1))], { named: true }, `The ranking model tries again by itself at ${hhmm(at(1))}, the search model at ${hhmm(at(3))}.`],
    ["two due at once, named together", [failed("embedder", at(2)), failed("reranker", at(2))], { named: true }, `The search model and the ranking model try again by themselves at ${hhmm(at(2))}.`],
    ["one due, one later", [failed("reranker", at(4)), failed("embedder", at(-1))], { named: true }, `The search model tries again by itself in a moment, the ranking model at ${hhmm(at(4))}.`],
    ["two, unnamed: the earliest", [failed("embedder", at(3)), failed("reranker", at(1))], {}, `It tries again by itself at ${hhmm(at(1))}.`],
    ["one, unnamed", [failed("embedder", at(3))], {}, `It tries again by itself at ${hhmm(at(3))}.`],
    ["a time already past", [failed("embedder", at(-2))], { named: true }, "The search model tries again by itself in a moment."],
    ["none set", [{ id: "embedder", status: "failed" }], {}, ""],
  ])("%s", (_, entries, options, want) => {
    expect(retryText(entries, { now, ...options })).toBe(want);
  });
});
