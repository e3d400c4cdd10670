// The look of the application in Debian's Chromium: every page in light and
// dark, the compact window and the phone's live viewer, each compared with its reviewed reference
// picture, so an accidental change of look fails here; and on every page in
// both themes the contrast and keyboard-focus checks of axe-core, and a
// visible focus ring on each control the Tab key reaches.
//
// After a change of look that is meant, write the references anew with
//   BV_UPDATE_REFERENCES=1 npm run e2e -- e2e/look.test.mjs
// and look at every changed picture before committing it.
import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import pixelmatch from "pixelmatch";
import { PNG } from "pngjs";
import { artifactDir, withBrowser } from "./browser.mjs";
import { startFakeAccountServer } from "./fakeAccountServer.mjs";
import { APP_PAGES, COMPACT_WINDOW, FIXED_TIME, openLookPage, stableShot, THEMES, viewLook } from "./lookPages.mjs";
import { computer, until, viewerPage } from "./viewerBrowser.mjs";

// A phone held upright.
const PHONE = { width: 390, height: 844 };

const require = createRequire(import.meta.url);
const AXE = require.resolve("axe-core/axe.min.js");
const REFERENCES = new URL("./reference/", import.meta.url).pathname;
const UPDATE = process.env.BV_UPDATE_REFERENCES === "1";
// Anti-aliasing and text rendering may move a few pixels between runs; a
// changed colour, spacing or layout moves far more.
const MAX_DIFF_RATIO = 0.002;

// The axe rules about colour contrast and keyboard focus.
const AXE_RULES = ["color-contrast", "link-in-text-block", "scrollable-region-focusable", "tabindex", "nested-interactive", "frame-focusable-content", "focus-order-semantics"];

// Compares a screenshot with its reference; returns a description of the
// difference, or null when they agree.
function compareWithReference(name, shot) {
  const file = join(REFERENCES, `${name}.png`);
  if (UPDATE) {
    mkdirSync(REFERENCES, { recursive: true });
    writeFileSync(file, shot);
    return null;
  }
  if (!existsSync(file)) return `${name}: no reference picture ${file} (write it with BV_UPDATE_REFERENCES=1 and review it)`;
  const want = PNG.sync.read(readFileSync(file));
  const got = PNG.sync.read(shot);
  if (want.width !== got.width || want.height !== got.height) return `${name}: ${got.width}x${got.height}, the reference is ${want.width}x${want.height}`;
  const diff = new PNG({ width: got.width, height: got.height });
  const changed = pixelmatch(want.data, got.data, diff.data, got.width, got.height, { threshold: 0.1 });
  const ratio = changed / (got.width * got.height);
  if (ratio <= MAX_DIFF_RATIO) return null;
  const out = join(artifactDir(), `${name}.diff.png`);
  writeFileSync(out, PNG.sync.write(diff));
  writeFileSync(join(artifactDir(), `${name}.actual.png`), shot);
  return `${name}: ${(ratio * 100).toFixed(2)}% of the pixels differ from the reference (see ${out})`;
}

