// The compact answers window in Debian's Chromium against the built pages
// and a fake shell bridge.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { artifactDir, withBrowser } from "./browser.mjs";

// Records calls and keeps listeners so the test can deliver events.
function fakeBridge() {
  const calls = [];
  const handlers = {};
  let next = 1;
  const state = {
    active: true,
    clickThroughKey: "Ctrl+Shift+K",
    privateSession: true,
    answers: [
      { id: "a1", question: "What is a thread?", text: "A unit of execution inside a process.", done: true, error: null, chip: "Notes" },
      { id: "a2", question: "And a process?", text: "", done: false, error: null },
    ],
  };
  window.__bvCalls = calls;
  window.__bvDeliver = (event, payload) => (handlers[event] || []).forEach((h) => h({ event, id: 0, payload }));
  window.__bvShell = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === "live_compact_window_state") return state;
      if (cmd === "live_compact_window_set_click_through") return args.on;
      return null;
    },
    listen: async (event, handler) => {
      (handlers[event] = handlers[event] || []).push(handler);
      return () => {};
    },
    version: async () => "0.11.1",
  };
}

test("compact window mirrors the live answers through the bridge", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const page = await browser.newPage();
    await page.addInitScript(fakeBridge);
    await page.goto(`${origin}/live/compact`);
    await page.getByRole("heading", { name: "Answers: private session" }).waitFor();
    assert.equal(await page.getByText("A unit of execution inside a process.").count(), 1);
    assert.equal(await page.getByText("Looking in your documents...").count(), 1);
    assert.equal(await page.getByText("Notes").count(), 1);

    const through = page.getByRole("switch", { name: "Let clicks pass through" });
    assert.equal(await through.isDisabled(), true);
    await page.getByRole("switch", { name: "Keep on top" }).click();
    await through.click();
    await page.getByText("Clicks pass through this window. Press Ctrl+Shift+K to use it again.").waitFor();
    const calls = await page.evaluate(() => window.__bvCalls);
    assert.deepEqual(calls.find((c) => c[0] === "live_compact_window_set_on_top"), ["live_compact_window_set_on_top", { onTop: true }]);
    assert.deepEqual(calls.find((c) => c[0] === "live_compact_window_set_click_through"), ["live_compact_window_set_click_through", { on: true }]);

    await page.evaluate(() => window.__bvDeliver("live-compact-state", { active: false, clickThroughKey: null, privateSession: false, answers: [] }));
    await page.getByText("The live session has ended.").waitFor();
    assert.equal(await page.getByRole("heading", { name: "Answers", exact: true }).count(), 1);
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-app-up")), true);
    await page.screenshot({ path: join(artifactDir(), "compact-window.png") });
  });
});
