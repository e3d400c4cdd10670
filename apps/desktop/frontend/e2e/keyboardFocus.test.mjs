// What the keyboard's focus looks like in Debian's Chromium: a choice moved
// with the arrow keys shows its ring, in both themes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { openLookPage, THEMES } from "./lookPages.mjs";
import { livePage, withLive } from "./liveBrowser.mjs";

// The focused control's ring: drawn at all, and told apart from the control
// itself (a ring on its very edge, of the colour of its fill, reads as the
// chosen disc's own border).
async function focusedRing(page) {
  // The choice's fill as it ends its change, not part way.
  await page.waitForFunction(() => document.activeElement.getAnimations().length === 0, null, { timeout: 10000 });
  return page.evaluate(() => {
    const el = document.activeElement;
    const s = getComputedStyle(el);
    const drawn = s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2;
    const apart = parseFloat(s.outlineOffset) >= 1 || s.outlineColor !== s.backgroundColor;
    return { what: `${el.type || el.tagName} ${el.closest("label")?.textContent.trim().slice(0, 30) ?? ""}`, checked: el.checked === true, ring: drawn && apart };
  });
}

// Reaches the group by Tab and moves its choice on by the arrow key, as a keyboard user does.
async function arrowOn(page, firstChoice) {
  await firstChoice.focus();
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("ArrowDown");
  return focusedRing(page);
}

for (const theme of THEMES) {
  test(`in ${theme}, the theme's choice moved with the arrow keys shows its ring`, async () => {
    await withLive(async ({ browser, fake }) => {
      const { page } = await openLookPage(browser, fake, { path: "/settings/appearance", heading: "Appearance" }, { theme });
      const focused = await arrowOn(page, page.getByRole("radio").first());
      assert.equal(focused.checked, true, focused.what);
      assert.ok(focused.ring, `no ring shows on ${focused.what}`);
    });
  });
}

test("Live's kind of session moved with the arrow keys shows its ring", async () => {
  await withLive(async ({ browser, fake }) => {
    const { page } = await livePage(browser, fake);
    await page.emulateMedia({ colorScheme: "light" });
    const focused = await arrowOn(page, page.getByRole("group", { name: "Kind of session" }).getByRole("radio").first());
    assert.equal(focused.checked, true, focused.what);
    assert.ok(focused.ring, `no ring shows on ${focused.what}`);
  });
});