async function axeViolations(page) {
  await page.addScriptTag({ path: AXE });
  return page.evaluate(async (rules) => {
    const known = new Set(window.axe.getRules().map((r) => r.ruleId));
    const result = await window.axe.run(document, { runOnly: { type: "rule", values: rules.filter((r) => known.has(r)) }, resultTypes: ["violations"] });
    return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id}: ${n.target.join(" ")}: ${n.failureSummary.split("\n").slice(1).join(" ").trim()}`));
  }, AXE_RULES);
}

// Tabs through the page and names every focused control that shows no ring.
async function controlsWithoutFocusRing(page, presses = 40) {
  const missing = [];
  const seen = new Set();
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
  for (let i = 0; i < presses; i++) {
    await page.keyboard.press("Tab");
    const focused = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return null;
      const s = getComputedStyle(el);
      const ring = (s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2) || (s.boxShadow !== "none" && s.boxShadow.includes("0px 0px 0px"));
      const name = `${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""} "${(el.getAttribute("aria-label") || el.textContent || el.value || "").trim().slice(0, 40)}"`;
      return { name, ring };
    });
    if (!focused || seen.has(focused.name)) continue;
    seen.add(focused.name);
    if (!focused.ring) missing.push(focused.name);
  }
  return missing;
}

// Check boxes and radio buttons take the theme's surface (never the web
// view's white in the dark theme), and no form has more than one primary
// button.
async function formLook(page) {
  return page.evaluate(() => {
    const out = [];
    const surface = (() => {
      const probe = document.createElement("div");
      probe.style.background = "var(--color-surface)";
      document.body.appendChild(probe);
      const c = getComputedStyle(probe).backgroundColor;
      probe.remove();
      return c;
    })();
    for (const i of document.querySelectorAll('input[type="checkbox"]:not([role="switch"]), input[type="radio"]')) {
      if (i.checked || i.disabled || !i.offsetParent) continue;
      const s = getComputedStyle(i);
      if (s.appearance !== "none" || s.backgroundColor !== surface) out.push(`an unticked ${i.type} "${i.name || i.closest("label")?.textContent.trim().slice(0, 30)}" is drawn ${s.appearance} on ${s.backgroundColor}, not the surface ${surface}`);
    }
    for (const f of document.querySelectorAll("form")) {
      const n = f.querySelectorAll("button.primary, .button.primary").length;
      if (n > 1) out.push(`the form "${f.getAttribute("aria-label") || ""}" has ${n} primary buttons`);
    }
    return out;
  });
}

async function withFake(fn) {
  await withBrowser(async ({ browser, origin }) => {
    const fake = await startFakeAccountServer({ webOrigin: origin });
    fake.webOrigin = origin;
    try {
      await fn({ browser, fake });
    } finally {
      await fake.close();
    }
  });
}

for (const theme of THEMES) {
  test(`every application page in ${theme} looks as its reference, with enough contrast and visible focus`, async () => {
    await withFake(async ({ browser, fake }) => {
      const problems = [];
      for (const p of APP_PAGES) {
        const { page } = await openLookPage(browser, fake, p, { theme });
        try {
          assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), theme, `${p.path} in ${theme}`);
          const differs = compareWithReference(`${p.name}-${theme}`, await stableShot(page));
          if (differs) problems.push(differs);
          for (const v of await axeViolations(page)) problems.push(`${p.path} (${theme}) ${v}`);
          for (const v of await formLook(page)) problems.push(`${p.path} (${theme}) ${v}`);
          for (const v of await viewLook(page)) problems.push(`${p.name} (${theme}) ${v}`);
          for (const c of await controlsWithoutFocusRing(page)) problems.push(`${p.path} (${theme}) no focus ring on ${c}`);
        } finally {
          await page.close();
        }
      }
      assert.deepEqual(problems, []);
    });
  });
}

test("the compact answers window looks as its reference in both themes, with enough contrast", async () => {
  await withFake(async ({ browser, fake }) => {
    const problems = [];
    for (const theme of THEMES) {
      const { page } = await openLookPage(browser, fake, { path: "/live/compact", heading: "Answers" }, { theme, viewport: COMPACT_WINDOW });
      try {
        await page.getByText("A unit of execution inside a process.", { exact: false }).waitFor();
        const differs = compareWithReference(`compact-${theme}`, await stableShot(page));
        if (differs) problems.push(differs);
        for (const v of await axeViolations(page)) problems.push(`compact (${theme}) ${v}`);
        for (const v of await viewLook(page)) problems.push(`compact (${theme}) ${v}`);
        for (const c of await controlsWithoutFocusRing(page, 6)) problems.push(`compact (${theme}) no focus ring on ${c}`);
      } finally {
        await page.close();
      }
    }
    assert.deepEqual(problems, []);
  });
});

test("the look checks find a heading flush under a button, two primary buttons, a plain destructive action, an unthemed drop-down, buttons touching, a bar's control on a second line, a bar's status broken though the bar has room or a line of its own, a form's button off its field, a switch off its words and a badge away from its text", async () => {
  await withFake(async ({ browser, fake }) => {
    const { page } = await openLookPage(browser, fake, APP_PAGES.find((x) => x.name === "settings-privacy"), { theme: "light" });
    try {
      assert.deepEqual(await viewLook(page), []);
      await page.evaluate(() => {
        const box = document.createElement("section");
        box.innerHTML =
          '<button type="button">Open</button><h2 style="margin:4px 0 0">Right under it</h2>' +
          '<button type="button" class="primary">Save</button><button type="button" class="primary">Send</button>' +
          '<button type="button">Delete all</button>' +
          '<select name="picked" style="appearance:auto;background:#fff"><option>One</option></select>';
        document.querySelector(".shell-content").prepend(box);
      });
      const found = await viewLook(page);
      assert.ok(found.some((v) => v.startsWith('the heading "Right under it" is 4px under the button "Open"')), found.join("\n"));
      assert.ok(found.some((v) => /^\d primary buttons in one view: .*"Save", "Send"/.test(v)), found.join("\n"));
      assert.ok(found.includes('the destructive action "Delete all" is drawn as an ordinary button'), found.join("\n"));
      assert.ok(found.includes('the drop-down "picked" opens the web view\'s own pop-up list'), found.join("\n"));
      await page.evaluate(() => {
        const box = document.createElement("section");
        box.innerHTML =
          '<p><button type="button">Keep</button><button type="button">Skip</button></p>' +
          '<div class="live-controls" style="width:24rem"><button type="button">Pause</button><p>' + "A status long enough to fill the bar ".repeat(3) + '</p><button type="button" class="destructive">End</button></div>' +
          '<div style="display:flex;justify-content:space-between;width:40rem"><h3 style="margin:0">notes</h3><span class="badge">Missing</span><button type="button">Open</button></div>';
        document.querySelector(".shell-content").prepend(box);
      });
      const more = await viewLook(page);
      assert.ok(more.includes('the buttons "Keep" and "Skip" touch'), more.join("\n"));
      assert.ok(more.includes('the bar "live-controls" wraps "End" onto a second line'), more.join("\n"));
      assert.ok(more.includes('the badge "Missing" is not beside the text of its row'), more.join("\n"));
      // Statuses given equal shares of a bar: the longer breaks though the bar has room.
      await page.evaluate(() => {
        const box = document.createElement("section");
        box.innerHTML =
          '<div class="live-controls" style="width:60rem;flex-wrap:nowrap"><p style="flex:1 1 0;margin:0">Started.</p><p style="flex:1 1 0;margin:0">Speech to text: on this computer here</p>' +
          '<div style="display:flex;gap:8px;margin-left:auto"><button type="button">One</button><button type="button">Two</button><button type="button">Three</button><button type="button">Four</button><button type="button">Five</button><button type="button">Six</button></div></div>' +
          '<div class="live-controls" style="width:30rem;flex-wrap:nowrap"><div class="live-bar-status" style="flex-wrap:nowrap"><p style="flex:1 1 0">Live capture started.</p><p style="flex:1 1 0">Speech to text: on this computer</p></div>' +
          '<div style="display:flex;gap:8px"><button type="button">Pause</button><button type="button">End</button></div></div>' +
          '<form class="inline-form"><label class="inline-field">Code <input name="code"></label><button type="submit" style="margin-top:12px">Approve</button></form>' +
          '<label><input type="checkbox" role="switch" style="transform:translateY(-8px)"> Keep it up</label>' +
          '<label><input type="checkbox" role="switch" style="transform:translateY(-8px)"> <span>Words in a span</span></label>' +
          '<div style="width:12rem"><label><input type="checkbox" role="switch"> A long label that wraps over lines in a narrow window</label></div>';
        document.querySelector(".shell-content").prepend(box);
      });
      const still = await viewLook(page);
      assert.ok(still.includes('the status "Speech to text: on this computer here" breaks over lines in a bar with room for it on one'), still.join("\n"));
      // A group of statuses that keeps them side by side, each broken, where one below the other each holds a line.
      assert.ok(still.includes('the status "Speech to text: on this computer" breaks over lines where a line of its own holds it'), still.join("\n"));
      assert.ok(still.some((v) => /^the button "Approve" stands \d+px below the middle of its field$/.test(v)), still.join("\n"));
      assert.ok(still.some((v) => /^the switch "Keep it up" stands \d+px above the middle of its words$/.test(v)), still.join("\n"));
      assert.ok(still.some((v) => /^the switch "Words in a span" stands \d+px above the middle of its words$/.test(v)), still.join("\n"));
      assert.ok(!still.some((v) => v.startsWith('the switch "A long label')), still.join("\n"));
      const phone = await viewLook(page, { nativeSelect: true });
      assert.ok(phone.some((v) => v.startsWith('the drop-down "picked" is drawn auto on ')), phone.join("\n"));
    } finally {
      await page.close();
    }
  });
});

test("History's counts stand in a column at the rows' end, whatever each row's title", async () => {
  await withFake(async ({ browser, fake }) => {
    const session = (id, sessionType, durationSeconds, questions) => ({ id, sessionType, startedAtMs: Date.UTC(2026, 11, 14, 9), endedAtMs: Date.UTC(2026, 11, 14, 9) + durationSeconds * 1000, durationSeconds, questions, answered: questions });
    const sessions = [session("p1", "interview", 3000, 12), session("p2", "meeting", 60, 1)];
    const p = { path: "/history", heading: "History", commands: () => ({ private_session_list: () => ({ sessions, total: 2 }) }) };
    const { page } = await openLookPage(browser, fake, p, { theme: "light", viewport: { width: 1280, height: 800 } });
    try {
      await page.locator('[aria-label="Private sessions"] .row-value').first().waitFor();
      const rows = await page.evaluate(() =>
        [...document.querySelectorAll('[aria-label="Private sessions"] > li')].map((li) => {
          const row = li.getBoundingClientRect();
          const value = li.querySelector(".row-value").getBoundingClientRect();
          const padding = parseFloat(getComputedStyle(li).paddingRight);
          return { rowEnd: Math.round(row.right - padding), valueEnd: Math.round(value.right), valueStart: Math.round(value.left), rowStart: Math.round(row.left) };
        }),
      );
      assert.equal(rows.length, 2);
      for (const r of rows) assert.equal(r.valueEnd, r.rowEnd, `a count ends ${r.rowEnd - r.valueEnd}px before its row`);
      // Not a column in the middle of the row: each count starts past its row's middle.
      for (const r of rows) assert.ok(r.valueStart > (r.rowStart + r.rowEnd) / 2, `a count starts at ${r.valueStart - r.rowStart}px of a ${r.rowEnd - r.rowStart}px row`);
    } finally {
      await page.close();
    }
  });
});

test("the drop-downs of Settings' pages are one width", async () => {
  await withFake(async ({ browser, fake }) => {
    const widths = [];
    for (const p of APP_PAGES.filter((x) => ["settings-answers", "settings-privacy"].includes(x.name))) {
      const { page } = await openLookPage(browser, fake, p, { theme: "light", viewport: { width: 1280, height: 800 } });
      try {
        const seen = await page.evaluate(() => [...document.querySelectorAll(".settings-content .select > button")].map((b) => Math.round(b.getBoundingClientRect().width)));
        assert.ok(seen.length > 0, `no drop-down on ${p.path}`);
        widths.push(...seen.map((w) => [p.path, w]));
      } finally {
        await page.close();
      }
    }
    assert.deepEqual(new Set(widths.map(([, w]) => w)).size, 1, `the drop-downs' widths: ${JSON.stringify(widths)}`);
  });
});

