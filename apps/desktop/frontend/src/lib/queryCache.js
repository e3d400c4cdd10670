// The cache of the application's queries (command reads and account-service
// reads): one entry per key, shared by every view that asks for it. A failed
// query is tried again up to 3 times, never after a "timeout" error. Loading
// without data and pending changes drive the progress bar.
import { createContext, createElement, useCallback, useContext, useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { errorText } from "./bridge.js";
import { appProgress } from "./progressBar.js";

export const MAX_RETRIES = 3;

export function isTimeout(error) {
  return (error && error.code === "timeout") || errorText(error) === "timeout";
}

// failures: how many times the query has failed so far.
export function shouldRetry(failures, error) {
  return !isTimeout(error) && failures <= MAX_RETRIES;
}

export function retryDelay(failures) {
  return Math.min(1000 * 2 ** (failures - 1), 30000);
}

const keyText = (key) => (typeof key === "string" ? key : JSON.stringify(key));

export function createQueryClient({ retry = shouldRetry, delay = retryDelay, progress = appProgress, timers = globalThis } = {}) {
  const entries = new Map();
  const EMPTY = { status: "pending", data: undefined, error: null, fetching: false };

  function entry(k) {
    let e = entries.get(k);
    if (!e) {
      e = { state: EMPTY, listeners: new Set(), run: 0 };
      entries.set(k, e);
    }
    return e;
  }
  function set(e, patch) {
    e.state = { ...e.state, ...patch };
    e.listeners.forEach((fn) => fn());
  }
  const beginLoading = () => {
    const bar = progress ? progress() : null;
    return bar ? bar.begin() : null;
  };
  const wait = (ms) => new Promise((r) => timers.setTimeout(r, ms));

  async function fetchQuery(key, fn, { retry: retryThis = retry } = {}) {
    const e = entry(keyText(key));
    const run = ++e.run;
    e.fn = fn;
    e.retry = retryThis;
    const end = e.state.data === undefined ? beginLoading() : null;
    set(e, { fetching: true });
    let failures = 0;
    try {
      for (;;) {
        try {
          const data = await fn();
          if (run === e.run) set(e, { status: "success", data, error: null, fetching: false });
          return data;
        } catch (error) {
          failures += 1;
          const again = typeof retryThis === "function" ? retryThis(failures, error) : retryThis === true && failures <= MAX_RETRIES;
          if (run !== e.run) throw error;
          if (!again) {
            set(e, { status: "error", error, fetching: false });
            throw error;
          }
          await wait(delay(failures));
          if (run !== e.run) throw error;
        }
      }
    } finally {
      if (end) end();
    }
  }

  return {
    fetchQuery,
    getState: (key) => entry(keyText(key)).state,
    subscribe(key, fn) {
      const e = entry(keyText(key));
      e.listeners.add(fn);
      return () => e.listeners.delete(fn);
    },
    setData(key, update) {
      const e = entry(keyText(key));
      const data = typeof update === "function" ? update(e.state.data) : update;
      set(e, { status: "success", data, error: null });
    },
    // Fetches again every cached query whose key starts with this one.
    invalidate(prefix) {
      const p = keyText(prefix).replace(/\]$/, "");
      for (const [k, e] of entries) {
        if ((k === keyText(prefix) || k.startsWith(p)) && e.fn && e.listeners.size > 0) {
          fetchQuery(k, e.fn, { retry: e.retry }).catch(() => {});
        }
      }
    },
    // A change sent to the back end; the progress bar runs while it is pending.
    async mutate(fn) {
      const end = beginLoading();
      try {
        return await fn();
      } finally {
        if (end) end();
      }
    },
  };
}

const QueryContext = createContext(null);
let fallbackClient;

export function QueryProvider({ client, children }) {
  return createElement(QueryContext.Provider, { value: client }, children);
}

export function useQueryClient() {
  const client = useContext(QueryContext);
  if (client) return client;
  if (!fallbackClient) fallbackClient = createQueryClient();
  return fallbackClient;
}

// { status, data, error, fetching, refetch }; fetches on mount and when the
// key changes, unless `enabled` is false.
export function useQuery(key, fn, { enabled = true, retry } = {}) {
  const client = useQueryClient();
  const k = keyText(key);
  const subscribe = useCallback((cb) => client.subscribe(k, cb), [client, k]);
  const read = useCallback(() => client.getState(k), [client, k]);
  const state = useSyncExternalStore(subscribe, read, read);
  const [fnRef] = useState(() => ({ current: fn }));
  fnRef.current = fn;
  const refetch = useCallback(
    () => client.fetchQuery(k, () => fnRef.current(), retry === undefined ? {} : { retry }),
    [client, k, fnRef, retry],
  );
  useEffect(() => {
    if (!enabled) return;
    // Every mount reads afresh; what the cache holds shows meanwhile.
    if (!read().fetching) refetch().catch(() => {});
  }, [enabled, k]); // eslint-disable-line react-hooks/exhaustive-deps
  return useMemo(() => ({ ...state, refetch }), [state, refetch]);
}
