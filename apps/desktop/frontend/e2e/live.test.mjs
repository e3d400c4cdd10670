// A whole live session in Debian's Chromium: the built page behind a fake
// shell bridge whose back end lives in the test and delivers the live
// events, against the fake account service (consent, the live session, the
// streamed answer) and its relay, which sees the events the phone would.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { artifactDir } from "./browser.mjs";
import { ANSWER, QUESTION, livePage, until, withLive } from "./liveBrowser.mjs";

test("a whole session: start, lines, a triggered question, a streamed card, the compact window, the relay and the summary", async () => {
  await withLive(async ({ browser, fake, live }) => {
    const { page, backEnd, start, ask } = await livePage(browser, fake);
    await start();
    const consent = live.requests.find((r) => r.path === "POST /consents").body;
    assert.equal(consent.policyVersion, 6);
    assert.equal(consent.thirdPartyNotified, true);
    assert.deepEqual(live.requests.find((r) => r.path === "POST /prep/sessions/live").body, { workspaceId: "ws-1", consentId: live.consents[0].consentId, saveTurns: false });
    // The sound check asks for the permissions too; the start's own order is the rest.
    const order = backEnd.names().filter((n) => ["capture_session_start", "transcript_bridge_start", "live_shortcuts_set"].includes(n));
    assert.deepEqual(order, ["capture_session_start", "transcript_bridge_start", "live_shortcuts_set"]);
    assert.deepEqual(backEnd.calls.find((c) => c[0] === "transcript_bridge_start")[1], { sessionShape: "interview", micQuestions: "clarify_only" });

    await ask();
    await page.locator(".live-transcript").getByText(QUESTION).waitFor();
    const card = page.getByRole("article", { name: QUESTION });
    await card.locator(".answer-card-text", { hasText: ANSWER }).waitFor();
    await card.getByRole("button", { name: "Why not a semaphore?" }).waitFor();
    await page.screenshot({ path: join(artifactDir(), "live-card.png") });
    const stream = live.requests.find((r) => r.path === "POST /knowledge/local-answer-relay").body;
    assert.equal(stream.question, QUESTION);
    assert.deepEqual(stream.evidence.map((e) => e.chunkId), ["k1"]);
    assert.equal(stream.session.liveSessionId, live.liveSessions[0].sessionId);

    const updates = backEnd.calls.filter((c) => c[0] === "live_compact_window_update").map((c) => c[1].update);
    assert.ok(updates.some((u) => u.active && u.answers.length === 1 && u.answers[0].question === QUESTION && u.answers[0].text === ANSWER && u.answers[0].done));
    const relay = [...fake.realtime.sessions.values()].find((s) => s.deviceId === "d1");
    await until(() => relay.events.some((e) => e.type === "answer.completed"), "the relayed answer");
    const types = relay.events.map((e) => e.type);
    for (const t of ["question.detected", "answer.started", "answer.delta", "answer.completed"]) assert.ok(types.includes(t), `${t} in ${types}`);

    const before = backEnd.calls.length;
    await page.getByRole("button", { name: "End", exact: true }).click();
    await page.getByRole("heading", { name: "Session ended" }).waitFor();
    assert.equal(await page.locator(".live-summary-figures").innerText().then((t) => t.replace(/\s+/g, " ").trim()), "Duration Under 1 min Questions 1 Answered 1 No answer 0");
    assert.equal(live.liveSessions[0].ended, true);
    assert.deepEqual(live.transcript.map((l) => l.text), [QUESTION]);
    await until(() => relay.ended, "the relay session's end");
    // The steps of the end in their order; the sound checks' own polls may fall between them.
    const steps = ["transcript_bridge_stop", "transcript_bridge_stats", "capture_session_stop", "capture_session_take_failures", "live_shortcuts_release"];
    let at = before;
    for (const step of steps) {
      const next = backEnd.names().indexOf(step, at);
      assert.ok(next >= at, `${step} after the earlier end steps in ${backEnd.names().slice(before)}`);
      at = next + 1;
    }
    const last = backEnd.calls.filter((c) => c[0] === "live_compact_window_update").at(-1)[1].update;
    assert.equal(last.active, false);
  });
});

test("an answer stream that never ends is closed by the watchdog at 75 s and its card says so", async () => {
  await withLive(async ({ browser, fake, live }) => {
    live.script.stall = true;
    const { page, start, ask } = await livePage(browser, fake, { clock: true });
    await start();
    await ask();
    const card = page.getByRole("article", { name: QUESTION });
    await card.getByText("Still working on this answer...").waitFor();
    assert.equal(live.openStreams, 1);
    await page.clock.runFor(76_000);
    await card.getByText("That answer didn't finish. Ask the question again.").waitFor();
    await until(() => live.openStreams === 0, "the stream closed");
    await card.getByRole("button", { name: "Ask again" }).waitFor();
  });
});

