// Keeping the account's knowledge bases synced to this computer: a base
// whose signature changed is synced after 750 ms (or no sooner than 120 s
// after its last sync while documents are still being read), one sync per
// base at a time, then its original copies are filled.
import { useEffect, useMemo, useSyncExternalStore } from "react";
import { invoke, isDesktop } from "../bridge.js";
import { accountGetOffered } from "../accountApi.js";
import { useQuery } from "@tanstack/react-query";
import { useSession } from "../useSession.js";
import { recordMetrics } from "../telemetry/DesktopTelemetryReporter.js";
import { bytesMetric } from "../telemetry/metrics.js";
import { baseSignature, dropSyncRecord, readSyncRecord, writeSyncRecord } from "./records.js";
import { failureText, syncBase } from "./syncBase.js";
import { queueFill } from "./fillOriginals.js";

export const SYNC_DELAY_MS = 750;
export const READING_GAP_MS = 120000;

const BASE_ID = /^[A-Za-z0-9_-]{1,64}$/;
const whole = (n) => Number.isInteger(n) && n >= 0;
const cachedBytesMetric = bytesMetric("desktop.originals_cached_bytes");

// The account's bases as the sync reads them; null when the answer is not a list.
export function syncableBases(answer) {
  if (!answer || !Array.isArray(answer.knowledgeBases)) return null;
  return answer.knowledgeBases
    .filter((b) => b && typeof b.id === "string" && BASE_ID.test(b.id) && whole(b.documentCount))
    .map((b) => ({
      id: b.id,
      name: typeof b.name === "string" && b.name.trim() ? b.name : b.id,
      documentCount: b.documentCount,
      lastDocumentAt: whole(b.lastDocumentAt) ? b.lastDocumentAt : 0,
      indexVersion: typeof b.indexVersion === "number" || typeof b.indexVersion === "string" ? b.indexVersion : 0,
      reading: whole(b.processingDocumentCount) && b.processingDocumentCount > 0,
    }));
}

// Every base the account named, readable or not: none of them is forgotten.
export function accountBaseIds(answer) {
  return answer && Array.isArray(answer.knowledgeBases) ? answer.knowledgeBases.filter((b) => b && typeof b.id === "string").map((b) => b.id) : [];
}

