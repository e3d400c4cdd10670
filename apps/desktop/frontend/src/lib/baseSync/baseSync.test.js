import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { invoke } from "../bridge.js";
import { ApiError } from "../apiClient.js";
import { baseSignature, readSyncRecord, writeSyncRecord } from "./records.js";
import { PARTS_MISMATCH, TOO_LARGE, syncBase } from "./syncBase.js";
import { createBaseSync } from "./useBaseSync.js";
import { fillOriginals } from "./fillOriginals.js";

beforeEach(() => localStorage.clear());
afterEach(() => {
  removeFakeBridge();
  vi.useRealTimers();
});

const answer = (status, body, headers = {}) => ({ status, ok: status >= 200 && status < 300, headers: { get: (k) => headers[k] ?? null }, text: async () => body });
const store = { "https://os.test/m": answer(200, '{"parts":2}'), "https://os.test/p0": answer(200, '{"p":0}'), "https://os.test/p1": answer(200, '{"p":1}') };
const fetchFrom = (table) => vi.fn(async (url) => table[url] ?? answer(404, ""));
const bundleApi = (bundle = { downloadUrl: "https://os.test/m", partUrls: ["https://os.test/p0", "https://os.test/p1"] }) => ({
  post: vi.fn(async () => ({ preparing: true })),
  get: vi.fn(async () => bundle),
});
const BASE = { id: "kb1", name: "Handbook", documentCount: 3, lastDocumentAt: 1700, indexVersion: 2, reading: false };

describe("one sync", () => {
  it("prepares, downloads the manifest and parts in order and finishes under the base's name", async () => {
    const bridge = installFakeBridge({ index_bundle_begin: 2, index_bundle_part: null, index_bundle_finish: null, record_egress_event: null });
    const api = bundleApi();
    await syncBase(BASE, { call: invoke, ...api, fetchImpl: fetchFrom(store) });
    expect(api.post.mock.calls[0]).toEqual(["/knowledge/knowledge-bases/kb1/index-bundle", { format: 2 }]);
    expect(api.get.mock.calls[0][0]).toBe("/knowledge/knowledge-bases/kb1/index-bundle");
    // Object-storage downloads reach the egress ledger too.
    const egress = bridge.called("record_egress_event");
    expect(egress.filter((e) => e.destination === "object-storage").map((e) => e.direction)).toEqual(["outbound", "inbound", "outbound", "inbound", "outbound", "inbound"]);
    expect(bridge.calls.filter((c) => c[0] !== "record_egress_event").map((c) => [c[0], c[1]])).toEqual([
      ["index_bundle_begin", { knowledgeBaseId: "kb1", manifestJson: '{"parts":2}' }],
      ["index_bundle_part", { knowledgeBaseId: "kb1", ordinal: 0, partJson: '{"p":0}' }],
      ["index_bundle_part", { knowledgeBaseId: "kb1", ordinal: 1, partJson: '{"p":1}' }],
      ["index_bundle_finish", { knowledgeBaseId: "kb1", displayPath: "Handbook" }],
    ]);
  });

  it.each([
    ["a manifest listing another part count", { index_bundle_begin: 3 }, store, undefined, PARTS_MISMATCH],
    ["a part that cannot be downloaded", { index_bundle_begin: 2 }, { ...store, "https://os.test/p1": answer(503, "") }, undefined, "Could not download the bundle (503)."],
    ["a manifest too large", { index_bundle_begin: 2 }, { ...store, "https://os.test/m": answer(200, "x", { "content-length": String(2 ** 40) }) }, undefined, TOO_LARGE],
    ["bundle details without part addresses", { index_bundle_begin: 2 }, store, { downloadUrl: "https://os.test/m", partUrls: "all" }, "The bundle's details came back in a form this app does not read."],
    ["bundle details of the wrong type", { index_bundle_begin: 2 }, store, { downloadUrl: 7, partUrls: [] }, "The bundle's details came back in a form this app does not read."],
  ])("%s fails with its text", async (_, script, table, bundle, text) => {
    const bridge = installFakeBridge({ index_bundle_part: null, index_bundle_finish: null, record_egress_event: null, ...script });
    await expect(syncBase(BASE, { call: invoke, ...bundleApi(bundle), fetchImpl: fetchFrom(table) })).rejects.toThrow(text);
    expect(bridge.called("index_bundle_finish")).toEqual([]);
  });
});

