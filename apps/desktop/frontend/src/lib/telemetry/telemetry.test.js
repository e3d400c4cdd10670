import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { invoke, listen } from "../bridge.js";
import * as m from "./metrics.js";
import { HOURLY_BYTES, createTelemetryReporter, metricSize } from "./reporter.js";
import { startDesktopTelemetry } from "./DesktopTelemetryReporter.js";

afterEach(() => {
  removeFakeBridge();
  vi.useRealTimers();
});

const names = (list) => list.map((x) => x.name);

describe("metrics from events and results", () => {
  it.each([
    ["rss kept", m.rssMetrics, { rssBytes: 5e8, state: 2, ramClass: "8gb", growthBytesPerHour: 1000 }, ["desktop.rss", "desktop.rss_growth_per_hour"]],
    ["rss without growth", m.rssMetrics, { rssBytes: 5e8, state: 0, ramClass: "32gb_plus", growthBytesPerHour: null }, ["desktop.rss"]],
    ["rss state 7", m.rssMetrics, { rssBytes: 5e8, state: 7, ramClass: "8gb" }, []],
    ["rss state 1.5", m.rssMetrics, { rssBytes: 5e8, state: 1.5, ramClass: "8gb" }, []],
    ["rss unknown class", m.rssMetrics, { rssBytes: 5e8, state: 2, ramClass: "64gb" }, []],
    ["rss negative bytes", m.rssMetrics, { rssBytes: -1, state: 2, ramClass: "8gb" }, []],
    ["shed rises", m.elasticityMetrics, { level: 3, previousLevel: 2 }, ["desktop.memory_shed_events"]],
    ["shed falls", m.elasticityMetrics, { level: 2, previousLevel: 3 }, []],
    ["shed same", m.elasticityMetrics, { level: 2, previousLevel: 2 }, []],
    ["shed out of range", m.elasticityMetrics, { level: 7, previousLevel: 2 }, []],
    ["catch-up launch", m.catchUpMetrics, { reason: "launch" }, ["folder.catch_up"]],
    ["catch-up unknown", m.catchUpMetrics, { reason: "/home/me/secret" }, []],
    ["reindex", m.reindexMetrics, { latencyMs: 12, syncLagMs: NaN }, ["folder.incremental_latency"]],
    ["teardowns", m.START_METRICS.desktop_take_webview_teardowns, 2, ["desktop.webview_teardowns"]],
    ["no crashes", m.START_METRICS.desktop_take_crash_count, 0, []],
    ["crash count not whole", m.START_METRICS.desktop_take_crash_count, 1.5, []],
    ["platform", m.platformMetrics, { os: "linux", version: "0.11.1", os_version: "Debian 12" }, ["desktop.platform"]],
    ["grant create", m.grantCreateMetrics, { scan_duration_ms: 830 }, ["folder.scan_duration"]],
    ["asr", m.asrEndpointMetrics, { eotLatencyMicros: 250000, finalLatencyMicros: "x" }, ["asr.eot_latency"]],
  ])("%s", (_, make, input, expected) => {
    expect(names(make(input))).toEqual(expected);
  });

  it("values and tags are the table's only", () => {
    expect(m.rssMetrics({ rssBytes: 10, state: 2, ramClass: "8gb" })).toEqual([{ name: "desktop.rss", value: 10, tags: { state: "2", ram_class: "8gb" } }]);
    expect(m.platformMetrics({ os: "linux", version: "0.11.1", os_version: "Debian 12 on my-host" })).toEqual([{ name: "desktop.platform", value: 1, tags: { os: "linux", version: "0.11.1" } }]);
    expect(m.asrEndpointMetrics({ finalLatencyMicros: 1500 })).toEqual([{ name: "asr.final_latency", value: 1.5 }]);
    expect(
      m.resourceMetrics({
        cpuPercent: 12.5,
        lowRamMode: true,
        modelsResident: { embedder: true, reranker: false, asr: "yes" },
        modelLoads: { embedder: { longestLoadMs: 900, quickReloads: 2 }, reranker: { longestLoadMs: -1, quickReloads: 0 } },
      }),
    ).toEqual([
      { name: "desktop.cpu", value: 12.5 },
      { name: "desktop.low_ram_mode_active", value: 1 },
      { name: "desktop.model_residency", value: 1, tags: { model: "embedder" } },
      { name: "desktop.model_residency", value: 0, tags: { model: "reranker" } },
      { name: "desktop.model_load_ms", value: 900, tags: { model: "embedder" } },
      { name: "desktop.model_reload_within_60s", value: 2, tags: { model: "embedder" } },
    ]);
    expect(
      m.captureFailureMetrics([{ source: "mic", kind: "busy" }, { source: "camera", kind: "busy" }, { source: "loopback", kind: "device 'Jane's headset' gone" }]),
    ).toEqual([{ name: "desktop.capture_failure", value: 1, tags: { source: "mic", kind: "busy" } }]);
    expect(m.dryRunMetrics({ tier: "Warned", skipped_by_reason: { too_large: 3, binary: 0, "/home/me/x.pdf": 4 } })).toEqual([
      { name: "folder.tier", value: 1, tags: { tier: "Warned" } },
      { name: "folder.skipped_files", value: 3, tags: { reason: "too_large" } },
    ]);
  });
});

