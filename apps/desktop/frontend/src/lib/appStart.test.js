import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "./apiClient.js";
import { createQueryClient, shouldRetry } from "./queryCache.js";
import { createProgressBar, HIDE_AFTER_MS, MARK_EXPIRY_MS, SHOW_AFTER_MS } from "./progressBar.js";
import { CHUNK_RELOAD_KEY, isDynamicImportError, loadWithReload } from "./lazyPage.js";
import { HOVER_PRELOAD_MS, preloadHandlers } from "./linkPreload.js";

describe("query retries", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const noBar = () => null;

  it("a failing query is tried 4 times in all, then fails with its last error", async () => {
    const client = createQueryClient({ progress: noBar });
    let attempts = 0;
    const run = client.fetchQuery(["a"], async () => {
      attempts += 1;
      throw new ApiError("network_error", "Could not reach the server.");
    });
    const failed = run.catch((e) => e);
    await vi.runAllTimersAsync();
    expect(attempts).toBe(4);
    expect((await failed).code).toBe("network_error");
    expect(client.getState(["a"]).status).toBe("error");
  });

  it("a timeout is never tried again", async () => {
    const client = createQueryClient({ progress: noBar });
    let attempts = 0;
    const failed = client
      .fetchQuery(["t"], async () => {
        attempts += 1;
        throw new ApiError("timeout", "The server took too long to respond.");
      })
      .catch((e) => e);
    await vi.runAllTimersAsync();
    expect(attempts).toBe(1);
    expect((await failed).code).toBe("timeout");
  });

  it("a query that succeeds on its third try keeps the data and no error", async () => {
    const client = createQueryClient({ progress: noBar });
    let attempts = 0;
    const done = client.fetchQuery(["b"], async () => {
      attempts += 1;
      if (attempts < 3) throw "busy";
      return 42;
    });
    await vi.runAllTimersAsync();
    expect(await done).toBe(42);
    expect(client.getState(["b"])).toMatchObject({ status: "success", data: 42, error: null, fetching: false });
  });

  it.each([
    [1, "network", true],
    [3, "network", true],
    [4, "network", false],
    [1, new ApiError("timeout", "x"), false],
    [1, "timeout", false],
  ])("after %i failures with %s: retry %s", (failures, error, want) => {
    expect(shouldRetry(failures, error)).toBe(want);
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
    const first = client.fetchQuery(["q"], () => new Promise((r) => (release = r)));
    expect(p.pending).toBe(1);
    release(1);
    await first;
    expect(p.pending).toBe(0);
    const again = client.fetchQuery(["q"], async () => 2);
    expect(p.pending).toBe(0);
    await again;
    let done;
    const change = client.mutate(() => new Promise((r) => (done = r)));
    expect(p.pending).toBe(1);
    done();
    await change;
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