describe("when bases sync", () => {
  function setup(sync = vi.fn(async () => {})) {
    vi.useFakeTimers();
    vi.setSystemTime(0);
    const bridge = installFakeBridge({ index_bundle_forget: null, originals_forget_base: null, index_bundle_synced_list: ["kb1", "gone"] });
    const fill = vi.fn(async () => ({ kept: 0, total: 0, state: "done" }));
    const engine = createBaseSync({ workspaceId: "w1", call: invoke, sync, fill });
    return { bridge, fill, engine, sync };
  }

  it("signatures join count, last document time (0 when missing) and index version", () => {
    expect(baseSignature({ documentCount: 3, indexVersion: 2 })).toBe("3:0:2");
    expect(baseSignature(BASE)).toBe("3:1700:2");
  });

  it("a changed signature syncs after 750 ms, stores the record and fills; the same signature does nothing", async () => {
    const { engine, sync, fill } = setup();
    engine.update([BASE]);
    await vi.advanceTimersByTimeAsync(749);
    expect(sync).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(sync).toHaveBeenCalledTimes(1);
    expect(readSyncRecord("w1", "kb1")).toEqual({ signature: "3:1700:2", syncedAt: 750 });
    expect(engine.state("kb1").state).toBe("synced");
    expect(fill.mock.calls[0].slice(0, 2)).toEqual(["w1", "kb1"]);
    expect(JSON.parse(localStorage.getItem("brisvander.syncedBases.w1"))).toEqual(["kb1"]);
    engine.update([BASE]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(sync).toHaveBeenCalledTimes(1);
  });

  it("while documents are still read, no sooner than 120 s after the last sync", async () => {
    const { engine, sync } = setup();
    vi.setSystemTime(100000);
    writeSyncRecord("w1", "kb1", "2:1:2", 90000);
    engine.update([{ ...BASE, reading: true }]);
    await vi.advanceTimersByTimeAsync(109999);
    expect(sync).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(sync).toHaveBeenCalledTimes(1);
  });

  it("a failed signature is not tried again by itself; the user's retry is; one sync per base at a time", async () => {
    let release;
    const sync = vi.fn().mockRejectedValueOnce(new Error(PARTS_MISMATCH)).mockImplementation(() => new Promise((r) => (release = r)));
    const { engine } = setup(sync);
    engine.update([BASE]);
    await vi.advanceTimersByTimeAsync(750);
    expect(engine.state("kb1")).toEqual({ state: "failed", error: PARTS_MISMATCH });
    expect(readSyncRecord("w1", "kb1")).toBeNull();
    engine.update([BASE]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(sync).toHaveBeenCalledTimes(1);
    const first = engine.retry(BASE);
    engine.retry(BASE);
    await vi.advanceTimersByTimeAsync(0);
    expect(sync).toHaveBeenCalledTimes(2);
    release();
    await first;
    expect(engine.state("kb1").state).toBe("synced");
  });

  it("a base whose count drops to 0 after a sync is forgotten; one never synced is left alone", async () => {
    const { engine, bridge } = setup();
    writeSyncRecord("w1", "kb1", "3:1700:2", 1);
    engine.update([{ ...BASE, documentCount: 0 }, { ...BASE, id: "kb2", documentCount: 0 }]);
    await vi.advanceTimersByTimeAsync(750);
    expect(bridge.called("index_bundle_forget")).toEqual([{ knowledgeBaseId: "kb1" }]);
    expect(bridge.called("originals_forget_base")).toEqual([{ workspaceId: "w1", knowledgeBaseId: "kb1" }]);
    expect(readSyncRecord("w1", "kb1")).toBeNull();
    expect(engine.state("kb1").state).toBe("idle");
  });

  it("bases kept here that the account no longer has are forgotten", async () => {
    const { engine, bridge } = setup();
    await engine.forgetMissing(["kb1"]);
    expect(bridge.called("index_bundle_forget")).toEqual([{ knowledgeBaseId: "gone" }]);
  });
});

describe("filling original copies", () => {
  const docs = (ids) => ids.map((id) => ({ id, status: "ingested" }));
  function fillSetup({ script = {}, originals = {}, pages } = {}) {
    const bridge = installFakeBridge({
      originals_pinned: ["kb1"],
      originals_cached: [],
      live_session_runs: false,
      power_low_battery: false,
      originals_put: { kept: "kept", evicted: [] },
      record_egress_event: null,
      ...script,
    });
    const listing = pages ?? [{ documents: docs(["d1", "d2"]), nextCursor: null }];
    const get = vi.fn(async (path, params) => {
      if (path.endsWith("/documents")) return listing[params && params.before ? Number(params.before) : 0];
      const id = decodeURIComponent(path.split("/").at(-2));
      const o = originals[id] ?? { downloadUrl: `https://os.test/${id}`, byteCount: 3, sha256: "A".repeat(64) };
      if (o instanceof Error) throw o;
      return o;
    });
    const fetchImpl = async (url) => (url.endsWith("/broken") ? answer(500, "") : answer(200, "abc"));
    return { bridge, run: () => fillOriginals("w1", "kb1", { call: invoke, get, fetchImpl }), get };
  }

  it("lists ingested documents page by page and stores each with the service's headers", async () => {
    const pages = [
      { documents: [...docs(["d1"]), { id: "d9", status: "processing" }], nextCursor: "1" },
      { documents: docs(["d2"]), nextCursor: "1" },
    ];
    const { bridge, run, get } = fillSetup({ pages, script: { originals_cached: ["d1"] } });
    expect(await run()).toEqual({ kept: 2, total: 2, state: "done" });
    expect(get.mock.calls.filter((c) => c[0].endsWith("/documents")).map((c) => c[1])).toEqual([{}, { before: "1" }]);
    expect(bridge.called("originals_cached")).toEqual([{ workspaceId: "w1", documentIds: ["d1", "d2"] }]);
    const put = bridge.calls.filter((c) => c[0] === "originals_put");
    expect(put.length).toBe(1);
    expect([...put[0][1]]).toEqual([97, 98, 99]);
    expect(put[0][2]).toEqual({ "x-workspace-id": "w1", "x-knowledge-base-id": "kb1", "x-document-id": "d2", "x-bytes": "3", "x-file-sha256": "a".repeat(64) });
  });

  it.each([
    ["a running session holds, its capture stopped or not", { live_session_runs: true }, {}, { kept: 0, total: 2, state: "waiting" }],
    ["a low battery holds", { power_low_battery: true }, {}, { kept: 0, total: 2, state: "waiting" }],
    ["no secure store", { originals_put: { kept: "no_secure_store", evicted: [] } }, {}, { kept: 0, total: 2, state: "waiting" }],
    ["the cache is full", { originals_put: { kept: "full", evicted: [] } }, {}, { kept: 0, total: 2, state: "full" }],
    ["an eviction while not pinned", { originals_pinned: [], originals_put: { kept: "kept", evicted: ["x"] } }, {}, { kept: 1, total: 2, state: "full" }],
    ["an eviction while pinned goes on", { originals_put: { kept: "kept", evicted: ["x"] } }, {}, { kept: 2, total: 2, state: "done" }],
    ["too large goes on and ends full", { originals_put: { kept: "too_large", evicted: [] } }, {}, { kept: 0, total: 2, state: "full" }],
    ["a document gone leaves the total", {}, { d1: new ApiError("knowledge.document_not_found", "gone", 404) }, { kept: 1, total: 1, state: "done" }],
    ["an original unavailable leaves the total", {}, { d2: new ApiError("knowledge.original_unavailable", "no", 404) }, { kept: 1, total: 1, state: "done" }],
    ["another service failure waits", {}, { d1: new ApiError("network_error", "down") }, { kept: 0, total: 2, state: "waiting" }],
    ["a failed download waits", {}, { d1: { downloadUrl: "https://os.test/broken" } }, { kept: 0, total: 2, state: "waiting" }],
    ["a short download waits", {}, { d1: { downloadUrl: "https://os.test/d1", byteCount: 10 } }, { kept: 0, total: 2, state: "waiting" }],
    ["original details of the wrong shape wait", {}, { d1: { downloadUrl: ["x"] } }, { kept: 0, total: 2, state: "waiting" }],
    ["a failed pinned list reads as not pinned", { originals_pinned: () => { throw "no"; }, originals_put: { kept: "kept", evicted: ["x"] } }, {}, { kept: 1, total: 2, state: "full" }],
  ])("%s", async (_, script, originals, outcome) => {
    const { run } = fillSetup({ script, originals });
    expect(await run()).toEqual(outcome);
  });
});

describe("the fill queue", () => {
  it("runs fills one after another, each followed by the cache's size", async () => {
    const { queueFill } = await import("./fillOriginals.js");
    let release;
    const order = [];
    const bridge = installFakeBridge({
      originals_cached_bytes: () => (order.push("bytes"), 4096),
      originals_pinned: [],
      originals_cached: [],
      live_session_runs: false,
      power_low_battery: false,
    });
    const get = (name, gate) => async (path) => {
      order.push(`list ${name}`);
      if (gate) await gate;
      return { documents: [], nextCursor: null };
    };
    const sizes = [];
    const first = queueFill("w1", "a", { call: invoke, get: get("a", new Promise((r) => (release = r))), onCachedBytes: (n) => sizes.push(n) });
    const second = queueFill("w1", "b", { call: invoke, get: get("b"), onCachedBytes: (n) => sizes.push(n) });
    await new Promise((r) => setTimeout(r, 0));
    expect(order).toEqual(["list a"]);
    release();
    expect(await first).toEqual({ kept: 0, total: 0, state: "done" });
    await second;
    expect(order).toEqual(["list a", "bytes", "list b", "bytes"]);
    expect(sizes).toEqual([4096, 4096]);
    expect(bridge.called("originals_cached_bytes")).toEqual([{ workspaceId: "w1" }, { workspaceId: "w1" }]);
  });
});

describe("pinning a base's copies", () => {
  it.each([
    ["pinned: the copies are fetched", true, true, ["kb1"]],
    ["the pin refused: nothing is fetched", true, false, []],
    ["unpinned: nothing is fetched", false, true, []],
  ])("%s", async (_, pinned, answer, filled) => {
    const bridge = installFakeBridge({ originals_pin: answer });
    const fills = [];
    const fill = vi.fn(async (workspaceId, id) => (fills.push(id), { kept: 1, total: 1, state: "done" }));
    const engine = createBaseSync({ workspaceId: "w1", call: invoke, sync: vi.fn(), fill });
    expect(await engine.pin("kb1", pinned)).toBe(answer);
    expect(bridge.called("originals_pin")).toEqual([{ workspaceId: "w1", knowledgeBaseId: "kb1", pinned }]);
    expect(fills).toEqual(filled);
  });

  it("a failed pin fails to the caller and fetches nothing", async () => {
    installFakeBridge({ originals_pin: () => Promise.reject("no_secure_store: the secret store is locked") });
    const fill = vi.fn();
    const engine = createBaseSync({ workspaceId: "w1", call: invoke, sync: vi.fn(), fill });
    await expect(engine.pin("kb1", true)).rejects.toBe("no_secure_store: the secret store is locked");
    expect(fill).not.toHaveBeenCalled();
  });
});