test("the other side's block stays where it is when its test's button goes, once it is heard", async () => {
  await withLive(async ({ browser, fake }) => {
    let heard = false;
    const level = (speechMs) => ({ levelDbfs: -30, peak: 0.1, clippedSamples: 0, listeningMs: 3000, lastSignalAgoMs: 100, speechMs });
    const { page, start } = await livePage(browser, fake, {
      commands: { transcript_bridge_levels: () => ({ mic: level(900), loopback: level(heard ? 900 : 0) }) },
    });
    await start();
    const other = page.locator('.source-status[data-source="loopback"]');
    await page.getByRole("button", { name: "Play test audio" }).waitFor();
    const before = await other.boundingBox();
    heard = true;
    await page.locator('.source-status[data-source="loopback"][data-status="heard"]').waitFor();
    await page.getByRole("button", { name: "Play test audio" }).waitFor({ state: "detached" });
    const after = await other.boundingBox();
    assert.equal(after.x, before.x, `the other side's block moved ${after.x - before.x}px sideways`);
    assert.equal(after.y, before.y, `the other side's block moved ${after.y - before.y}px down`);
  });
});

test("the other side's first words move nothing below the sound sources: the transcript and the answers stay where they started", async () => {
  await withLive(async ({ browser, fake }) => {
    let heard = false;
    const level = (speechMs) => ({ levelDbfs: -30, peak: 0.1, clippedSamples: 0, listeningMs: 3000, lastSignalAgoMs: 100, speechMs });
    const { page, emit, start } = await livePage(browser, fake, {
      commands: { transcript_bridge_levels: () => ({ mic: level(900), loopback: level(heard ? 900 : 0) }) },
    });
    await page.setViewportSize({ width: 1280, height: 800 });
    await start();
    const tops = () => page.evaluate(() => [".live-transcript", ".live-answers", ".live-typed"].map((s) => Math.round(document.querySelector(s).getBoundingClientRect().top)));
    await page.getByRole("button", { name: "Play test audio" }).waitFor();
    await emit("transcript-event", { kind: "final", source: "mic", text: "Hello, can you hear me?", spanStartMicros: 0, spanEndMicros: 1_000_000 });
    await page.locator('.live-transcript li[data-source="mic"]').waitFor();
    const before = await tops();
    heard = true;
    await emit("transcript-event", { kind: "final", source: "loopback", text: "Yes, I can hear you.", spanStartMicros: 1_000_000, spanEndMicros: 2_000_000 });
    await page.locator('.source-status[data-source="loopback"][data-status="heard"]').waitFor();
    await page.getByRole("button", { name: "Play test audio" }).waitFor({ state: "detached" });
    await page.locator('.live-transcript li[data-source="loopback"]').waitFor();
    assert.deepEqual(await tops(), before, "the transcript, the answers and the typed question at the same height");
  });
});

test("in the smallest window the bar's statuses each keep one line and every transcript line keeps its words beside its speaker", async () => {
  await withLive(async ({ browser, fake }) => {
    const { page, emit, start } = await livePage(browser, fake);
    await page.setViewportSize({ width: 1024, height: 700 });
    await start();
    await page.getByText("Speech to text: on this computer").waitFor();
    await emit("transcript-event", { kind: "final", source: "mic", text: "Sure, happy to go through it.", spanStartMicros: 0, spanEndMicros: 1_000_000 });
    await emit("transcript-event", { kind: "final", source: "loopback", text: "How do I guard shared state between threads?", spanStartMicros: 1_000_000, spanEndMicros: 2_000_000 });
    await page.locator('.live-transcript li[data-source="loopback"]').waitFor();
    const lines = await page.evaluate(() => ({
      statuses: [...document.querySelectorAll(".live-controls p")].map((p) => ({ text: p.textContent, lines: Math.round(p.getBoundingClientRect().height / parseFloat(getComputedStyle(p).lineHeight)) })),
      said: [...document.querySelectorAll(".live-transcript li")].map((li) => {
        const who = li.querySelector(".live-line-source").getBoundingClientRect();
        const words = li.querySelector(".live-line-text").getBoundingClientRect();
        return { source: li.dataset.source, beside: Math.abs(who.top - words.top) < 4 && words.left > who.right };
      }),
    }));
    assert.deepEqual(lines.statuses, [
      { text: "Live capture started.", lines: 1 },
      { text: "Speech to text: on this computer", lines: 1 },
    ]);
    assert.deepEqual(lines.said, [
      { source: "mic", beside: true },
      { source: "loopback", beside: true },
    ]);
  });
});

// What has the keyboard's focus: its tag and its text, or "body" when it was lost.
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    if (!el || el === document.body) return "body";
    return `${el.tagName.toLowerCase()} ${(el.getAttribute("aria-label") || el.textContent || "").trim().replace(/\s+/g, " ").slice(0, 40)}`;
  });

