import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "./apiClient.js";
import { act } from "react";
import { createRoot } from "react-dom/client";
import { QueryClientProvider, useQuery } from "@tanstack/react-query";
import { createMemoryHistory } from "@tanstack/react-router";
import { createQueryClient, runMutation } from "./queryCache.js";
import { createAppRouter } from "../router.jsx";

globalThis.IS_REACT_ACT_ENVIRONMENT = true;
import { createProgressBar, HIDE_AFTER_MS, MARK_EXPIRY_MS, SHOW_AFTER_MS } from "./progressBar.js";
import { CHUNK_RELOAD_KEY, isDynamicImportError, loadWithReload } from "./lazyPage.js";
import { HOVER_PRELOAD_MS, preloadHandlers } from "./linkPreload.js";

describe("query retries", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const failing = (error) => {
    const fn = vi.fn(async () => {
      throw error;
    });
    return fn;
  };

  it.each([
    ["a network failure", 4, new ApiError("network_error", "Could not reach the server.")],
    ["a bare error text", 4, "busy"],
    ["a timeout", 1, new ApiError("timeout", "The server took too long to respond.")],
    ["a timeout error text", 1, "timeout"],
  ])("%s is tried %i times in all, then fails with its last error", async (_, attempts, error) => {
    const client = createQueryClient({ progress: null });
    const fn = failing(error);
    const failed = client.fetchQuery({ queryKey: ["a"], queryFn: fn }).catch((e) => e);
    // Past every retry's wait, well short of the moment an unused query is dropped.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fn).toHaveBeenCalledTimes(attempts);
    expect(await failed).toBe(error);
    expect(client.getQueryState(["a"]).status).toBe("error");
  });

  it("a query that succeeds on its third try keeps the data and no error", async () => {
    const client = createQueryClient({ progress: null });
    let attempts = 0;
    const done = client.fetchQuery({
      queryKey: ["b"],
      queryFn: async () => {
        attempts += 1;
        if (attempts < 3) throw "busy";
        return 42;
      },
    });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(await done).toBe(42);
    expect(client.getQueryState(["b"])).toMatchObject({ status: "success", data: 42, error: null, fetchStatus: "idle" });
  });

  it("a query of a mounted view retries with the rules and shows its last error", async () => {
    const client = createQueryClient({ progress: null });
    const fn = failing(new ApiError("network_error", "Could not reach the server."));
    function View() {
      const q = useQuery({ queryKey: ["view"], queryFn: fn });
      return <p>{q.status === "error" ? q.error.message : q.status}</p>;
    }
    const el = document.createElement("div");
    const root = createRoot(el);
    await act(async () => root.render(<QueryClientProvider client={client}><View /></QueryClientProvider>));
    await act(async () => vi.advanceTimersByTimeAsync(60_000));
    expect(fn).toHaveBeenCalledTimes(4);
    expect(el.textContent).toBe("Could not reach the server.");
    await act(async () => root.unmount());
    client.clear();
  });
});

