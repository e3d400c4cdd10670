// What the keyboard's focus looks like in Debian's Chromium: a choice moved
// with the arrow keys shows its ring, in both themes.
import { test } from "node:test";
import assert from "node:assert/strict";
import { APP_PAGES, openLookPage, THEMES } from "./lookPages.mjs";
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

// A control the Tab key brings into sight shows its whole ring: below the
// window's top bar, and above the window's foot with the ring's room.
test("in the smallest window every control Tab reaches on a long page shows its whole ring", async () => {
  await withLive(async ({ browser, fake }) => {
    // Knowledge with its failures shown: the Keep prompt's buttons end just below the window's foot.
    const { page } = await openLookPage(browser, fake, APP_PAGES.find((p) => p.name === "knowledge-failures"), { theme: "light", viewport: { width: 1024, height: 700 } });
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    const cut = [];
    const seen = new Set();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      const f = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        const s = getComputedStyle(el);
        const ring = s.outlineStyle === "none" ? 0 : parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth);
        const r = el.getBoundingClientRect();
        const bar = document.querySelector(".shell-bar").getBoundingClientRect().bottom;
        const name = `${el.tagName.toLowerCase()} "${(el.getAttribute("aria-label") || el.textContent || el.value || "").trim().slice(0, 40)}" ${Math.round(r.top)}`;
        // The sidebar and the bar stay put; only the page's own controls scroll.
        const fixed = el.closest(".shell-bar, .sidebar, nav, .skip-link");
        return { name, key: el.outerHTML.slice(0, 200), whole: fixed !== null || (r.top - ring >= bar && r.bottom + ring <= innerHeight) };
      });
      if (!f || seen.has(f.key)) continue;
      seen.add(f.key);
      if (!f.whole) cut.push(f.name);
    }
    assert.ok(seen.size > 15, `only ${seen.size} controls reached`);
    assert.deepEqual(cut, []);
  });
});