export function createBaseSync({
  workspaceId,
  call = invoke,
  sync = syncBase,
  fill = queueFill,
  now = () => Date.now(),
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (t) => clearTimeout(t),
  syncOptions = {},
}) {
  const states = new Map(); // id -> {state, error}
  const fills = new Map(); // id -> {kept, total, state}
  const failedSignature = new Map();
  const running = new Set();
  const timers = new Map();
  const subscribers = new Set();
  let version = 0;
  const changed = () => {
    version += 1;
    for (const s of [...subscribers]) s();
  };
  const setState = (id, state, error = null) => {
    states.set(id, { state, error });
    changed();
  };

  function schedule(id, ms, fn) {
    if (timers.has(id)) clearTimer(timers.get(id));
    timers.set(
      id,
      setTimer(() => {
        timers.delete(id);
        fn();
      }, ms),
    );
  }

  async function fillBase(id) {
    const progress = await fill(workspaceId, id, {
      call,
      ...syncOptions,
      onProgress: (p) => {
        fills.set(id, p);
        changed();
      },
      onCachedBytes: (n) => recordMetrics(cachedBytesMetric(n)),
    }).catch(() => null);
    return progress;
  }

  async function runSync(base) {
    if (running.has(base.id)) return;
    running.add(base.id);
    const signature = baseSignature(base);
    setState(base.id, "syncing");
    try {
      await sync(base, { call, ...syncOptions });
      writeSyncRecord(workspaceId, base.id, signature, now());
      failedSignature.delete(base.id);
      setState(base.id, "synced");
    } catch (err) {
      failedSignature.set(base.id, signature);
      setState(base.id, "failed", failureText(err));
      return;
    } finally {
      running.delete(base.id);
    }
    await fillBase(base.id);
  }

  async function forget(id) {
    if (timers.has(id)) clearTimer(timers.get(id));
    timers.delete(id);
    await call("index_bundle_forget", { knowledgeBaseId: id });
    await call("originals_forget_base", { workspaceId, knowledgeBaseId: id });
    dropSyncRecord(workspaceId, id);
    failedSignature.delete(id);
    fills.delete(id);
    setState(id, "idle");
  }

  return {
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    version: () => version,
    state: (id) => (states.get(id) || { state: "idle", error: null }),
    fillState: (id) => fills.get(id) || null,
    // Looks at the account's bases and schedules what changed.
    update(bases) {
      for (const base of bases) {
        const signature = baseSignature(base);
        const record = readSyncRecord(workspaceId, base.id);
        if (record && record.signature === signature) {
          if (!states.has(base.id)) setState(base.id, "synced");
          continue;
        }
        if (running.has(base.id) || failedSignature.get(base.id) === signature) continue;
        if (base.documentCount === 0) {
          if (record) schedule(base.id, SYNC_DELAY_MS, () => forget(base.id).catch(() => undefined));
          continue;
        }
        let delay = SYNC_DELAY_MS;
        if (base.reading && record) delay = Math.max(SYNC_DELAY_MS, record.syncedAt + READING_GAP_MS - now());
        schedule(base.id, delay, () => runSync(base));
      }
    },
    // The user's retry: at once, whatever failed before.
    retry(base) {
      failedSignature.delete(base.id);
      return runSync(base);
    },
    forget,
    fill: fillBase,
    // Keeps every original copy of a base, or lets them be evicted again;
    // a base just pinned has its copies fetched. Answers whether the pin
    // took.
    async pin(id, pinned) {
      const took = (await call("originals_pin", { workspaceId, knowledgeBaseId: id, pinned })) === true;
      if (took && pinned) await fillBase(id);
      return took;
    },
    // Forgets the bases kept here that the account no longer has; ids: every
    // base identifier the account listed.
    async forgetMissing(ids) {
      const here = await call("index_bundle_synced_list");
      const known = new Set(ids);
      for (const id of Array.isArray(here) ? here : []) {
        if (typeof id === "string" && !known.has(id)) await forget(id);
      }
    },
    stop() {
      for (const t of timers.values()) clearTimer(t);
      timers.clear();
    },
  };
}

const engines = new Map();
function engineFor(workspaceId) {
  if (!engines.has(workspaceId)) engines.set(workspaceId, createBaseSync({ workspaceId }));
  return engines.get(workspaceId);
}

export function resetBaseSyncForTests() {
  for (const e of engines.values()) e.stop();
  engines.clear();
}

// The sync of the signed-in workspace's bases for views: per-base state,
// fill progress, and the user's sync, forget and fill.
export function useBaseSync() {
  const { session } = useSession();
  const workspaceId = session ? session.workspaceId : null;
  const desktop = isDesktop();
  const engine = useMemo(() => (desktop && workspaceId ? engineFor(workspaceId) : null), [desktop, workspaceId]);
  useSyncExternalStore(engine ? engine.subscribe : () => () => {}, engine ? engine.version : () => 0);
  return engine;
}

// Beside every signed-in desktop page: follows the account's bases.
export function BaseSyncHost() {
  const engine = useBaseSync();
  const remote = useQuery({ queryKey: ["bases", "account"], queryFn: () => accountGetOffered("/knowledge/knowledge-bases"), enabled: Boolean(engine) });
  const bases = syncableBases(remote.data);
  const text = bases ? JSON.stringify([bases, accountBaseIds(remote.data)]) : null;
  useEffect(() => {
    if (!engine || text === null) return;
    const [list, ids] = JSON.parse(text);
    engine.update(list);
    engine.forgetMissing(ids).catch(() => undefined);
  }, [engine, text]);
  return null;
}
