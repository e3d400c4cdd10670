import { beforeEach, describe, expect, it, vi } from "vitest";
import { act } from "react";
import { deferred, installFakeBridge } from "../../testing/fakeBridge.js";
import { signedInPageTests } from "../../testing/signedInPage.js";
import { byText, click, mount, queryByText, settle } from "../../testing/render.jsx";
import { SignedInShell } from "../shell/SignedInShell.jsx";
import { LocalFolders } from "./LocalFolders.jsx";
import { resetModelsStoreForTests } from "../../lib/bindings/models.js";

const ESTIMATE = {
  file_count: 3,
  estimated_chunks: 40,
  estimated_text_bytes: 9000,
  estimated_seconds: 12,
  tier: "Optimal",
  skipped_count: 2,
  skipped_by_reason: { too_large: 1, binary: 1 },
  skipped_files: [
    { reason: "too_large", description: "Larger than the size limit", files: ["big.bin"], count: 1 },
    { reason: "binary", description: "Not a text file", files: ["a.exe"], count: 1 },
  ],
};

function folder(id, extra = {}) {
  return {
    source_id: id,
    display_path: `/home/u/${id}`,
    file_count: 3,
    chunk_count: 12,
    failed_file_count: 0,
    scan_duration_ms: null,
    cloud_read_grant_id: null,
    skipped_files: [],
    failed_files: [],
    last_indexed_at: "2026-12-16T08:00:00Z",
    waiting: null,
    cloud_reading: false,
    ...extra,
  };
}

// The back end's folders kept for later, as it holds them: none at first.
function laterBridge() {
  let held = [];
  const answer = () => ({ folders: held, unreadable: null });
  return {
    folder_later_list: () => answer(),
    folder_later_hold: ({ rootPath, displayPath }) => {
      held = [...held.filter((f) => f.root_path !== rootPath), { root_path: rootPath, display_path: displayPath }];
      return answer();
    },
    folder_later_cancel: ({ rootPath }) => {
      held = held.filter((f) => f.root_path !== rootPath);
      return answer();
    },
  };
}

function bridge(script = {}) {
  return installFakeBridge({ models_state: { models: [] }, update_ready: null, folder_grant_list: [], ...laterBridge(), ...script });
}

const view = () => mount(<SignedInShell><LocalFolders /></SignedInShell>);

signedInPageTests();
// The page's model state starts afresh for each test.
beforeEach(() => resetModelsStoreForTests());

