// The on-device models' download state as the signed-in shell shows it.
import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { errorText, invoke, isDesktop, listen, onEngineNotReady } from "../bridge.js";
import { clockText } from "../time.js";

export const models = {
  state: () => invoke("models_state"),
  downloadAgain: () => invoke("models_download_again").catch(() => null),
  prefetch: () => invoke("models_prefetch_start").catch(() => null),
};

export const REQUIRED_MODELS = ["embedder", "reranker"];

// False for a model this version never downloads or uses (it has no
// published checksums): such a model counts nowhere as waiting or missing.
export const inUse = (m) => Boolean(m) && m.notInThisVersion !== true;

// Files here whose checksums are being checked at start: they serve once
// they match, and whoever needs the model meanwhile waits for that check.
const readyOrChecking = (m) => m.status === "ready" || m.status === "checking";

// "ready", "checking" (the files here are being checked at start, nothing is
// known to be missing), "downloading", "failed", "missing" or null while
// unknown.
export function modelsSummary(state, required = REQUIRED_MODELS) {
  const list = state && Array.isArray(state.models) ? state.models : null;
  if (!list) return null;
  const unused = list.filter((m) => m && !inUse(m)).map((m) => m.id);
  const needed = required.filter((id) => !unused.includes(id));
  const wanted = list.filter((m) => inUse(m) && needed.includes(m.id));
  if (wanted.length < needed.length) return "missing";
  if (wanted.every((m) => m.status === "ready")) return "ready";
  if (wanted.every(readyOrChecking)) return "checking";
  if (wanted.some((m) => m.status === "failed")) return "failed";
  if (wanted.some((m) => m.status === "downloading")) return "downloading";
  return "missing";
}

// Each progress entry replaces the entry with its id, or is appended.
export function mergeProgress(state, entry) {
  if (!entry || typeof entry.id !== "string") return state;
  const list = state && Array.isArray(state.models) ? state.models : [];
  const i = list.findIndex((m) => m && m.id === entry.id);
  const next = i < 0 ? [...list, entry] : list.map((m, j) => (j === i ? entry : m));
  return { ...(state || {}), models: next };
}

// Why a model's download failed, as a clause after "The download failed: ".
const FAILURES = {
  offline: "this computer couldn't reach the download server (no connection?)",
  server: "the download server couldn't provide the file",
  checksum: "the downloaded file didn't match its checksum, so it wasn't kept",
  disk_full: "the disk is full",
};

// A download that failed for want of a connection waits for the internet,
// as one started offline does: the pages say both in the same words.
export const WAITING_FOR_INTERNET = "Waiting for the internet";
export function offlineFailure(entry) {
  return Boolean(entry) && entry.status === "failed" && entry.failure === "offline" && !entry.noSpace && !entry.certRefused;
}

export function failureReason(entry) {
  if (!entry || entry.status !== "failed") return null;
  if (entry.noSpace || entry.failure === "disk_full") return FAILURES.disk_full;
  if (entry.certRefused) return "the download server's certificate was refused";
  return FAILURES[entry.failure] || null;
}

// Each model's name and what it is for, as the pages name them.
export const MODEL_NAMES = {
  embedder: ["Search model", "finds the passages of your material that match a question"],
  reranker: ["Ranking model", "puts the passage that answers best first"],
  answer_check: ["Answer check model", "checks your practice answers against your material"],
  repeat_check: ["Repeated question model", "notices a question asked again in other words"],
  multilingual_rerank: ["Ranking model for other languages", "ranks passages for questions in languages other than English"],
};

