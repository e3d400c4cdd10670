// The signed-in shell, Home and the Knowledge page in Debian's Chromium:
// the built pages with their lazily loaded modules, and a fake shell bridge
// whose back end lives in the test and delivers the indexing events.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { artifactDir, installShellBridge, scriptedBackEnd, withBrowser } from "./browser.mjs";

// accountAddress: the account service's address; the program's own
// "/__account" beside its pages is the account on this computer.
function fakeBackEnd(kept = [], accountAddress = "http://127.0.0.1:1") {
  let finishCreate = null;
  const commands = {
    account_service_address: () => accountAddress,
    keychain_heads_up_needed: () => ({ needed: false, prompts: 0 }),
    session_token_load: ({ account }) => (account ? null : "refresh-1"),
    index_bundle_synced_list: () => [],
    models_state: () => ({ models: [{ id: "embedder", status: "ready" }, { id: "reranker", status: "ready" }] }),
    // In the store's order: by path.
    folder_grant_list: () => [...kept].sort((a, b) => (a.display_path < b.display_path ? -1 : a.display_path > b.display_path ? 1 : 0)),
    note_list: () => [],
    autostart_state: () => ({ enabled: false, offered: false }),
    private_session_list: () => ({ sessions: [], total: 0 }),
    folder_pick: () => "/home/u/notes",
    folder_grant_dry_run: () => ({ file_count: 2, estimated_chunks: 8, estimated_seconds: 3, tier: "Optimal", skipped_by_reason: {}, skipped_files: [] }),
    folder_grant_create: ({ rootPath, displayPath }) =>
      new Promise((resolve) => {
        finishCreate = () => {
          const status = { source_id: "s1", display_path: displayPath, file_count: 2, chunk_count: 8, failed_file_count: 0, skipped_files: [], last_indexed_at: "2026-12-16T08:00:00Z", waiting: null, cloud_reading: false };
          kept.push(status);
          resolve({ ...status, root: rootPath });
        };
      }),
    local_retrieval_search: () => [
      { chunk_id: "c1", source_id: "s1", relative_path: "threads.md", text: "A thread is a unit of execution.", context_header: "Threads", origin: "local_folder", page: null, code: null, injection_flag: null, read_with_cloud: false },
    ],
  };
  return { ...scriptedBackEnd(commands), finish: () => finishCreate && finishCreate() };
}

test("a folder is kept from Knowledge with its progress, searched, and the palette goes Home", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const backEnd = fakeBackEnd();
    const page = await browser.newPage();
    await page.exposeFunction("__bvBackEnd", (command, args) => backEnd.invoke(command, args));
    await page.addInitScript(installShellBridge, { workspaceId: "ws-1" });
    if (process.env.BV_E2E_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
    await page.goto(`${origin}/knowledge`);
    await page.getByRole("heading", { name: "Knowledge", level: 1 }).waitFor();
    assert.equal(await page.getByRole("navigation", { name: "Areas" }).getByRole("link").count(), 6);

    await page.getByRole("button", { name: "Keep a folder" }).click();
    await page.getByText("2 files, about 8 passages").waitFor();
    // The card's padding alone stands above the preview's question.
    const above = await page.getByRole("region", { name: "Keep this folder?" }).evaluate((card) => {
      const s = getComputedStyle(card);
      return { room: Math.round(card.querySelector("h3").getBoundingClientRect().top - card.getBoundingClientRect().top), padding: Math.round(parseFloat(s.borderTopWidth) + parseFloat(s.paddingTop)) };
    });
    assert.equal(above.room, above.padding, "the room above the preview's heading");
    await page.getByRole("button", { name: "Keep this folder" }).click();
    await page.getByText("Looking through the folder...").waitFor();
    await page.evaluate(() => window.__bvEmit("folder-index-progress-event", { sourceId: "s1", filesDone: 1, filesTotal: 2, percent: 50, secondsLeft: 2 }));
    await page.getByText("1 of 2 files (50%)").waitFor();
    await page.screenshot({ path: join(artifactDir(), "knowledge-indexing.png") });
    backEnd.finish();
    await page.getByRole("article", { name: "/home/u/notes" }).waitFor();
    await page.getByText("\u2068~/notes\u2069 is kept: 2 files ready to search.").waitFor();
    assert.deepEqual(backEnd.calls.find((c) => c[0] === "folder_grant_create")[1], { rootPath: "/home/u/notes", displayPath: "/home/u/notes" });

    await page.keyboard.press("/");
    await page.keyboard.type("what is a thread");
    await page.keyboard.press("Enter");
    await page.getByText("A thread is a unit of execution.").waitFor();
    assert.deepEqual(backEnd.calls.find((c) => c[0] === "local_retrieval_search")[1], { query: "what is a thread", topK: 6 });

    await page.keyboard.press("Control+k");
    await page.keyboard.type("home");
    await page.keyboard.press("Enter");
    await page.waitForURL(`${origin}/home`);
    await page.getByRole("heading", { name: "Home", level: 1 }).waitFor();
    await page.getByText("1 folder, 8 passages").waitFor();
    await page.screenshot({ path: join(artifactDir(), "home.png") });
  });
});

