// A link to a part of a page (See its download, the sound check) brings that
// part into sight below the signed-in shell's sticky bar, also in a window
// so narrow that the bar wraps to more rows.
import { test } from "node:test";
import assert from "node:assert/strict";
import { withBrowser } from "./browser.mjs";
import { startFakeAccountServer } from "./fakeAccountServer.mjs";
import { openLookPage } from "./lookPages.mjs";

const SPEECH_MISSING = { speech_model_state: () => ({ status: "missing", sizeBytes: 40000000, doneBytes: 0 }) };

// Where the target and the bar are once the target holds still (late data
// above it may move it after the jump), and how far the page scrolled.
async function placeOnceStill(page, id) {
  return page.evaluate(async (id) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const at = () => document.getElementById(id).getBoundingClientRect().top;
    for (let last = NaN, still = 0; still < 5; ) {
      await frame();
      const now = at();
      still = now === last ? still + 1 : 0;
      last = now;
    }
    const bar = document.querySelector(".shell-bar").getBoundingClientRect();
    return { top: at(), barBottom: bar.bottom, barHeight: bar.height, scrolled: window.scrollY };
  }, id);
}

test("See its download shows the speech model's row below the top bar, in a wide and in a narrow window", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const fake = await startFakeAccountServer({ webOrigin: origin });
    fake.webOrigin = origin;
    try {
      const heights = [];
      for (const viewport of [{ width: 1280, height: 560 }, { width: 420, height: 560 }]) {
        const { page } = await openLookPage(browser, fake, { path: "/settings/computer#speech-model", heading: "Memory and speed", commands: () => SPEECH_MISSING }, { theme: "light", viewport });
        try {
          await page.waitForFunction(() => document.activeElement && document.activeElement.id === "speech-model");
          const p = await placeOnceStill(page, "speech-model");
          assert.ok(p.scrolled > 0, `the row was in sight without a scroll in a ${viewport.width}px window`);
          assert.ok(p.top >= p.barBottom, `the row's top is ${p.barBottom - p.top}px under the bar in a ${viewport.width}px window`);
          heights.push(p.barHeight);
        } finally {
          await page.close();
        }
      }
      // The narrow window's bar has more rows: the test covers a bar that wrapped.
      assert.ok(heights[1] > heights[0], `the bar is ${heights[0]}px high in a wide window and ${heights[1]}px in a narrow one`);
    } finally {
      await fake.close();
    }
  });
});

test("Home's Download the on-device models shows the models below the top bar", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const fake = await startFakeAccountServer({ webOrigin: origin });
    fake.webOrigin = origin;
    try {
      const { page } = await openLookPage(browser, fake, { path: "/home", heading: "Home", commands: () => ({ ...SPEECH_MISSING, models_state: { models: [{ id: "embedder", status: "waiting", sizeBytes: 23200000, doneBytes: 0 }] } }) }, { theme: "light", viewport: { width: 1280, height: 800 } });
      try {
        await page.getByRole("link", { name: "Download the on-device models" }).click();
        await page.locator("#models-title").waitFor();
        const p = await placeOnceStill(page, "models-title");
        assert.ok(p.top >= p.barBottom, `the models' heading is ${p.barBottom - p.top}px under the bar`);
        assert.ok(p.top < 800 / 2, `the models' heading is ${p.top}px down the window, out of the first sight`);
      } finally {
        await page.close();
      }
    } finally {
      await fake.close();
    }
  });
});

test("Settings' list of sections stays in sight beside its page, below the top bar, as the page scrolls", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const fake = await startFakeAccountServer({ webOrigin: origin });
    fake.webOrigin = origin;
    try {
      const { page } = await openLookPage(browser, fake, { path: "/settings/computer", heading: "Memory and speed" }, { theme: "light", viewport: { width: 1280, height: 560 } });
      try {
        const place = () =>
          page.evaluate(() => {
            const nav = document.querySelector('nav[aria-label="Settings sections"]').getBoundingClientRect();
            return { top: Math.round(nav.top), bottom: Math.round(nav.bottom), barBottom: Math.round(document.querySelector(".shell-bar").getBoundingClientRect().bottom) };
          });
        const before = await place();
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        await page.waitForFunction(() => window.scrollY > 400);
        const after = await place();
        assert.ok(after.top >= after.barBottom, `the list's top is ${after.barBottom - after.top}px under the bar`);
        assert.ok(after.bottom <= 560, `the list ends ${after.bottom - 560}px below the window`);
        assert.ok(after.top <= before.top, "the list stands where it stood, or higher");
      } finally {
        await page.close();
      }
    } finally {
      await fake.close();
    }
  });
});