describe("keeping a folder", () => {
  it("a cancelled pick stops there", async () => {
    const b = bridge({ folder_pick: null });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    expect(el.textContent).toContain("No folder was chosen.");
    expect(b.called("folder_grant_dry_run")).toHaveLength(0);
  });

  it.each([
    [12, "3 files, about 40 passages; indexing takes less than a minute."],
    [300, "3 files, about 40 passages; indexing takes about 5 minutes."],
    [7200, "3 files, about 40 passages; indexing takes about 2 hours."],
  ])("the preview of a folder indexed in %i s reads plainly", async (seconds, line) => {
    bridge({ folder_pick: "/home/u/notes", folder_grant_dry_run: { ...ESTIMATE, estimated_seconds: seconds } });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    const preview = el.querySelector('[aria-label="Keep this folder?"]');
    expect([...preview.querySelectorAll("p")].map((p) => p.textContent)).toContain(line);
  });

  it("a large folder's preview and progress keep the separators of the numbers", async () => {
    const n = (v) => v.toLocaleString();
    const large = {
      ...ESTIMATE,
      file_count: 20_000,
      estimated_chunks: 21_500,
      estimated_seconds: 135,
      skipped_files: [{ reason: "binary", description: "Not a text file", files: ["a.exe"], count: 1_250 }],
    };
    const create = deferred();
    const b = bridge({ folder_pick: "/home/u/notes", folder_grant_dry_run: large, folder_grant_create: () => create.promise });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    const preview = el.querySelector('[aria-label="Keep this folder?"]');
    const lines = [...preview.querySelectorAll("p")].map((p) => p.textContent);
    expect(lines).toContain(`${n(20_000)} files, about ${n(21_500)} passages; indexing takes about 2 minutes.`);
    expect(lines).toContain(`${n(1_250)} files are left out:`);
    expect(preview.querySelector('[aria-label="Files left out"] .row-value').textContent).toBe(`${n(1_250)} files`);
    await click(byText(el, "button", "Keep this folder"));
    await act(async () => b.emit("folder-index-progress-event", { sourceId: "s1", filesDone: 12_000, filesTotal: 20_000, percent: 60, secondsLeft: 50 }));
    expect(el.textContent).toContain(`${n(12_000)} of ${n(20_000)} files (60%)`);
    // The notice of the end writes the count as the card does.
    b.answer("folder_grant_list", [folder("s1", { display_path: "/home/u/notes", file_count: 20_000 })]);
    create.resolve(folder("s1", { display_path: "/home/u/notes", file_count: 20_000 }));
    await settle();
    expect(document.body.textContent).toContain(`\u2068~/notes\u2069 is kept: ${n(20_000)} files ready to search.`);
  });

  it("pick, preview, keep with progress, then the list shows the folder", async () => {
    const create = deferred();
    const b = bridge({ folder_pick: "/home/u/notes", folder_grant_dry_run: ESTIMATE, folder_grant_create: () => create.promise });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    expect(b.called("folder_grant_dry_run")).toEqual([{ rootPath: "/home/u/notes" }]);
    const preview = el.querySelector('[aria-label="Keep this folder?"]');
    // The home folder as "~", in the page's own type rather than monospace.
    expect(preview.querySelector(".folder-path").textContent).toBe("~/notes");
    expect(preview.querySelector(".path")).toBeNull();
    expect(preview.textContent).toContain("3 files, about 40 passages");
    expect(preview.textContent).toContain("This folder is a good size for this computer.");
    // Files left out, in plain words with the limit they hit.
    expect([...preview.querySelectorAll('[aria-label="Files left out"] li')].map((li) => [...li.children].map((c) => c.textContent))).toEqual([
      ["Larger than 50 MB, the most Brisvander reads from one file", "1 file"],
      ["Not text, such as programs and pictures", "1 file"],
    ]);
    await click(byText(el, "button", "Keep this folder"));
    expect(b.called("folder_grant_create")).toEqual([{ rootPath: "/home/u/notes", displayPath: "/home/u/notes" }]);
    expect(b.listeners("folder-index-progress-event")).toBe(1);
    expect(b.listeners("folder-index-paused-event")).toBe(1);
    // Before the list holds the folder, its card stands where the list will show it, saying how far it is.
    const card = () => el.querySelector('article[aria-label="/home/u/notes"]');
    expect(card().querySelector(".folder-status").textContent).toBe("Looking through the folder...");
    await act(async () => b.emit("folder-index-progress-event", { sourceId: "s1", filesDone: 1, filesTotal: 3, percent: 33, secondsLeft: 8 }));
    const progress = card().querySelector("progress");
    expect(progress.getAttribute("value")).toBe("1");
    expect(progress.getAttribute("max")).toBe("3");
    expect(progress.getAttribute("aria-label")).toBe("Indexing notes");
    expect(card().querySelector(".folder-status").textContent).toBe("Indexing: 1 of 3 files (33%), less than a minute left");
    // Told once, in the card: no panel beside it says it again.
    expect(el.textContent.split("1 of 3 files").length).toBe(2);
    // The folder is being kept: the empty state has gone.
    expect(el.textContent).not.toContain("No folder is kept yet.");
    // Its Stop keeping is drawn but not offered until the list holds the folder.
    expect(byText(card(), "button", "Stop keeping").disabled).toBe(true);
    // The indexer's reason is a code, said in words; one the page doesn't know is a plain pause.
    await act(async () => b.emit("folder-index-paused-event", { paused: true, reason: "live_session" }));
    expect(card().textContent).toContain("Indexing waits while a live session runs.");
    expect(el.textContent).not.toContain("live_session");
    await act(async () => b.emit("folder-index-paused-event", { paused: true, reason: "thermal_throttle" }));
    expect(card().textContent).toContain("Indexing is paused.");
    expect(el.textContent).not.toContain("thermal_throttle");
    b.answer("folder_grant_list", [folder("s1", { display_path: "/home/u/notes" })]);
    create.resolve(folder("s1", { display_path: "/home/u/notes", scan_duration_ms: 900 }));
    await settle();
    expect(b.listeners("folder-index-progress-event")).toBe(0);
    expect(b.listeners("folder-index-paused-event")).toBe(0);
    expect(el.querySelector("progress")).toBeNull();
    expect(document.body.textContent).toContain("\u2068~/notes\u2069 is kept: 3 files ready to search.");
    expect(el.querySelector('article[aria-label="/home/u/notes"]').textContent).toContain("3 files, 12 passages");
  });

  it("the folder being kept is told once, in its own card, from before the list holds it until the list is read again after the indexing ended", async () => {
    const create = deferred();
    const b = bridge({
      folder_pick: "/home/u/notes",
      folder_grant_dry_run: ESTIMATE,
      folder_grant_create: () => create.promise,
      folder_grant_list: [folder("a", { display_path: "/home/u/archive" }), folder("w", { display_path: "/home/u/work" })],
    });
    const { el, client } = await view();
    await click(byText(el, "button", "Keep a folder"));
    await click(byText(el, "button", "Keep this folder"));
    const order = () => [...el.querySelectorAll("article.folder")].map((a) => a.getAttribute("aria-label"));
    const status = () => el.querySelector('article[aria-label="/home/u/notes"] .folder-status').textContent;
    // In the list's order from the first: the list sorts by path.
    expect(order()).toEqual(["/home/u/archive", "/home/u/notes", "/home/u/work"]);
    // The first files are written: the store already counts them, but the card says how far the indexing is, once.
    b.answer("folder_grant_list", [folder("a", { display_path: "/home/u/archive" }), folder("s1", { display_path: "/home/u/notes", file_count: 1, chunk_count: 4 }), folder("w", { display_path: "/home/u/work" })]);
    await act(async () => client.invalidateQueries({ queryKey: ["folders"] }));
    await settle();
    expect(order()).toEqual(["/home/u/archive", "/home/u/notes", "/home/u/work"]);
    expect(status()).toBe("Looking through the folder...");
    await act(async () => b.emit("folder-index-progress-event", { sourceId: "s1", filesDone: 1125, filesTotal: 1125, percent: 100, secondsLeft: 0 }));
    expect(status()).toBe("Indexing: 1,125 of 1,125 files (100%)");
    expect(el.textContent.split("1,125 of 1,125").length).toBe(2);
    // The indexing ends while the list's next read is still on its way: the card says what was kept.
    const reread = deferred();
    b.answer("folder_grant_list", () => reread.promise);
    create.resolve(folder("s1", { display_path: "/home/u/notes", file_count: 1125, chunk_count: 4000, last_indexed_at: null }));
    await settle();
    expect(el.querySelector("progress")).toBeNull();
    expect(status()).toBe("1,125 files, 4,000 passages. Last indexed just now.");
    await act(async () => reread.resolve([folder("a", { display_path: "/home/u/archive" }), folder("s1", { display_path: "/home/u/notes", file_count: 1125, chunk_count: 4000, last_indexed_at: new Date().toISOString() }), folder("w", { display_path: "/home/u/work" })]));
    await settle();
    expect(status()).toBe("1,125 files, 4,000 passages. Last indexed just now.");
    expect(byText(el.querySelector('article[aria-label="/home/u/notes"]'), "button", "Stop keeping").disabled).toBe(false);
  });

  it("without the search model the preview says keeping downloads it first, and after a failed download waits", async () => {
    const b = bridge({
      folder_pick: "/home/u/notes",
      folder_grant_dry_run: ESTIMATE,
      models_state: { models: [{ id: "embedder", status: "waiting", sizeBytes: 10, doneBytes: 0 }, { id: "reranker", status: "ready" }] },
    });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    await settle();
    const preview = () => el.querySelector('[aria-label="Keep this folder?"]');
    expect(preview().textContent).toContain("The search model isn't on this computer yet: keeping this folder downloads it first, which needs the internet.");
    expect(byText(preview(), "button", "Keep this folder").disabled).toBe(false);
    // A failed download is not tried again at once: keeping waits for it.
    await click(byText(el, "button", "Cancel"));
    await act(async () => b.emit("models:progress", { id: "embedder", status: "failed", sizeBytes: 10, doneBytes: 0, failure: "server" }));
    await click(byText(el, "button", "Keep a folder"));
    expect(preview().textContent).toContain("The search model isn't on this computer yet: its download failed. Keep this folder once it is downloaded.");
    expect(byText(preview(), "button", "Keep this folder").disabled).toBe(true);
  });

  it.each([
    ["offline", true, { id: "embedder", status: "waiting", sizeBytes: 10, doneBytes: 0 }],
    ["after a download that failed for want of a connection", false, { id: "embedder", status: "failed", sizeBytes: 10, doneBytes: 0, failure: "offline" }],
  ])("%s, a folder is kept for later: its card waits for the search model, and it is indexed once the model is here", async (_, offline, embedder) => {
    const create = deferred();
    const b = bridge({
      folder_pick: "/home/u/notes",
      folder_grant_dry_run: ESTIMATE,
      folder_grant_create: () => create.promise,
      models_state: { models: [embedder, { id: "reranker", status: "ready" }] },
    });
    const online = offline ? vi.spyOn(navigator, "onLine", "get").mockReturnValue(false) : null;
    try {
      const { el } = await view();
      await click(byText(el, "button", "Keep a folder"));
      await settle();
      const preview = el.querySelector('[aria-label="Keep this folder?"]');
      // The preview says before it is kept that the folder waits across a quit.
      expect(preview.textContent).toContain(
        "The search model isn't on this computer yet: it is waiting for the internet. Keep this folder now, and Brisvander indexes it once the model is here. It stays kept for later if you quit Brisvander or sign out before then.",
      );
      await click(byText(preview, "button", "Keep this folder"));
      // The back end holds the folder for later; nothing is kept yet: the folder waits in its card.
      expect(b.called("folder_later_hold")).toEqual([{ rootPath: "/home/u/notes", displayPath: "/home/u/notes" }]);
      expect(b.called("folder_grant_create")).toEqual([]);
      const card = () => el.querySelector('article[aria-label="/home/u/notes"]');
      const status = () => card().querySelector(".folder-status").textContent;
      expect(status()).toBe(
        "Waiting for the search model, which downloads once this computer is online. Brisvander indexes this folder once it is here. It stays kept for later if you quit Brisvander or sign out before then.",
      );
      expect(card().querySelector("progress")).toBeNull();
      // Elsewhere the wait is said once, beside the model's in its banner, not in a second band under it.
      const bands = () => [...document.querySelectorAll(".status-banner")].filter((n) => n.textContent.includes("is kept once the search model is here"));
      expect(bands().map((n) => n.getAttribute("data-banner"))).toEqual(["models"]);
      // Online again, the card says the model is on its way, not that it waits for the internet.
      if (online) online.mockReturnValue(true);
      await act(async () => b.emit("models:progress", { id: "embedder", status: "downloading", sizeBytes: 10, doneBytes: 4 }));
      expect(status()).toMatch(/^Waiting for the search model, which is downloading\. /);
      expect(b.called("folder_grant_create")).toEqual([]);
      // The model comes: the folder is kept.
      await act(async () => b.emit("models:progress", { id: "embedder", status: "ready", sizeBytes: 10, doneBytes: 10 }));
      await settle();
      expect(b.called("folder_grant_create")).toEqual([{ rootPath: "/home/u/notes", displayPath: "/home/u/notes" }]);
      expect(card().querySelector(".folder-status").textContent).toBe("Looking through the folder...");
      b.answer("folder_grant_list", [folder("s1", { display_path: "/home/u/notes" })]);
      create.resolve(folder("s1", { display_path: "/home/u/notes" }));
      await settle();
      expect(document.body.textContent).toContain("\u2068~/notes\u2069 is kept: 3 files ready to search.");
    } finally {
      if (online) online.mockRestore();
    }
  });

  it("a folder waiting for the search model whose download then fails for another cause says so, and is kept once the model is here", async () => {
    const create = deferred();
    const b = bridge({
      folder_pick: "/home/u/notes",
      folder_grant_dry_run: ESTIMATE,
      folder_grant_create: () => create.promise,
      models_state: { models: [{ id: "embedder", status: "failed", sizeBytes: 10, doneBytes: 0, failure: "offline" }, { id: "reranker", status: "ready" }] },
    });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    await settle();
    await click(byText(el, "button", "Keep this folder"));
    const status = () => el.querySelector('article[aria-label="/home/u/notes"] .folder-status').textContent;
    expect(status()).toMatch(/^Waiting for the search model, which downloads once this computer is online\. /);
    await act(async () => b.emit("models:progress", { id: "embedder", status: "failed", sizeBytes: 10, doneBytes: 0, failure: "checksum" }));
    expect(status()).toBe(
      "Waiting for the search model, whose download failed. Brisvander indexes this folder once it is here. It stays kept for later if you quit Brisvander or sign out before then.",
    );
    expect(status()).not.toMatch(/online/);
    await act(async () => b.emit("models:progress", { id: "embedder", status: "ready", sizeBytes: 10, doneBytes: 10 }));
    await settle();
    expect(b.called("folder_grant_create")).toEqual([{ rootPath: "/home/u/notes", displayPath: "/home/u/notes" }]);
  });

  it("a folder waiting for the search model is called off by its Stop keeping, and nothing is kept", async () => {
    const b = bridge({
      folder_pick: "/home/u/notes",
      folder_grant_dry_run: ESTIMATE,
      models_state: { models: [{ id: "embedder", status: "failed", sizeBytes: 10, doneBytes: 0, failure: "offline" }, { id: "reranker", status: "ready" }] },
    });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    await settle();
    await click(byText(el, "button", "Keep this folder"));
    const card = el.querySelector('article[aria-label="/home/u/notes"]');
    await click(byText(card, "button", "Stop keeping"));
    // The back end lets go of it too, so the next start does not keep it.
    expect(b.called("folder_later_cancel")).toEqual([{ rootPath: "/home/u/notes" }]);
    expect(el.querySelector("article.folder")).toBeNull();
    expect(el.textContent).toContain("No folder is kept yet.");
    await act(async () => b.emit("models:progress", { id: "embedder", status: "ready", sizeBytes: 10, doneBytes: 10 }));
    await settle();
    expect(b.called("folder_grant_create")).toEqual([]);
    // Another folder can be kept now.
    expect(byText(el, "button", "Keep a folder").disabled).toBe(false);
  });

  it("a Stop keeping under way when the search model arrives keeps nothing, and a failed one leaves the folder waiting", async () => {
    const b = bridge({
      folder_pick: "/home/u/notes",
      folder_grant_dry_run: ESTIMATE,
      folder_grant_create: ({ displayPath }) => folder("s1", { display_path: displayPath }),
      models_state: { models: [{ id: "embedder", status: "failed", sizeBytes: 10, doneBytes: 0, failure: "offline" }, { id: "reranker", status: "ready" }] },
    });
    let letGo;
    b.answer("folder_later_cancel", () => new Promise((resolve, reject) => (letGo = { resolve, reject })));
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    await settle();
    await click(byText(el, "button", "Keep this folder"));
    await settle();
    const card = () => el.querySelector('article[aria-label="/home/u/notes"]');
    await click(byText(card(), "button", "Stop keeping"));
    await act(async () => b.emit("models:progress", { id: "embedder", status: "ready", sizeBytes: 10, doneBytes: 10 }));
    await settle();
    expect(b.called("folder_grant_create")).toEqual([]);
    await act(async () => letGo.resolve({ folders: [], unreadable: null }));
    await settle();
    expect(b.called("folder_grant_create")).toEqual([]);
    expect(card()).toBeNull();

    // Refused, the Stop keeping leaves the folder waiting, and the model there keeps it.
    await click(byText(el, "button", "Keep a folder"));
    await settle();
    await act(async () => b.emit("models:progress", { id: "embedder", status: "failed", sizeBytes: 10, doneBytes: 0, failure: "offline" }));
    await click(byText(el, "button", "Keep this folder"));
    await settle();
    await click(byText(card(), "button", "Stop keeping"));
    await act(async () => b.emit("models:progress", { id: "embedder", status: "ready", sizeBytes: 10, doneBytes: 10 }));
    await act(async () => letGo.reject("The disk is full"));
    await settle();
    expect(b.called("folder_grant_create")).toEqual([{ rootPath: "/home/u/notes", displayPath: "/home/u/notes" }]);
  });

  it("after a start, a folder the back end holds for later waits in its card, and is kept once the model is here", async () => {
    const b = bridge({
      folder_grant_create: ({ displayPath }) => folder("s1", { display_path: displayPath }),
      models_state: { models: [{ id: "embedder", status: "failed", sizeBytes: 10, doneBytes: 0, failure: "offline" }, { id: "reranker", status: "ready" }] },
    });
    b.answer("folder_later_list", { folders: [{ root_path: "/home/u/notes", display_path: "~/notes" }], unreadable: null });
    const { el } = await view();
    await settle();
    const card = () => el.querySelector('article[aria-label="~/notes"]');
    expect(card().querySelector(".folder-status").textContent).toBe(
      "Waiting for the search model, which downloads once this computer is online. Brisvander indexes this folder once it is here. It stays kept for later if you quit Brisvander or sign out before then.",
    );
    expect(el.textContent).not.toContain("No folder is kept yet.");
    expect(b.called("folder_grant_create")).toEqual([]);
    await act(async () => b.emit("models:progress", { id: "embedder", status: "ready", sizeBytes: 10, doneBytes: 10 }));
    await settle();
    expect(b.called("folder_grant_create")).toEqual([{ rootPath: "/home/u/notes", displayPath: "~/notes" }]);
  });

  it("a folder held for later whose keeping fails says why once and is no longer held, so the next start does not fail again", async () => {
    const b = bridge({
      folder_grant_create: () => {
        throw "that is not a folder";
      },
      models_state: { models: [{ id: "embedder", status: "ready" }, { id: "reranker", status: "ready" }] },
    });
    b.answer("folder_later_list", { folders: [{ root_path: "/home/u/gone", display_path: "/home/u/gone" }], unreadable: null });
    const { el } = await view();
    await settle();
    expect(b.called("folder_grant_create")).toEqual([{ rootPath: "/home/u/gone", displayPath: "/home/u/gone" }]);
    expect(el.querySelector('[role="alert"]').textContent).toBe("Couldn't keep ~/gone: that is not a folder OK");
    expect(b.called("folder_later_cancel")).toEqual([{ rootPath: "/home/u/gone" }]);
  });

  it("after a start, a folder the back end holds for later is called off by its Stop keeping", async () => {
    const b = bridge({
      models_state: { models: [{ id: "embedder", status: "failed", sizeBytes: 10, doneBytes: 0, failure: "offline" }, { id: "reranker", status: "ready" }] },
    });
    b.answer("folder_later_hold", null);
    b.answer("folder_later_list", { folders: [{ root_path: "/home/u/notes", display_path: "~/notes" }], unreadable: null });
    b.answer("folder_later_cancel", () => {
      b.answer("folder_later_list", { folders: [], unreadable: null });
      return { folders: [], unreadable: null };
    });
    const { el } = await view();
    await settle();
    await click(byText(el.querySelector('article[aria-label="~/notes"]'), "button", "Stop keeping"));
    await settle();
    expect(b.called("folder_later_cancel")).toEqual([{ rootPath: "/home/u/notes" }]);
    expect(el.querySelector("article.folder")).toBeNull();
    await act(async () => b.emit("models:progress", { id: "embedder", status: "ready", sizeBytes: 10, doneBytes: 10 }));
    await settle();
    expect(b.called("folder_grant_create")).toEqual([]);
  });

  it("a list of folders kept for later that the back end could not read is said, and nothing waits", async () => {
    const b = bridge();
    b.answer("folder_later_list", { folders: [], unreadable: "its file is damaged" });
    const { el } = await view();
    await settle();
    expect(el.textContent).toContain("Couldn't read the folders kept for later: its file is damaged. Keep again any folder you kept for later.");
    expect(el.querySelector("article.folder")).toBeNull();
  });

  it("a folder the back end could not hold for later says why, and nothing waits", async () => {
    const b = bridge({
      folder_pick: "/home/u/notes",
      folder_grant_dry_run: ESTIMATE,
      folder_later_hold: () => {
        throw "No space left on device";
      },
      models_state: { models: [{ id: "embedder", status: "failed", sizeBytes: 10, doneBytes: 0, failure: "offline" }, { id: "reranker", status: "ready" }] },
    });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    await settle();
    await click(byText(el, "button", "Keep this folder"));
    await settle();
    expect(el.querySelector('[role="alert"]').textContent).toBe("Couldn't keep ~/notes: No space left on device OK");
    expect(el.querySelector("article.folder")).toBeNull();
    expect(byText(el, "button", "Keep a folder").disabled).toBe(false);
    expect(b.called("folder_grant_create")).toEqual([]);
  });

  it("a failed create shows its error text and removes its listeners", async () => {
    const b = bridge({
      folder_pick: "/home/u/notes",
      folder_grant_dry_run: ESTIMATE,
      folder_grant_create: () => {
        throw "the folder was revoked while it was being indexed";
      },
    });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    await click(byText(el, "button", "Keep this folder"));
    expect(el.querySelector('[role="alert"]').textContent).toBe("Couldn't keep ~/notes: the folder was revoked while it was being indexed OK");
    // The one look of an error, never the indexing panel's.
    expect(el.querySelector('[role="alert"]').className).toBe("error-message keeping-failed");
    expect(b.listeners("folder-index-progress-event")).toBe(0);
    await click(byText(el, "button", "OK"));
    expect(el.querySelector(".keeping-failed, article.folder")).toBeNull();
  });

  it("a refused folder can't be kept, and a failed dry run says why", async () => {
    const b = bridge({ folder_pick: "/huge", folder_grant_dry_run: { ...ESTIMATE, tier: "Refused" } });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    expect(el.textContent).toContain("This folder is too large to keep on this computer.");
    expect(queryByText(el, "button", "Keep this folder")).toBeNull();
    await click(byText(el, "button", "Cancel"));
    b.answer("folder_grant_dry_run", () => {
      throw "choose the folder with the folder picker first";
    });
    await click(byText(el, "button", "Keep a folder"));
    expect(el.querySelector('[role="alert"]').textContent).toBe("Couldn't look through \u2068/huge\u2069: \u2068choose the folder with the folder picker first\u2069");
  });

  it("a path of odd bytes is sent back as it came and shown isolated, its hidden characters visible", async () => {
    const odd = "/home/u/caf\uFFFD/\u202Enotes\u0000";
    const b = bridge({
      folder_pick: odd,
      folder_grant_dry_run: ESTIMATE,
      folder_grant_create: () => {
        throw "could not resolve folder path: No such file or directory";
      },
    });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    const shown = el.querySelector(".folder-path bdi");
    expect(shown.textContent).toBe("~/caf\uFFFD/[U+202E]notes[U+0000]");
    await click(byText(el, "button", "Keep this folder"));
    expect(b.called("folder_grant_create")[0].rootPath).toBe(odd);
    expect(el.textContent).toContain("could not resolve folder path");
  });

  it("an error that repeats the path shows its hidden characters, isolated, in the preview, the panel and the toast", async () => {
    const odd = "/home/u/\u202Enotes";
    const reason = `could not read ${odd}/a.md: Permission denied`;
    const shown = "could not read /home/u/[U+202E]notes/a.md: Permission denied";
    const b = bridge({
      folder_pick: odd,
      folder_grant_dry_run: () => {
        throw reason;
      },
    });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    expect(el.querySelector('[role="alert"]').textContent).toBe(`Couldn't look through \u2068~/[U+202E]notes\u2069: \u2068${shown}\u2069`);
    b.answer("folder_grant_dry_run", ESTIMATE);
    b.answer("folder_grant_create", () => {
      throw reason;
    });
    await click(byText(el, "button", "Keep a folder"));
    await click(byText(el, "button", "Keep this folder"));
    const panel = el.querySelector(".keeping-failed");
    expect([...panel.querySelectorAll("bdi")].map((n) => n.textContent)).toEqual(["~/[U+202E]notes", shown]);
    expect(document.querySelector('.toasts [role="alert"]').textContent).toContain(`Couldn't keep \u2068~/[U+202E]notes\u2069: \u2068${shown}\u2069`);
  });
});