const joined = (names) => (names.length === 1 ? names[0] : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`);

// What of the required models is not on this computer, each named: one not
// downloaded yet, or one whose copy here didn't match its checksum and is
// downloaded again. Then what Brisvander can't do without them.
export function missingModelsText(entries, required = REQUIRED_MODELS) {
  const list = (Array.isArray(entries) ? entries : []).filter((m) => inUse(m) && required.includes(m.id) && !readyOrChecking(m));
  const nameOf = (m) => (MODEL_NAMES[m.id] ? `the ${MODEL_NAMES[m.id][0].toLowerCase()}` : null);
  const damaged = list.filter((m) => m.damaged === true && nameOf(m));
  const absent = list.filter((m) => m.damaged !== true && nameOf(m));
  const parts = [];
  if (absent.length) parts.push(`${joined(absent.map(nameOf))} ${absent.length === 1 ? "isn't" : "aren't"} downloaded`);
  if (damaged.length) {
    const one = damaged.length === 1;
    parts.push(`${joined(damaged.map(nameOf))} on this computer ${one ? "is" : "are"} damaged and ${one ? "is" : "are"} downloaded again`);
  }
  if (!parts.length) return "The on-device models aren't downloaded, so Brisvander can't search your files yet.";
  const what = parts.join(", and ");
  // Without the search model nothing is found; without the ranking model the best passage isn't put first.
  // One "yet", at the end: what can't be done until the models are here.
  const why = list.some((m) => m.id === "embedder") || list.every((m) => !nameOf(m)) ? "Brisvander can't search your files yet" : "Brisvander can't put the passage that answers best first yet";
  return `${what.charAt(0).toUpperCase()}${what.slice(1)}, so ${why}.`;
}

// When failed downloads are tried again by themselves; "" when no time is
// set. Unnamed: the earliest of the entries, for a row about one model.
// Named: every model with its own time, earliest first, so that a page
// naming two models says what each waits for. A time already past reads as
// a moment from now, since the try is due.
export function retryText(entries, { named = false, now = Date.now() } = {}) {
  const failed = (Array.isArray(entries) ? entries : [])
    .filter((m) => inUse(m) && m.status === "failed" && Number.isFinite(m.retryAtMs))
    .sort((a, b) => a.retryAtMs - b.retryAtMs);
  if (!failed.length) return "";
  const when = (m) => (m.retryAtMs <= now ? "in a moment" : `at ${clockText(m.retryAtMs)}`);
  const nameOf = (m) => (MODEL_NAMES[m.id] ? `the ${MODEL_NAMES[m.id][0].toLowerCase()}` : null);
  if (!named || failed.some((m) => !nameOf(m))) return `It tries again by itself ${when(failed[0])}.`;
  // Models due at the same time share their clause.
  const groups = [];
  for (const m of failed) {
    const last = groups[groups.length - 1];
    if (last && last.when === when(m)) last.names.push(nameOf(m));
    else groups.push({ when: when(m), names: [nameOf(m)] });
  }
  const clauses = groups.map((g, i) => {
    const who = g.names.length === 1 ? g.names[0] : `${g.names.slice(0, -1).join(", ")} and ${g.names[g.names.length - 1]}`;
    if (i > 0) return `${who} ${g.when}`;
    const verb = g.names.length === 1 ? "tries again by itself" : "try again by themselves";
    return `${who.charAt(0).toUpperCase()}${who.slice(1)} ${verb} ${g.when}`;
  });
  return `${clauses.join(", ")}.`;
}

// "The download failed", with its reason and its next try where known.
// named: as retryText, each model with its own next try, as the banner says it.
// A download that failed only for want of a connection is waiting for the internet.
export function downloadFailedText(entries, { named = false } = {}) {
  const failed = (Array.isArray(entries) ? entries : []).filter((m) => inUse(m) && m.status === "failed");
  const retry = retryText(failed, { named });
  if (failed.length && failed.every(offlineFailure)) return `${WAITING_FOR_INTERNET}.${retry ? ` ${retry}` : ""}`;
  const reason = failed.map(failureReason).find((r) => r);
  return `The download failed${reason ? `: ${reason}` : ""}.${retry ? ` ${retry}` : ""}`;
}

// What the banner and the inbox say of a failed download of the models.
export const MODELS_FAILED_NOTICE = "The on-device models' download failed, so Brisvander can't search your files yet.";
export const MODELS_OFFLINE_NOTICE = "The on-device models are waiting for the internet, so Brisvander can't search your files yet.";
export function modelsFailedNotice(entries) {
  const failed = (Array.isArray(entries) ? entries : []).filter((m) => inUse(m) && REQUIRED_MODELS.includes(m.id) && m.status === "failed");
  return failed.length && failed.every(offlineFailure) ? MODELS_OFFLINE_NOTICE : MODELS_FAILED_NOTICE;
}

// --- The shared model download state of the page ---------------------------

export const ANSWER_MODELS = ["embedder", "reranker", "answer_check"];
export const LIVE_MODELS = ["embedder", "reranker"];
export const STALL_MS = 20000;

// The entries of the models this version uses.
function listOf(state) {
  return state && Array.isArray(state.models) ? state.models.filter((m) => inUse(m) && typeof m.id === "string") : [];
}

function num(v) {
  return typeof v === "number" && Number.isFinite(v) && v > 0 ? v : 0;
}

// Bytes done and in all over the given entries: a ready model counts whole.
function sums(entries) {
  let done = 0;
  let total = 0;
  for (const m of entries) {
    const size = num(m.sizeBytes);
    total += size;
    done += m.status === "ready" ? size : Math.min(num(m.doneBytes), size);
  }
  return { done, total };
}

function largestNoSpace(entries) {
  let best = null;
  for (const m of entries) {
    if (m.status === "failed" && m.noSpace && typeof m.noSpace === "object") {
      if (!best || num(m.noSpace.needBytes) > num(best.needBytes)) best = m.noSpace;
    }
  }
  return best;
}

const mb = (bytes) => Math.round(bytes / 1000000);

// The models still to come, named: "ranking model and answer check model".
function missingNames(missing) {
  const names = missing.map((m) => (MODEL_NAMES[m.id] ? MODEL_NAMES[m.id][0].toLowerCase() : null)).filter(Boolean);
  return names.length ? joined(names) : "on-device models";
}

// Which download a feature waits for, and that it needs the internet.
function waitingLabel(missing) {
  return `Waiting for the download of the ${missingNames(missing)}, which needs the internet`;
}

// What a feature waits for, by the download's cause, in the words the
// banner, Home and This computer use for it: no connection is waiting for
// the internet, and a download that failed for another cause says so.
function gateLabel(kind, missing) {
  const names = missingNames(missing);
  const one = missing.filter((m) => MODEL_NAMES[m.id]).length === 1;
  if (kind === "offline") return `The ${names} ${one ? "is" : "are"} waiting for the internet`;
  if (kind === "failed" || kind === "no_space") {
    const failed = one ? `The ${names}'s download failed` : `The downloads of the ${names} failed`;
    return kind === "no_space" ? `${failed}: the disk is full` : failed;
  }
  return waitingLabel(missing);
}