for (const viewport of [{ width: 1280, height: 800 }, { width: 1024, height: 700 }, { width: 960, height: 600 }]) {
  test(`the record of what left this computer shows every column whole at ${viewport.width}x${viewport.height}`, async () => {
    await withFake(async ({ browser, fake }) => {
      const row = (id, over) => ({ occurred_at: "2026-12-16 08:00:00", destination: "models.brisvander.example", direction: "outbound", byte_count: 1_234_567, purpose: "On-device AI: ranking model for other languages", category: "model", id, ...over });
      const rows = [
        row(4, {}),
        row(3, { direction: "inbound", destination: "api.example", purpose: "POST /knowledge/local-answer-relay/with-a-long-path-of-its-own", category: "content" }),
        row(2, { not_sent: "no_secure_connection" }),
        row(1, { not_sent: "no_connection" }),
      ];
      const p = { path: "/settings/computer#egress", heading: "Memory and speed", commands: () => ({ list_egress_ledger: () => rows, egress_summary: () => [{ category: "model", direction: "outbound", byteCount: 1_234_567, events: 1 }] }) };
      const { page } = await openLookPage(browser, fake, p, { theme: "light", viewport });
      try {
        await page.locator('[aria-label="Transfers"] tbody tr').nth(3).waitFor();
        const fit = await page.evaluate(() => {
          const table = document.querySelector('[aria-label="Transfers"]');
          const box = table.parentElement.getBoundingClientRect();
          const r = table.getBoundingClientRect();
          const cut = [...table.querySelectorAll("th, td")].filter((c) => c.scrollWidth > c.clientWidth + 1).map((c) => c.textContent);
          const headers = [...table.querySelectorAll("th")].map((c) => c.textContent);
          // Long texts wrap between their words, and an address or a path at its dots,
          // slashes and hyphens: a column too narrow for a word breaks it.
          const lines = (node, from, to) => {
            const range = document.createRange();
            range.setStart(node, from);
            range.setEnd(node, to);
            return new Set([...range.getClientRects()].filter((b) => b.width > 0).map((b) => Math.round(b.top))).size;
          };
          const broken = [];
          for (const cell of table.querySelectorAll("th, td")) {
            const walk = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
            for (let node = walk.nextNode(); node; node = walk.nextNode()) {
              for (const m of node.textContent.matchAll(/[^\s./-]+[./-]?/g)) {
                if (lines(node, m.index, m.index + m[0].length) > 1) broken.push(m[0]);
              }
            }
          }
          const headerLines = [...table.querySelectorAll("th")].filter((c) => lines(c.firstChild, 0, c.firstChild.length) > 1).map((c) => c.textContent);
          return { overRight: Math.round(r.right - box.right), cut, headers, broken, headerLines };
        });
        assert.ok(fit.overRight <= 0, `the table ends ${fit.overRight}px past its column`);
        assert.deepEqual(fit.cut, [], "cells whose text is cut");
        assert.deepEqual(fit.broken, [], "words broken across lines");
        assert.deepEqual(fit.headerLines, [], "column names on more than one line");
        assert.deepEqual(fit.headers, ["When", "What and where", "Why", "Size"]);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `the page is ${overflow}px wider than the window`);
      } finally {
        await page.close();
      }
    });
  });
}