describe("progress bar", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    document.body.innerHTML = "";
  });
  const bar = () => document.querySelector(".app-progress");

  it("stays hidden for loading shorter than 150 ms", () => {
    const p = createProgressBar();
    const end = p.begin();
    vi.advanceTimersByTime(SHOW_AFTER_MS - 1);
    end();
    vi.advanceTimersByTime(1000);
    expect(bar()).toBeNull();
  });

  it("shows at 150 ms, goes to waiting, and leaves 400 ms after the last mark ends", () => {
    const p = createProgressBar();
    const a = p.begin();
    const b = p.begin();
    vi.advanceTimersByTime(SHOW_AFTER_MS);
    expect(bar().getAttribute("data-state")).toBe("start");
    vi.advanceTimersByTime(1);
    expect(bar().getAttribute("data-state")).toBe("waiting");
    a();
    vi.advanceTimersByTime(HIDE_AFTER_MS * 2);
    expect(bar().getAttribute("data-state")).toBe("waiting");
    b();
    expect(bar().getAttribute("data-state")).toBe("done");
    vi.advanceTimersByTime(HIDE_AFTER_MS - 1);
    expect(bar()).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(bar()).toBeNull();
  });

  it("a new mark while the bar is leaving keeps it", () => {
    const p = createProgressBar();
    const a = p.begin();
    vi.advanceTimersByTime(SHOW_AFTER_MS + 1);
    a();
    vi.advanceTimersByTime(HIDE_AFTER_MS / 2);
    const b = p.begin();
    vi.advanceTimersByTime(HIDE_AFTER_MS);
    expect(bar().getAttribute("data-state")).toBe("waiting");
    b();
    vi.advanceTimersByTime(HIDE_AFTER_MS);
    expect(bar()).toBeNull();
  });

  it("a mark never ended expires after 35 s", () => {
    const p = createProgressBar();
    p.begin();
    vi.advanceTimersByTime(MARK_EXPIRY_MS - 1);
    expect(p.pending).toBe(1);
    vi.advanceTimersByTime(1);
    expect(p.pending).toBe(0);
    vi.advanceTimersByTime(HIDE_AFTER_MS);
    expect(bar()).toBeNull();
  });

  it("queries without data and pending changes drive it; a refetch with data does not", async () => {
    const p = createProgressBar();
    const client = createQueryClient({ progress: () => p, retry: false });
    let release;
    const first = client.fetchQuery({ queryKey: ["q"], queryFn: () => new Promise((r) => (release = r)) });
    expect(p.pending).toBe(1);
    release(1);
    await first;
    expect(p.pending).toBe(0);
    const refetching = client.fetchQuery({ queryKey: ["q"], queryFn: async () => 2, staleTime: 0 });
    expect(client.getQueryState(["q"]).fetchStatus).toBe("fetching");
    expect(p.pending).toBe(0);
    expect(await refetching).toBe(2);
    let done;
    const change = runMutation(client, () => new Promise((r) => (done = r)));
    await vi.waitFor(() => expect(done).toBeTypeOf("function"));
    expect(p.pending).toBe(1);
    done("saved");
    expect(await change).toBe("saved");
    expect(p.pending).toBe(0);
    let refuse;
    const refused = runMutation(client, () => new Promise((_, reject) => (refuse = reject)));
    await vi.waitFor(() => expect(refuse).toBeTypeOf("function"));
    expect(p.pending).toBe(1);
    refuse(new Error("refused"));
    await expect(refused).rejects.toThrow("refused");
    expect(p.pending).toBe(0);
  });

  it("a route that loads drives it until the route resolves", async () => {
    const p = createProgressBar();
    const router = createAppRouter({ history: createMemoryHistory({ initialEntries: ["/live/compact"] }), progress: () => p });
    const loading = router.load();
    expect(p.pending).toBe(1);
    await loading;
    expect(p.pending).toBe(0);
  });
});

describe("lazy pages", () => {
  const importFailure = () => Promise.reject(new TypeError("Failed to fetch dynamically imported module: /assets/home-page-1.js"));
  afterEach(() => sessionStorage.clear());

  it("reloads once per tab on a failed script, then lets the error through", async () => {
    const reload = vi.fn();
    const first = loadWithReload(importFailure, { reload });
    await Promise.resolve();
    await Promise.resolve();
    expect(reload).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem(CHUNK_RELOAD_KEY)).toBe("1");
    void first;
    await expect(loadWithReload(importFailure, { reload })).rejects.toThrow("dynamically imported module");
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it("other failures never reload", async () => {
    const reload = vi.fn();
    await expect(loadWithReload(() => Promise.reject(new Error("boom")), { reload })).rejects.toThrow("boom");
    expect(reload).not.toHaveBeenCalled();
    expect(sessionStorage.getItem(CHUNK_RELOAD_KEY)).toBeNull();
  });

  it.each([
    ["Failed to fetch dynamically imported module: x", true],
    ["error loading dynamically imported module", true],
    ["Importing a module script failed.", true],
    ["x is not a function", false],
  ])("%s is an import failure: %s", (message, want) => {
    expect(isDynamicImportError(new TypeError(message))).toBe(want);
  });
});

describe("link preloading", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("hovering 65 ms preloads, a shorter hover does not; focus and touch preload at once", () => {
    const preload = vi.fn();
    const h = preloadHandlers(preload);
    h.onMouseEnter();
    vi.advanceTimersByTime(HOVER_PRELOAD_MS - 1);
    h.onMouseLeave();
    vi.advanceTimersByTime(100);
    expect(preload).not.toHaveBeenCalled();
    h.onMouseEnter();
    vi.advanceTimersByTime(HOVER_PRELOAD_MS);
    expect(preload).toHaveBeenCalledTimes(1);
    h.onFocus();
    h.onTouchStart();
    expect(preload).toHaveBeenCalledTimes(3);
  });

  it("never preloads when the browser saves data", () => {
    const preload = vi.fn();
    const h = preloadHandlers(preload, { saveData: () => true });
    h.onMouseEnter();
    vi.advanceTimersByTime(1000);
    h.onFocus();
    expect(preload).not.toHaveBeenCalled();
  });
});