describe("the kept folders", () => {
  it("stops keeping a folder only after the confirmation", async () => {
    const b = bridge({ folder_grant_list: [folder("s1"), folder("s2")], folder_grant_revoke: null });
    const { el } = await view();
    const row = el.querySelector('article[aria-label="/home/u/s1"]');
    await click(byText(row, "button", "Stop keeping"));
    const dialog = document.querySelector('[role="alertdialog"]');
    expect(dialog.querySelector("h2").textContent).toBe("Stop keeping ~/s1?");
    expect(dialog.querySelector("h2 bdi").textContent).toBe("~/s1");
    expect(byText(dialog, "button", "Stop keeping").className).toBe("danger");
    await click(byText(dialog, "button", "Cancel"));
    expect(b.called("folder_grant_revoke")).toHaveLength(0);
    await click(byText(row, "button", "Stop keeping"));
    b.answer("folder_grant_list", [folder("s2")]);
    await click(byText(document.querySelector('[role="alertdialog"]'), "button", "Stop keeping"));
    expect(b.called("folder_grant_revoke")).toEqual([{ sourceId: "s1" }]);
    expect(el.querySelector('article[aria-label="/home/u/s1"]')).toBeNull();
    expect(document.body.textContent).toContain("Brisvander no longer keeps \u2068~/s1\u2069.");
  });

  it("a failed revoke keeps the dialog open with the reason", async () => {
    bridge({
      folder_grant_list: [folder("s1")],
      folder_grant_revoke: () => {
        throw "Only a folder kept on this computer can be revoked.";
      },
    });
    const { el } = await view();
    await click(byText(el, "button", "Stop keeping"));
    await click(byText(document.querySelector('[role="alertdialog"]'), "button", "Stop keeping"));
    expect(document.querySelector('[role="alertdialog"]').textContent).toContain(
      "Couldn't stop keeping the folder: Only a folder kept on this computer can be revoked.",
    );
  });

  it.each([
    ["held for the session", { files: 3, whole_folder: false, held_for: "live_session" }, "3 changed files are taken in when this session ends."],
    ["one held for the session", { files: 1, whole_folder: false, held_for: "live_session" }, "1 changed file is taken in when this session ends."],
    ["the whole folder, held", { files: 0, whole_folder: true, held_for: "live_session" }, "Changes to this folder are taken in when this session ends."],
    ["held for a low battery", { files: 2, whole_folder: false, held_for: "low_battery" }, "2 changed files are taken in once the battery is no longer low."],
    ["not looked at since the start, held", { files: 0, whole_folder: false, held_for: "live_session", since_last_run: true }, "Changes since Brisvander last ran are taken in when this session ends."],
    ["not looked at since the start", { files: 0, whole_folder: false, held_for: null, since_last_run: true }, "Brisvander is looking for changes since it last ran."],
  ])("changes that wait are said as changes, never as text recognition: %s", async (_, waiting, said) => {
    bridge({ folder_grant_list: [folder("s1", { waiting })] });
    const { el } = await view();
    const row = el.querySelector("article");
    expect(row.querySelector(".folder-held").textContent).toBe(said);
    expect(row.textContent).not.toContain("text recognition");
    // When it was last brought up to date stays said beside it.
    expect(row.querySelector(".folder-status").textContent).toMatch(/Last indexed /);
  });

  it("shows last indexing, waiting text recognition, unreachable folders and cloud reading", async () => {
    const b = bridge({
      folder_grant_list: [folder("s1", { reading: { files: 4, held_for: "live_session" }, unreachable: true, cloud_reading: true })],
      folder_set_cloud_reading: () => {
        throw "Only a folder kept on this computer can allow cloud AI.";
      },
    });
    const { el } = await view();
    const row = el.querySelector("article");
    expect(row.textContent).toContain("4 files wait for text recognition (waiting until the live session ends).");
    await click(row.querySelector('input[type="checkbox"]'));
    expect(b.called("folder_set_cloud_reading")).toEqual([{ sourceId: "s1", on: false }]);
    expect(row.textContent).toContain("Couldn't change cloud reading: Only a folder kept on this computer can allow cloud AI.");
  });

  it.each([
    ["the account on this computer", `${location.origin}/__account`, false],
    ["an online account", "https://account.example.test", true],
  ])("with %s offers cloud reading of scanned pages: %s", async (_, address, offered) => {
    bridge({ account_service_address: address, folder_grant_list: [folder("s1")] });
    const { el } = await view();
    await settle();
    expect(el.querySelector("article").textContent.includes("Read scanned pages with cloud AI")).toBe(offered);
  });

  it("the card of a folder still being kept offers no cloud reading, and the kept folder's card does", async () => {
    const create = deferred();
    const b = bridge({
      account_service_address: "https://account.example.test",
      folder_pick: "/home/u/notes",
      folder_grant_dry_run: ESTIMATE,
      folder_grant_create: () => create.promise,
    });
    const { el } = await view();
    await click(byText(el, "button", "Keep a folder"));
    await click(byText(el, "button", "Keep this folder"));
    const card = () => el.querySelector('article[aria-label="/home/u/notes"]');
    const offers = () => [...card().querySelectorAll("label")].filter((l) => l.textContent.includes("Read scanned pages with cloud AI"));
    expect(offers()).toHaveLength(0);
    await act(async () => b.emit("folder-index-progress-event", { sourceId: "s1", filesDone: 1, filesTotal: 3, percent: 33, secondsLeft: 8 }));
    expect(offers()).toHaveLength(0);
    expect(card().querySelectorAll("input:not([disabled])")).toHaveLength(0);
    b.answer("folder_grant_list", [folder("notes")]);
    create.resolve(folder("notes"));
    await settle();
    await settle();
    expect(offers()).toHaveLength(1);
    await click(offers()[0].querySelector("input"));
    expect(b.called("folder_set_cloud_reading")).toEqual([{ sourceId: "notes", on: true }]);
  });

  it("a list of 10,000 folders shows 50 at a time", async () => {
    bridge({ folder_grant_list: Array.from({ length: 10000 }, (_, i) => folder(`f${i}`)) });
    const { el } = await view();
    expect(el.querySelectorAll("article")).toHaveLength(50);
    await click(byText(el, "button", "Show more folders (9950 more)"));
    expect(el.querySelectorAll("article")).toHaveLength(100);
  });

  it("a folder being kept past the first 50 in the list's order is shown with its progress, and stays shown once kept", async () => {
    const create = deferred();
    const kept = Array.from({ length: 60 }, (_, i) => folder(`f${String(i).padStart(2, "0")}`));
    const b = bridge({ folder_pick: "/home/u/zz", folder_grant_dry_run: ESTIMATE, folder_grant_create: () => create.promise, folder_grant_list: kept });
    const { el, client } = await view();
    await click(byText(el, "button", "Keep a folder"));
    await click(byText(el, "button", "Keep this folder"));
    await act(async () => b.emit("folder-index-progress-event", { sourceId: "zz", filesDone: 1, filesTotal: 4, percent: 25, secondsLeft: 2 }));
    const card = () => el.querySelector('article[aria-label="/home/u/zz"]');
    expect(card()).not.toBeNull();
    expect(card().querySelector(".folder-status").textContent).toBe("Indexing: 1 of 4 files (25%), less than a minute left");
    await act(async () => b.emit("folder-index-paused-event", { paused: true, reason: "live_session" }));
    expect(card().textContent).toContain("Indexing waits while a live session runs.");
    b.answer("folder_grant_list", [...kept, folder("zz")]);
    create.resolve(folder("zz"));
    await settle();
    await act(async () => client.invalidateQueries({ queryKey: ["folders"] }));
    await settle();
    expect(card().querySelector(".folder-status").textContent).toMatch(/^3 files, 12 passages\. Last indexed .+\.$/);
  });

  it.each([
    [() => {
      throw "local index lock poisoned";
    }, "Couldn't list the kept folders: local index lock poisoned"],
    [{ not: "a list" }, "No folder is kept yet."],
    [[null, 7, "x", folder("ok")], "3 files, 12 passages"],
  ])("a list answer of %s reads plainly", async (answer, text) => {
    bridge({ folder_grant_list: answer });
    const { el } = await view();
    expect(el.textContent).toContain(text);
  });
});

