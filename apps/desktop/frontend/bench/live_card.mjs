// Live card benchmark: in Debian's Chromium, the time from the final
// transcript event of a question (with the trigger and answer context the
// back end sends after it) to the first text of its answer card, streamed
// from the fake account service on 127.0.0.1; and the page's cost of one
// transcript event in a long session. Needs the built pages (npx vite build;
// BV_FRONTEND_DIST names another output folder).
//   node bench/live_card.mjs [questions]
import { performance } from "node:perf_hooks";
import { applyTranscript } from "../src/lib/live/transcript.js";
import { livePage, withLive } from "../e2e/liveBrowser.mjs";

const QUESTIONS = Number(process.argv[2]) || 30;

function quantiles(values) {
  const v = [...values].sort((a, b) => a - b);
  const at = (q) => v[Math.min(v.length - 1, Math.floor(q * v.length))];
  return { n: v.length, median: at(0.5), p95: at(0.95), max: v[v.length - 1] };
}

const ms = (x) => `${x.toFixed(1)} ms`;

async function cardLatency() {
  const out = [];
  await withLive(async ({ browser, fake }) => {
    const { page, start, askEvents } = await livePage(browser, fake);
    await start();
    for (let i = 0; i < QUESTIONS; i++) {
      const question = `Question number ${i}: how do I guard shared state?`;
      // Timed inside the page: from the final event to the card's first text.
      const elapsed = await page.evaluate(
        ([events, q]) =>
          new Promise((resolve) => {
            const seen = () => [...document.querySelectorAll(".answer-card")].find((c) => c.getAttribute("aria-label") === q && c.querySelector(".answer-card-text"));
            let t0 = 0;
            const obs = new MutationObserver(() => {
              if (t0 && seen()) {
                obs.disconnect();
                resolve(performance.now() - t0);
              }
            });
            obs.observe(document.body, { subtree: true, childList: true, characterData: true });
            for (const [event, payload] of events) {
              if (event === "transcript-event" && payload.kind === "final") t0 = performance.now();
              window.__bvEmit(event, payload);
            }
          }),
        [askEvents(question, `corr-${i}`), question],
      );
      out.push(elapsed);
    }
  });
  return quantiles(out);
}

function transcriptEventCost(lines) {
  let state = Array.from({ length: lines }, (_, i) => ({ id: `l${i}`, source: i % 2 ? "mic" : "loopback", text: "a line of speech", final: true, open: false }));
  let n = 0;
  const newId = () => `n${n++}`;
  const rounds = 20000;
  const t0 = performance.now();
  for (let i = 0; i < rounds; i++) {
    const kind = i % 4 === 3 ? "final" : "interim";
    state = applyTranscript(state, { kind, source: "loopback", text: `words ${i}` }, { now: i, newId }).lines;
    if (state.length > lines) state = state.slice(-lines);
  }
  return ((performance.now() - t0) / rounds) * 1000;
}

const card = await cardLatency();
console.log(`final transcript event to the card's first text, ${card.n} questions: median ${ms(card.median)}, p95 ${ms(card.p95)}, max ${ms(card.max)} (target < 300 ms)`);
for (const lines of [100, 2000]) console.log(`one transcript event with ${lines} lines on the page: ${transcriptEventCost(lines).toFixed(2)} µs`);