// Whether the listed models allow a feature, and what to show while not.
export function modelsGate(state, ids, online = true) {
  const all = listOf(state);
  if (!state || !Array.isArray(state.models)) return { open: true };
  const listed = all.filter((m) => ids.includes(m.id));
  if (listed.every(readyOrChecking)) return { open: true };
  const { done, total } = sums(listed);
  const noSpace = largestNoSpace(listed);
  let kind;
  if (noSpace) kind = "no_space";
  else if (!online || (listed.some((m) => m.status === "failed") && listed.filter((m) => m.status === "failed").every(offlineFailure))) kind = "offline";
  else if (listed.some((m) => m.status === "failed")) kind = "failed";
  else if (listed.some((m) => m.status === "downloading")) kind = "downloading";
  else kind = "waiting";
  // What is still to come, apart: a card that holds its answer names it.
  const pending = listed.filter((m) => !readyOrChecking(m));
  const left = sums(pending);
  const gate = { open: false, kind, done, total, names: missingNames(pending), pendingDone: left.done, pendingTotal: left.total };
  if (noSpace) gate.noSpace = noSpace;
  if (kind === "downloading") {
    gate.label = `Getting ready... ${mb(done)} MB of ${mb(total)} MB`;
    if (total > 0) gate.fraction = done / total;
  } else {
    gate.label = gateLabel(kind, listed.filter((m) => m.status !== "ready"));
  }
  return gate;
}

