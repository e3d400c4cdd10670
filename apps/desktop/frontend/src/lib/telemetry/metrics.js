// Desktop health metrics from events and a few command results. A metric
// carries only its name, a number and tags from fixed sets: never a path,
// an identifier, a file name or anything the user wrote.

const RAM_CLASSES = new Set(["4gb", "8gb", "16gb", "32gb_plus"]);
const OSES = new Set(["macos", "windows", "linux"]);
const CATCH_UP_REASONS = new Set(["launch", "wake", "rescan", "periodic"]);
const CAPTURE_SOURCES = new Set(["mic", "loopback"]);
const CAPTURE_KINDS = new Set(["no_device", "busy", "open_failed", "disconnected", "stream_error", "no_sound_server"]);
const FOLDER_TIERS = new Set(["Optimal", "Supported", "Warned", "Refused"]);
const RESIDENT_MODELS = ["embedder", "reranker", "answerCheck", "vad", "asr"];
const LOADED_MODELS = ["embedder", "reranker", "answerCheck"];
// A reason code of the back end's own: short lower-case words.
const CODE = /^[a-z][a-z0-9_]{0,39}$/;
const VERSION = /^[0-9][0-9A-Za-z.+-]{0,39}$/;

const metric = (name, value, tags) => (tags ? { name, value, tags } : { name, value });
const measure = (v) => typeof v === "number" && Number.isFinite(v) && v >= 0;
const count = (v) => Number.isInteger(v) && v > 0;
const level = (v) => Number.isInteger(v) && v >= 0 && v <= 6;
const obj = (v) => (v && typeof v === "object" ? v : {});

export function platformMetrics(info) {
  const i = obj(info);
  if (!OSES.has(i.os)) return [];
  const tags = { os: i.os };
  if (typeof i.version === "string" && VERSION.test(i.version)) tags.version = i.version;
  return [metric("desktop.platform", 1, tags)];
}

export function rssMetrics(p) {
  const e = obj(p);
  if (!measure(e.rssBytes) || !level(e.state) || !RAM_CLASSES.has(e.ramClass)) return [];
  const out = [metric("desktop.rss", e.rssBytes, { state: String(e.state), ram_class: e.ramClass })];
  if (typeof e.growthBytesPerHour === "number" && Number.isFinite(e.growthBytesPerHour)) {
    out.push(metric("desktop.rss_growth_per_hour", e.growthBytesPerHour));
  }
  return out;
}

export function elasticityMetrics(p) {
  const e = obj(p);
  if (!level(e.level) || !level(e.previousLevel) || e.level <= e.previousLevel) return [];
  return [metric("desktop.memory_shed_events", 1, { level: String(e.level) })];
}

export function resourceMetrics(p) {
  const e = obj(p);
  const out = [];
  if (measure(e.cpuPercent)) out.push(metric("desktop.cpu", e.cpuPercent));
  if (typeof e.lowRamMode === "boolean") out.push(metric("desktop.low_ram_mode_active", e.lowRamMode ? 1 : 0));
  const resident = obj(e.modelsResident);
  for (const model of RESIDENT_MODELS) {
    if (typeof resident[model] === "boolean") out.push(metric("desktop.model_residency", resident[model] ? 1 : 0, { model }));
  }
  const loads = obj(e.modelLoads);
  for (const model of LOADED_MODELS) {
    const l = obj(loads[model]);
    if (measure(l.longestLoadMs)) out.push(metric("desktop.model_load_ms", l.longestLoadMs, { model }));
    if (count(l.quickReloads)) out.push(metric("desktop.model_reload_within_60s", l.quickReloads, { model }));
  }
  return out;
}

export const countMetrics = (name) => (n) => (count(n) ? [metric(name, n)] : []);

export function captureFailureMetrics(list) {
  if (!Array.isArray(list)) return [];
  return list
    .filter((f) => f && CAPTURE_SOURCES.has(f.source) && CAPTURE_KINDS.has(f.kind))
    .map((f) => metric("desktop.capture_failure", 1, { source: f.source, kind: f.kind }));
}

export function reindexMetrics(p) {
  const e = obj(p);
  const out = [];
  if (measure(e.latencyMs)) out.push(metric("folder.incremental_latency", e.latencyMs));
  if (measure(e.syncLagMs)) out.push(metric("index.sync_lag", e.syncLagMs));
  return out;
}

export function catchUpMetrics(p) {
  const e = obj(p);
  return CATCH_UP_REASONS.has(e.reason) ? [metric("folder.catch_up", 1, { reason: e.reason })] : [];
}

export function dryRunMetrics(result) {
  const r = obj(result);
  const out = [];
  if (FOLDER_TIERS.has(r.tier)) out.push(metric("folder.tier", 1, { tier: r.tier }));
  for (const [reason, n] of Object.entries(obj(r.skipped_by_reason))) {
    if (CODE.test(reason) && count(n)) out.push(metric("folder.skipped_files", n, { reason }));
  }
  return out;
}

export function grantCreateMetrics(result) {
  const r = obj(result);
  return measure(r.scan_duration_ms) ? [metric("folder.scan_duration", r.scan_duration_ms)] : [];
}

export const bytesMetric = (name) => (n) => (measure(n) ? [metric(name, n)] : []);

export function asrEndpointMetrics(p) {
  const e = obj(p);
  const out = [];
  if (measure(e.eotLatencyMicros)) out.push(metric("asr.eot_latency", e.eotLatencyMicros / 1000));
  if (measure(e.finalLatencyMicros)) out.push(metric("asr.final_latency", e.finalLatencyMicros / 1000));
  return out;
}

// Events the reporter listens to, each with the metrics it makes.
export const EVENT_METRICS = {
  "desktop-rss-sample-event": rssMetrics,
  "memory-elasticity-event": elasticityMetrics,
  "desktop-resource-sample-event": resourceMetrics,
  "folder-reindex-batch-event": reindexMetrics,
  "folder-catch-up-event": catchUpMetrics,
};

// Command results read once at start, each with the metrics it makes.
export const START_METRICS = {
  desktop_platform_info: platformMetrics,
  desktop_take_webview_teardowns: countMetrics("desktop.webview_teardowns"),
  desktop_take_crash_count: countMetrics("desktop.crash_rate"),
  capture_session_take_failures: captureFailureMetrics,
};