test("with the keyboard alone: the skip link, Start, End, Close and a jump from the palette each leave the focus where the page goes on", async () => {
  await withLive(async ({ browser, fake }) => {
    const { page } = await livePage(browser, fake);
    await page.setViewportSize({ width: 1024, height: 700 });
    // The first Tab reaches the skip link, which takes the keyboard past the sidebar and the bar.
    await page.keyboard.press("Tab");
    assert.equal(await focused(page), "a Skip to content");
    assert.ok(await page.locator(".skip-link").evaluate((el) => el.getBoundingClientRect().top >= 0), "the skip link shows while focused");
    await page.keyboard.press("Enter");
    assert.equal(await focused(page), "h1 Live");
    // The boxes by the keyboard, then Start.
    await page.getByLabel("I have told the other participants.").focus();
    await page.keyboard.press("Space");
    await page.getByLabel("I confirm that this is practice only.").focus();
    await page.keyboard.press("Space");
    await page.getByRole("button", { name: "Start", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.getByText("Live capture started.").waitFor();
    await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === "Pause", null, { timeout: 10000 });
    // End, from the keyboard: the summary's heading takes it.
    await page.getByRole("button", { name: "End", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "Session ended" }).waitFor();
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === "summary-title", null, { timeout: 10000 });
    // A place to read on from, not a control: no box round its whole width.
    assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), "none");
    // Close: the start form is back, and the focus on the page's heading.
    await page.getByRole("button", { name: "Close", exact: true }).focus();
    await page.keyboard.press("Enter");
    await page.getByRole("button", { name: "Start", exact: true }).waitFor();
    await page.waitForFunction(() => document.activeElement && document.activeElement.tagName === "H1", null, { timeout: 10000 });
    assert.equal(await focused(page), "h1 Live");
    // A jump from the palette lands on the new page's heading.
    await page.keyboard.press("Control+k");
    await page.keyboard.type("history");
    await page.keyboard.press("Enter");
    await page.getByRole("heading", { name: "History", level: 1 }).waitFor();
    await page.waitForFunction(() => document.activeElement && document.activeElement.textContent === "History" && document.activeElement.tagName === "H1", null, { timeout: 10000 });
    // Esc closes the palette and gives the focus back to where it was.
    await page.getByRole("button", { name: "Search or jump to... (Ctrl+K)" }).focus();
    await page.keyboard.press("Enter");
    await page.keyboard.press("Escape");
    assert.equal(await focused(page), "button Search or jump to... (Ctrl+K)");
  });
});

// Question i heard on the other side, with its instant card.
async function askNumbered(emit, i) {
  const q = `Question ${i}: how do I guard shared state?`;
  await emit("question-trigger-event", { kind: "triggered", source: "loopback", text: q, normalizedText: q.toLowerCase(), correlationId: `c${i}`, relation: "new" });
  await emit("live-answer-context-event", { source: "loopback", normalizedText: q.toLowerCase(), askedAs: q, correlationId: `c${i}`, answerPath: "instant_then_refine", instantCard: { text: "Guard it with a lock.", passage: "A mutex guards it." }, evidence: [] });
}

// Forty lines and seven more cards, until the transcript and the answers both scroll.
async function talkUntilBothScroll(page, emit) {
  for (let i = 0; i < 40; i++) await emit("transcript-event", { kind: "final", source: i % 2 ? "mic" : "loopback", text: `Line ${i} of a conversation that goes on for a while.` });
  for (let i = 1; i < 8; i++) await askNumbered(emit, i);
  await page.waitForFunction(() => {
    const t = document.querySelector(".live-transcript");
    const a = document.querySelector(".live-stage > .live-answers");
    return t.scrollHeight > t.clientHeight && a.scrollHeight > a.clientHeight;
  }, null, { timeout: 10000 });
}

test("the transcript and the cards keep their width as they begin to scroll, the cards ending where the session's bar ends", async () => {
  await withLive(async ({ browser, fake }) => {
    const { page, emit, start } = await livePage(browser, fake);
    await page.setViewportSize({ width: 1280, height: 800 });
    await start();
    const widths = () =>
      page.evaluate(() => {
        const t = document.querySelector(".live-transcript");
        const a = document.querySelector(".live-stage > .live-answers");
        const card = a.querySelector(".answer-card");
        return {
          lines: t.clientWidth,
          card: card ? Math.round(card.getBoundingClientRect().width) : null,
          cardEnd: card ? Math.round(card.getBoundingClientRect().right) : null,
          barEnd: Math.round(document.querySelector(".live-controls").getBoundingClientRect().right),
          scrolling: [t.scrollHeight > t.clientHeight, a.scrollHeight > a.clientHeight],
        };
      });
    await emit("transcript-event", { kind: "final", source: "mic", text: "Hello." });
    await askNumbered(emit, 0);
    await page.locator(".answer-card").first().waitFor();
    const before = await widths();
    assert.deepEqual(before.scrolling, [false, false]);
    assert.equal(before.cardEnd, before.barEnd, "the card ends where the bar above ends");
    await talkUntilBothScroll(page, emit);
    const after = await widths();
    assert.equal(after.lines, before.lines, "the transcript's lines keep their width");
    assert.equal(after.card, before.card, "the cards keep their width");
    assert.equal(after.cardEnd, after.barEnd, "the cards end where the bar above ends");
  });
});