// The notice from its state: null, or {kind: "failed"|"downloading"|"ready", ...}.
export function modelsNotice(n, now) {
  const all = listOf(n.snapshot);
  if (all.length === 0) return null;
  if (all.some((m) => m.status === "failed") && !n.dismissed.failed) {
    const noSpace = largestNoSpace(all);
    if (noSpace) return { kind: "failed", noSpace };
    if (all.some((m) => m.status === "failed" && m.certRefused)) return { kind: "failed", certRefused: true };
    // No connection, the one cause of every failure: it waits for the internet.
    if (all.filter((m) => m.status === "failed").every(offlineFailure)) return { kind: "failed", offline: true };
    return { kind: "failed" };
  }
  const counted = all.filter((m) => !(m.id === "answer_check" && m.status === "waiting"));
  const downloading = counted.some((m) => m.status === "downloading");
  const waiting = counted.some((m) => m.status === "waiting");
  if ((downloading || (n.downloadSeen && waiting)) && !n.dismissed.download) {
    const { done, total } = sums(counted);
    const percent = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : 0;
    const stalled = downloading && n.lastProgressAt !== null && now - n.lastProgressAt > STALL_MS;
    return { kind: "downloading", percent, stalled };
  }
  if (n.downloadSeen && !n.dismissed.ready) {
    return { kind: "ready", viaOsRoots: all.some((m) => m.viaOsRoots === true) };
  }
  return null;
}