test("practice on this computer puts its question on the first screen", async () => {
  await withFake(async ({ browser, fake }) => {
    const { act, ...p } = APP_PAGES.find((x) => x.name === "practice-waiting");
    const { page } = await openLookPage(browser, fake, p, { theme: "light", viewport: { width: 1280, height: 800 } });
    try {
      await page.getByRole("heading", { name: "What is a mutex?" }).waitFor();
      const place = await page.evaluate(() => ({ scrolled: window.scrollY, bottom: Math.round(document.querySelector(".practice-card textarea").getBoundingClientRect().bottom) }));
      assert.equal(place.scrolled, 0);
      assert.ok(place.bottom <= 800, `the answer box ends ${place.bottom - 800}px below the first screen`);
    } finally {
      await page.close();
    }
  });
});

// An account without Cloud AI answers (as the account on this computer is) has one answer source.
const noCloudAnswers = (fake) => async (page) =>
  page.route(`${fake.url}/live/settings**`, (route) =>
    route.fulfill({ status: 503, contentType: "application/json", headers: { "Access-Control-Allow-Origin": "*" }, body: JSON.stringify({ error: { code: "service.not_available", message: "This needs a Brisvander account online." } }) }),
  );

for (const [account, cloud] of [["an account with Cloud AI", true], ["an account without it", false]]) {
  for (const viewport of [{ width: 1280, height: 800 }, { width: 1024, height: 700 }]) {
    test(`the Live form shows Start on the first screen, its groups level, for ${account} at ${viewport.width}x${viewport.height}`, async () => {
      await withFake(async ({ browser, fake }) => {
        const p = APP_PAGES.find((x) => x.name === "live");
        const { page } = await openLookPage(browser, fake, p, { theme: "light", viewport, before: cloud ? undefined : noCloudAnswers(fake) });
        try {
          const start = page.getByRole("button", { name: /^Start( anyway)?$/ });
          await start.waitFor();
          await page.locator(cloud ? 'input[name="answerSource"][type="radio"]' : ".live-choice-single").first().waitFor();
          const place = await start.evaluate((b) => ({ scrolled: window.scrollY, bottom: Math.round(b.getBoundingClientRect().bottom) }));
          assert.equal(place.scrolled, 0);
          assert.ok(place.bottom <= viewport.height, `Start ends ${place.bottom - viewport.height}px below the first screen`);
          // The groups in one row draw their frames and names at one height, whatever each holds:
          // a fieldset's frame runs through the middle of its legend.
          const groups = await page.evaluate(() =>
            [...document.querySelectorAll(".live-start-choices > .live-choice")].map((f) => {
              const legend = [...f.children].find((c) => c.tagName === "LEGEND");
              const name = legend || f.querySelector(".live-choice-legend");
              const n = name.getBoundingClientRect();
              return { frame: Math.round(legend ? n.top + n.height / 2 : f.getBoundingClientRect().top), name: Math.round(n.top) };
            }),
          );
          assert.equal(groups.length, 3);
          assert.equal(new Set(groups.map((g) => g.frame)).size, 1, `the groups' frames start at ${groups.map((g) => g.frame)}`);
          assert.equal(new Set(groups.map((g) => g.name)).size, 1, `the groups' names stand at ${groups.map((g) => g.name)}`);
        } finally {
          await page.close();
        }
      });
    });
  }
}