// How a web view may draw a scroll bar: as the page styles it, taking room
// only once there is something to scroll (no kept gutter), or over the
// content, taking no room at all.
const SCROLL_BARS = [
  { way: "as styled", css: "" },
  { way: "taking room only once needed", css: ".live-transcript, .live-stage > .live-answers { overflow-y: auto !important; scrollbar-gutter: auto !important; }" },
  { way: "drawn over the content", css: ".live-transcript::-webkit-scrollbar, .live-stage > .live-answers::-webkit-scrollbar { width: 0 !important; }" },
];

test("the other side's first sound and words step nothing, and the cards end where the session's bar ends, whatever the scroll bar", async () => {
  for (const { way, css } of SCROLL_BARS) {
    await withLive(async ({ browser, fake }) => {
      // The other side: silent, then sound that is not speech yet, then speech.
      let other = { lastSignalAgoMs: null, speechMs: 0 };
      const level = (l) => ({ levelDbfs: -30, peak: 0.1, clippedSamples: 0, listeningMs: 6000, ...l });
      const { page, emit, start } = await livePage(browser, fake, {
        commands: {
          transcript_bridge_levels: () => ({ mic: level({ lastSignalAgoMs: 100, speechMs: 900 }), loopback: level(other) }),
          capture_session_devices: () => ({
            mic: { devices: [{ id: "m", name: "Built-in Microphone" }], current: "Built-in Microphone" },
            loopback: { devices: [{ id: "l", name: "Monitor of Built-in Audio" }], current: "Monitor of Built-in Audio" },
          }),
        },
      });
      if (css) await page.addStyleTag({ content: css });
      await page.setViewportSize({ width: 1280, height: 800 });
      await start();
      const measure = () =>
        page.evaluate(() => {
          const top = (s) => Math.round(document.querySelector(s).getBoundingClientRect().top);
          const card = document.querySelector(".live-answers .answer-card");
          const t = document.querySelector(".live-transcript");
          const a = document.querySelector(".live-stage > .live-answers");
          return {
            tops: [top(".live-transcript"), top(".live-answers"), top(".live-typed")],
            card: card ? [Math.round(card.getBoundingClientRect().width), Math.round(card.getBoundingClientRect().right)] : null,
            barEnd: Math.round(document.querySelector(".live-controls").getBoundingClientRect().right),
            scrolling: t.scrollHeight > t.clientHeight && a.scrollHeight > a.clientHeight,
          };
        });
      await page.locator('.source-status[data-source="mic"][data-status="heard"]').waitFor();
      await emit("transcript-event", { kind: "final", source: "mic", text: "Hello, can you hear me?" });
      await page.locator('.live-transcript li[data-source="mic"]').waitFor();
      const before = await measure();
      other = { lastSignalAgoMs: 100, speechMs: 0 };
      await page.locator('.source-status[data-source="loopback"][data-status="no_speech"]').waitFor();
      assert.deepEqual((await measure()).tops, before.tops, `${way}: the other side's first sound moved the stage`);
      other = { lastSignalAgoMs: 100, speechMs: 900 };
      await page.locator('.source-status[data-source="loopback"][data-status="heard"]').waitFor();
      await emit("transcript-event", { kind: "final", source: "loopback", text: "Yes, I can hear you." });
      await page.locator('.live-transcript li[data-source="loopback"]').waitFor();
      assert.deepEqual((await measure()).tops, before.tops, `${way}: the other side's first words moved the stage`);

      await askNumbered(emit, 0);
      await page.locator(".answer-card").first().waitFor();
      const first = await measure();
      assert.equal(first.card[1], first.barEnd, `${way}: the first card ends where the bar ends`);
      await talkUntilBothScroll(page, emit);
      // The scroll bar's room is placed once it is drawn: a moment, on a busy machine.
      let after = await measure();
      for (const deadline = Date.now() + 5000; Date.now() < deadline && after.card.join() !== first.card.join(); after = await measure()) await page.waitForTimeout(50);
      assert.deepEqual(after.card, first.card, `${way}: the cards keep their width and end once they scroll`);
    });
  }
});