// One store per page: progress is listened to before the state is asked,
// and the views' state keeps entries newer than a late snapshot.
export function createModelsStore({ call = invoke, listenTo = listen, watchNotReady = onEngineNotReady, now = () => Date.now() } = {}) {
  let view = null;
  const early = new Map();
  const notice = { snapshot: null, downloadSeen: false, dismissed: {}, lastProgressAt: null, doneAtProgress: 0 };
  let snapshotArrived = false;
  const subscribers = new Set();
  let version = 0;
  const changed = () => {
    version += 1;
    for (const s of [...subscribers]) s();
  };
  const stops = [];
  let started = null;
  // The inference library and the platform check: null while unknown.
  let engineChecked = null;
  // One ask in flight; refusals meanwhile ask once more after it. A retry
  // moves the epoch, so an answer to an ask begun before it is dropped.
  let engineAsking = false;
  let engineAskAgain = false;
  let engineEpoch = 0;
  let engine = { ready: null, supported: null, retrying: false, retried: false, error: null };
  const setEngine = (next) => {
    engine = { ...engine, ...next };
    changed();
  };
  const readyOf = (answer) => (answer && typeof answer.ready === "boolean" ? answer.ready : null);

  // Asks once per page whether the library loaded and the platform is
  // supported (again after a model call was refused as not ready); a failed
  // ask leaves that part unknown, so nothing is claimed.
  function askEngine() {
    const epoch = engineEpoch;
    engineAsking = true;
    engineChecked = Promise.all([
      call("local_ai_engine_status").then(readyOf, () => null),
      call("platform_support").then((a) => (a && typeof a.supported === "boolean" ? a.supported : null), () => null),
    ]).then(([ready, supported]) => {
      engineAsking = false;
      if (epoch === engineEpoch) setEngine({ ready, supported });
      if (engineAskAgain) {
        engineAskAgain = false;
        askEngine();
      }
    });
    return engineChecked;
  }
  function checkEngine() {
    return engineChecked || askEngine();
  }

  function onProgress(entry) {
    if (!entry || typeof entry.id !== "string") return;
    if (!snapshotArrived) early.set(entry.id, entry);
    view = mergeProgress(view, entry);
    notice.snapshot = mergeProgress(notice.snapshot, entry);
    if (entry.status === "downloading") notice.downloadSeen = true;
    const { done } = sums(listOf(notice.snapshot));
    if (notice.lastProgressAt === null || done !== notice.doneAtProgress || entry.status !== "downloading") {
      notice.lastProgressAt = now();
      notice.doneAtProgress = done;
    }
    changed();
  }

  function onSnapshot(state) {
    if (!state || !Array.isArray(state.models)) return;
    snapshotArrived = true;
    view = { ...state, models: state.models.map((m) => (m && early.has(m.id) ? early.get(m.id) : m)) };
    early.clear();
    notice.snapshot = state;
    if (notice.lastProgressAt === null) notice.lastProgressAt = now();
    changed();
  }

  return {
    start() {
      if (!started) {
        started = (async () => {
          // A model call refused as not ready: the engine is asked again.
          stops.push(
            watchNotReady(() => {
              if (engine.retrying) return;
              if (engineAsking) engineAskAgain = true;
              else askEngine();
            }),
          );
          stops.push(await listenTo("models:progress", onProgress));
          stops.push(
            await listenTo("models:needed", () => {
              notice.downloadSeen = true;
              notice.dismissed = { ...notice.dismissed, download: false, failed: false };
              changed();
            }),
          );
          onSnapshot(await call("models_state").catch(() => null));
        })();
      }
      return started;
    },
    stop() {
      while (stops.length) stops.pop()();
      started = null;
    },
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    version: () => version,
    state: () => view,
    engine: () => engine,
    checkEngine,
    async retryEngine() {
      if (engine.retrying) return;
      setEngine({ retrying: true, error: null });
      try {
        const ready = readyOf(await call("local_ai_engine_retry"));
        engineEpoch += 1;
        setEngine({ retrying: false, retried: true, ready: ready === null ? engine.ready : ready });
      } catch (err) {
        engineEpoch += 1;
        setEngine({ retrying: false, retried: true, error: errorText(err) || "Something went wrong." });
      }
    },
    notice: () => modelsNotice(notice, now()),
    dismiss(kind) {
      notice.dismissed = { ...notice.dismissed, [kind]: true };
      changed();
    },
    gate: (ids, online = typeof navigator === "undefined" || navigator.onLine !== false) => modelsGate(view, ids, online),
    prefetch: () => call("models_prefetch_start").catch(() => null),
    wantAnswerCheck: () => call("models_want_answer_check").catch(() => null),
    downloadAgain: () => call("models_download_again").catch(() => null),
  };
}

let pageStore = null;
export function modelsStore() {
  if (!pageStore) pageStore = createModelsStore();
  return pageStore;
}
export function resetModelsStoreForTests() {
  if (pageStore) pageStore.stop();
  pageStore = null;
}

// The page's model state for views; the notice re-reads itself each second
// so a stall shows without new events.
export function useModelsState({ store = modelsStore() } = {}) {
  useSyncExternalStore(store.subscribe, store.version);
  const [, tick] = useState(0);
  useEffect(() => {
    if (!isDesktop()) return undefined;
    store.start();
    const t = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(t);
  }, [store]);
  return {
    state: store.state(),
    notice: store.notice(),
    engine: store.engine(),
    retryEngine: store.retryEngine,
    gate: store.gate,
    dismiss: store.dismiss,
    prefetch: store.prefetch,
    wantAnswerCheck: store.wantAnswerCheck,
    downloadAgain: store.downloadAgain,
  };
}

// Beside every signed-in desktop page: the prefetch once per host, and a new
// download each time the browser says it is back online.
export function DesktopModelsHost({ store = modelsStore() } = {}) {
  const prefetched = useRef(false);
  useEffect(() => {
    if (!isDesktop()) return undefined;
    store.start();
    store.checkEngine();
    if (!prefetched.current) {
      prefetched.current = true;
      store.prefetch();
    }
    const online = () => store.downloadAgain();
    window.addEventListener("online", online);
    return () => window.removeEventListener("online", online);
  }, [store]);
  return null;
}