describe("the metric queue and its sender", () => {
  const sample = (i) => ({ name: "desktop.cpu", value: i });

  it("holds 500: one more drops the oldest", () => {
    const r = createTelemetryReporter({ send: async () => {} });
    for (let i = 0; i < 501; i++) r.record(sample(i));
    const q = r.queued();
    expect([q.length, q[0].value, q[499].value]).toEqual([500, 1, 500]);
  });

  it("sends at most 50 a tick and nothing beyond 51,200 bytes an hour until older sends leave it", async () => {
    let clock = 0;
    const batches = [];
    const r = createTelemetryReporter({ send: async (b) => batches.push(b), now: () => clock });
    const big = { name: "desktop.rss", value: 1, tags: { state: "1", ram_class: "x".repeat(1000) } };
    const size = metricSize(big);
    const fit = Math.floor(HOURLY_BYTES / size);
    for (let i = 0; i < 60; i++) r.record(sample(i));
    await r.tick();
    expect(batches[0].length).toBe(50);
    await r.tick();
    expect(batches[1].length).toBe(10);
    clock = 3600001;
    for (let i = 0; i < fit + 5; i++) r.record(big);
    const budget = [];
    for (let t = 0; t < 3; t++) {
      await r.tick();
      budget.push(batches.length > 2 ? batches.slice(2).reduce((n, b) => n + b.length, 0) : 0);
    }
    expect(budget[2]).toBe(fit);
    clock += 3600001;
    await r.tick();
    expect(batches.slice(2).reduce((n, b) => n + b.length, 0)).toBe(fit + 5);
  });

  it.each([["offline", { offline: true }], ["data saver", { saveData: true }], ["low battery", { lowBattery: true }]])("pauses while %s", async (_, c) => {
    const send = vi.fn(async () => {});
    const r = createTelemetryReporter({ send, conditions: async () => c });
    r.record(sample(1));
    await r.tick();
    expect(send).not.toHaveBeenCalled();
    expect(r.queued().length).toBe(1);
  });

  it("the sign-out flush waits at most 2 s for a send that hangs", async () => {
    vi.useFakeTimers();
    const r = createTelemetryReporter({ send: () => new Promise(() => {}) });
    r.record(sample(1));
    let done = false;
    r.flush().then(() => (done = true));
    await vi.advanceTimersByTimeAsync(1999);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(done).toBe(true);
  });

  it("a private session records and sends nothing; a failed send is not repeated", async () => {
    const send = vi.fn(async () => {
      throw new Error("down");
    });
    const r = createTelemetryReporter({ send });
    r.setPrivateSession(true);
    r.record(sample(1));
    expect(r.queued()).toEqual([]);
    r.setPrivateSession(false);
    r.record(sample(2));
    await r.tick();
    await r.tick();
    expect(send).toHaveBeenCalledTimes(1);
    expect(r.queued()).toEqual([]);
  });
});

describe("the desktop reporter", () => {
  it("turns events and start-up results into metrics and posts them to /telemetry/desktop; at sign-out it flushes within 2 s", async () => {
    vi.useFakeTimers();
    const bridge = installFakeBridge({
      desktop_platform_info: { os: "linux", version: "0.11.1" },
      desktop_take_webview_teardowns: 1,
      desktop_take_crash_count: 0,
      capture_session_take_failures: [{ source: "mic", kind: "no_device" }],
      desktop_account_data_bytes: 4096,
    });
    const requests = [];
    let session = { workspaceId: "w1", accessToken: "tok" };
    const subscribers = [];
    const t = startDesktopTelemetry({
      call: invoke,
      listenTo: listen,
      request: async (path, opts) => requests.push([path, opts]),
      session: () => session,
      onSession: (fn) => (subscribers.push(fn), () => {}),
      conditions: async () => ({}),
    });
    await vi.advanceTimersByTimeAsync(0);
    bridge.emit("folder-catch-up-event", { reason: "wake" });
    bridge.emit("folder-catch-up-event", { reason: "nope" });
    await vi.advanceTimersByTimeAsync(30000);
    expect(requests.length).toBe(1);
    const [path, opts] = requests[0];
    expect(path).toBe("/telemetry/desktop");
    expect(opts.headers).toEqual({ Authorization: "Bearer tok" });
    expect(opts.body.workspaceId).toBe("w1");
    expect(names(opts.body.events).sort()).toEqual(["desktop.capture_failure", "desktop.platform", "desktop.webview_teardowns", "folder.catch_up"]);
    session = null;
    subscribers.forEach((fn) => fn());
    await vi.advanceTimersByTimeAsync(0);
    expect(requests.length).toBe(2);
    expect(requests[1][1].body).toEqual({ workspaceId: "w1", events: [{ name: "desktop.signout_wiped_bytes", value: 4096 }] });
    t.stop();
  });
});