test("a narrow window keeps every area reachable and nothing wider than the window", async () => {
  await withFake(async ({ browser, fake }) => {
    for (const p of APP_PAGES.filter((x) => ["home", "live", "settings"].includes(x.name))) {
      const { page } = await openLookPage(browser, fake, p, { theme: "light", viewport: COMPACT_WINDOW });
      try {
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `${p.path} is ${overflow}px wider than a ${COMPACT_WINDOW.width}px window`);
        for (const area of ["Home", "Live", "Practice", "Knowledge", "History"]) {
          assert.equal(await page.getByRole("navigation", { name: "Areas" }).getByRole("link", { name: area }).isVisible(), true, `${area} on ${p.path}`);
        }
      } finally {
        await page.close();
      }
    }
  });
});

test("the phone's live viewer looks as its reference in both themes, with enough contrast and visible focus", async () => {
  await withFake(async ({ browser, fake }) => {
    const desk = computer(fake);
    const problems = [];
    try {
      const relay = desk.start();
      await until(() => relay.joined, "the computer's relay session");
      relay.publish("question.detected", { id: "q1", source: "loopback", text: "When do deploys run?" });
      relay.publish("answer.started", { id: "c1", question: "When do deploys run?" });
      relay.publish("answer.completed", { id: "c1", text: "Every night at two, after the release team's checks." });
      relay.publish("question.detected", { id: "q2", source: "loopback", text: "Who owns the pipeline?" });
      relay.publish("answer.started", { id: "c2", question: "Who owns the pipeline?" });
      relay.publish("answer.delta", { id: "c2", text: "The release team owns it," });
      relay.publish("session.answer_style", { style: "brief" });
      relay.publish("session.answer_chip", { chip: "Notes" });
      // A computer that answers with Cloud AI: the phone shows all it offers.
      relay.publish("session.offers", { answerAgain: true, displayLanguage: true });
      for (const theme of THEMES) {
        const { page, close } = await viewerPage(browser, fake);
        try {
          await page.setViewportSize(PHONE);
          await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
          await page.clock.setFixedTime(FIXED_TIME);
          await page.goto(`${fake.webOrigin}/live`);
          await page.getByText("The release team owns it,").waitFor();
          await page.getByText("1 device follows this session.").waitFor();
          assert.equal(await page.evaluate(() => document.documentElement.getAttribute("data-theme")), theme);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
          if (overflow > 0) problems.push(`viewer (${theme}) is ${overflow}px wider than a phone`);
          const differs = compareWithReference(`viewer-${theme}`, await stableShot(page));
          if (differs) problems.push(differs);
          for (const v of await axeViolations(page)) problems.push(`viewer (${theme}) ${v}`);
          for (const v of await viewLook(page, { nativeSelect: true })) problems.push(`viewer (${theme}) ${v}`);
          for (const c of await controlsWithoutFocusRing(page, 60)) problems.push(`viewer (${theme}) no focus ring on ${c}`);
        } finally {
          close();
          await page.close();
        }
      }
    } finally {
      desk.end();
    }
    assert.deepEqual(problems, []);
  });
});
