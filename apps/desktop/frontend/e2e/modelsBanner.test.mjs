// The models banner holds its height while the downloads it is about fail
// and try again, each model on a clock of its own: the page under it stays
// where the pointer is.
import { test } from "node:test";
import assert from "node:assert/strict";
import { withBrowser } from "./browser.mjs";
import { startFakeAccountServer } from "./fakeAccountServer.mjs";
import { FIXED_TIME, openLookPage } from "./lookPages.mjs";

const failed = (id, retryAtMs) => ({ id, status: "failed", sizeBytes: 23200000, doneBytes: 0, totalBytes: null, failure: "offline", retryAtMs });

test("the models banner keeps its height as one model's next try becomes two and a try runs", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const fake = await startFakeAccountServer({ webOrigin: origin });
    fake.webOrigin = origin;
    try {
      const at = FIXED_TIME.getTime() + 60_000;
      const { page } = await openLookPage(
        browser,
        fake,
        { path: "/home", heading: "Home", commands: () => ({ models_state: () => ({ models: [failed("embedder", at), { id: "reranker", status: "ready", sizeBytes: 23200000 }] }) }) },
        { theme: "light", viewport: { width: 1280, height: 700 } },
      );
      try {
        const banner = page.locator('[data-banner="models"]');
        await banner.waitFor();
        const heading = page.getByRole("heading", { name: "Home", exact: true });
        const place = async () => ({ banner: (await banner.boundingBox()).height, heading: (await heading.boundingBox()).y });
        const emit = (entry) => page.evaluate((e) => window.__bvEmit("models:progress", e), entry);
        const first = await place();
        const seen = [];
        // Each step waits until the banner shows it: the second model's try,
        // the first one's retry under way, the next try after it.
        const says = (text) => () => page.waitForFunction((t) => document.querySelector('[data-banner="models"]').textContent.includes(t), text);
        const steps = [
          [failed("reranker", at + 30_000), says("The search model and the ranking model try again by themselves")],
          [{ ...failed("embedder", at), status: "downloading", retryAtMs: undefined }, says("The ranking model tries again by itself")],
          [failed("embedder", at + 90_000), says("The ranking model tries again by itself at 9:31 AM, the search model at 9:32 AM.")],
        ];
        for (const [entry, shown] of steps) {
          await emit(entry);
          await shown().catch(async (e) => {
            throw new Error(`${e.message}: the banner says ${await banner.textContent()}`);
          });
          seen.push(await place());
        }
        for (const p of seen) assert.deepEqual(p, first, `the banner went from ${first.banner}px to ${p.banner}px and Home's heading from ${first.heading} to ${p.heading}`);
      } finally {
        await page.close();
      }
    } finally {
      await fake.close();
    }
  });
});

test("the models banner keeps its height from a start's waiting download to its failure", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const fake = await startFakeAccountServer({ webOrigin: origin });
    fake.webOrigin = origin;
    try {
      const waiting = (id) => ({ id, status: "waiting", sizeBytes: 23200000, doneBytes: 0, totalBytes: null });
      const { page } = await openLookPage(
        browser,
        fake,
        { path: "/home", heading: "Home", commands: () => ({ models_state: () => ({ models: [waiting("embedder"), waiting("reranker")] }) }) },
        { theme: "light", viewport: { width: 1280, height: 700 } },
      );
      try {
        const banner = page.locator('[data-banner="models"]');
        await banner.waitFor();
        const heading = page.getByRole("heading", { name: "Home", exact: true });
        const place = async () => ({ banner: (await banner.boundingBox()).height, heading: (await heading.boundingBox()).y });
        const first = await place();
        // Offline, the download fails some seconds after the start.
        const at = FIXED_TIME.getTime() + 60_000;
        await page.evaluate((e) => window.__bvEmit("models:progress", e), failed("embedder", at));
        await page.evaluate((e) => window.__bvEmit("models:progress", e), failed("reranker", at));
        await page.waitForFunction(() => document.querySelector('[data-banner="models"]').hasAttribute("data-failed"));
        const after = await place();
        assert.deepEqual(after, first, `the banner went from ${first.banner}px to ${after.banner}px and Home's heading from ${first.heading} to ${after.heading}`);
      } finally {
        await page.close();
      }
    } finally {
      await fake.close();
    }
  });
});
