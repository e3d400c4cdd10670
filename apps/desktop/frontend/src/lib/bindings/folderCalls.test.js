import { afterEach, describe, expect, it } from "vitest";
import { deferred, installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { createFolderGrant, listenWhileMounted, search } from "./signedIn.js";
import { nextCursor, PAGE_SIZE } from "./showMore.js";

afterEach(() => removeFakeBridge());

describe("keeping a folder", () => {
  it("listens to progress only while the create call runs", async () => {
    const create = deferred();
    const b = installFakeBridge({ folder_grant_create: () => create.promise });
    const seen = [];
    const done = createFolderGrant("/n", "/n", { onProgress: (p) => seen.push(p.percent) });
    await new Promise((r) => setTimeout(r, 0));
    expect(b.listeners("folder-index-progress-event")).toBe(1);
    expect(b.listeners("folder-index-paused-event")).toBe(1);
    b.emit("folder-index-progress-event", { percent: 50 });
    create.resolve({ scan_duration_ms: 3 });
    expect(await done).toEqual({ scan_duration_ms: 3 });
    expect(seen).toEqual([50]);
    expect(b.listeners("folder-index-progress-event")).toBe(0);
    expect(b.listeners("folder-index-paused-event")).toBe(0);
  });

  it("a registration that fails leaves the call going without that event", async () => {
    installFakeBridge({ folder_grant_create: { scan_duration_ms: 1 } });
    const listen = window.__bvShell.listen;
    window.__bvShell.listen = async (event, h) => {
      if (event === "folder-index-paused-event") throw new Error("no events here");
      return listen(event, h);
    };
    expect(await createFolderGrant("/n", "/n")).toEqual({ scan_duration_ms: 1 });
  });
});

describe("listeners of a view", () => {
  it("a view gone before its registration resolves leaves no listener behind", async () => {
    const b = installFakeBridge({});
    const registered = deferred();
    const listen = window.__bvShell.listen;
    window.__bvShell.listen = (event, h) => registered.promise.then(() => listen(event, h));
    const stop = listenWhileMounted("models:progress", () => {});
    stop();
    registered.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(b.listeners("models:progress")).toBe(0);
  });
});

describe("calls", () => {
  it("the best passage carries a recent question only when one is known", async () => {
    const b = installFakeBridge({ local_best_passage: null });
    await search.best("what is it");
    await search.best("and then", "what is it");
    expect(b.called("local_best_passage")).toEqual([{ query: "what is it" }, { query: "and then", recentQuestion: "what is it" }]);
  });

  it.each([
    [Array.from({ length: PAGE_SIZE }, (_, i) => `f${i}`), `f${PAGE_SIZE - 1}`],
    [Array.from({ length: PAGE_SIZE }, (_, i) => ({ relative_path: `m${i}` })), `m${PAGE_SIZE - 1}`],
    [["a", "b"], null],
    [[], null],
    [Array.from({ length: PAGE_SIZE }, () => 7), null],
    [{ not: "a page" }, null],
  ])("the next page after a page of %#", (rows, want) => {
    expect(nextCursor(rows)).toBe(want);
  });
});