describe("file issues", () => {
  const page = (from, n) => Array.from({ length: n }, (_, i) => `doc-${String(from + i).padStart(3, "0")}.pdf`);

  it("files that ran out of time or of memory are listed in their own words, apart from the ones too large", async () => {
    bridge({
      folder_grant_list: [
        folder("s1", {
          skipped_files: [
            { reason: "timed_out", description: "did not finish in time", files: ["slow.html"], count: 1 },
            { reason: "too_large", description: "too large to extract", files: ["big.pdf"], count: 2 },
            { reason: "too_large_to_read", description: "too large to read safely", files: ["tiny.pdf"], count: 1 },
          ],
        }),
      ],
    });
    const { el } = await view();
    expect([...el.querySelectorAll('[aria-label="File issues"] li')].map((li) => [...li.children].slice(0, 2).map((c) => c.textContent))).toEqual([
      ["Didn't finish: reading took longer than 10 seconds, the most Brisvander gives one file", "1 file"],
      ["Larger than 50 MB, the most Brisvander reads from one file", "2 files"],
      ["Too large to read safely: reading them took more memory than Brisvander gives one file", "1 file"],
    ]);
  });

  it("pages by 50 after the last path, and ends at a short page", async () => {
    const b = bridge({
      folder_grant_list: [folder("s1", { failed_file_count: 75 })],
      folder_file_issues: ({ after }) => (after === null ? page(0, 50) : page(50, 25)),
    });
    const { el } = await view();
    await click(byText(el, "button", "Show files"));
    expect(el.querySelectorAll('[aria-label="Couldn\'t be read"] li')).toHaveLength(50);
    await click(byText(el, "button", "Show more"));
    expect(b.called("folder_file_issues")).toEqual([
      { sourceId: "s1", group: "failed", after: null, limit: 50 },
      { sourceId: "s1", group: "failed", after: "doc-049.pdf", limit: 50 },
    ]);
    expect(el.querySelectorAll('[aria-label="Couldn\'t be read"] li')).toHaveLength(75);
    expect(queryByText(el, "button", "Show more")).toBeNull();
  });

  it("a page that ends early stops, and a failed page can be tried again", async () => {
    let fail = true;
    bridge({
      folder_grant_list: [folder("s1", { skipped_files: [{ reason: "too_large", description: "Too large", files: [], count: 120 }] })],
      folder_file_issues: () => {
        if (fail) throw "a page holds 1 to 50 rows";
        return page(0, 3);
      },
    });
    const { el } = await view();
    await click(byText(el, "button", "Show files"));
    expect(el.textContent).toContain("Couldn't load the list: a page holds 1 to 50 rows");
    fail = false;
    await click(byText(el, "button", "Try again"));
    expect(el.querySelectorAll('[aria-label="Larger than 50 MB, the most Brisvander reads from one file"] li')).toHaveLength(3);
    expect(queryByText(el, "button", "Show more")).toBeNull();
  });
});