// Online accounts hold the room of the cloud reading offer below the bar;
// the account on this computer has none, so the bar ends the card.
for (const account of ["online", "on this computer"]) {
  test(`the folder cards do not move when an indexing ends, and its count is told once, for an account ${account}`, async () => {
    await withBrowser(async ({ browser, origin }) => {
      const work = { source_id: "s0", display_path: "/home/u/work", file_count: 6004, chunk_count: 6004, failed_file_count: 0, skipped_files: [], last_indexed_at: "2026-12-16T08:00:00Z", waiting: null, cloud_reading: false };
      const archive = { ...work, source_id: "s9", display_path: "/home/u/archive" };
      const backEnd = fakeBackEnd([archive, work], account === "online" ? undefined : `${origin}/__account`);
      const page = await browser.newPage();
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.exposeFunction("__bvBackEnd", (command, args) => backEnd.invoke(command, args));
      await page.addInitScript(installShellBridge, { workspaceId: "ws-1" });
      await page.goto(`${origin}/knowledge`);
      await page.getByRole("article", { name: "/home/u/work" }).waitFor();
      await page.getByRole("button", { name: "Keep a folder" }).click();
      await page.getByRole("button", { name: "Keep this folder" }).click();
      await page.evaluate(() => window.__bvEmit("folder-index-progress-event", { sourceId: "s1", filesDone: 1, filesTotal: 2, percent: 50, secondsLeft: 2 }));
      const card = page.getByRole("article", { name: "/home/u/notes" });
      await card.getByText("Indexing: 1 of 2 files (50%)").waitFor();
      assert.equal(await page.getByText("1 of 2 files", { exact: false }).count(), 1, "the count is told once");
      const cards = () =>
        page.evaluate(() =>
          [...document.querySelectorAll("article.folder")].map((a) => {
            const r = a.getBoundingClientRect();
            return { name: a.getAttribute("aria-label"), left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
          }),
        );
      const during = await cards();
      assert.deepEqual(during.map((c) => c.name), ["/home/u/archive", "/home/u/notes", "/home/u/work"]);
      backEnd.finish();
      await card.getByText(/^2 files, 8 passages\. Last indexed .+\.$/).waitFor();
      // Once the list holds the folder, its card is the list's own.
      await card.getByRole("button", { name: "Stop keeping" }).and(page.locator(":enabled")).waitFor();
      assert.equal(await card.locator("progress").count(), 0);
      assert.deepEqual(await cards(), during, "the cards as the indexing ended");
      await page.screenshot({ path: join(artifactDir(), `knowledge-indexed-${account === "online" ? "online" : "local"}.png`) });
    });
  });
}
