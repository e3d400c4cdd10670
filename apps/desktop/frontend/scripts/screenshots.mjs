// Screenshots of the program for the public website's tour and help pages,
// light and dark, written as WebP under public/ (their list, sizes and alt
// texts are in src/site/screenshots.js). They show the program's own pages,
// built as the program embeds them, in Debian's Chromium with the look
// tests' machinery: signed in on a connected computer against the fake
// account service, a back end that answers as a quiet computer with kept
// folders, the clock fixed, each page shot once it holds still. Chromium
// encodes the WebP itself, so nothing else is needed.
//
// Re-run after a change of look of the pages they show, and review every
// picture before committing it:
//   make site-shots                                 (from the top folder: the build's front end)
//   npm run build && npm run shots                  (here: the front end of dist/)
//   npm run shots -- /tour/practice                 (only those named)
//   BV_SHOTS_REVIEW=/tmp/shots npm run shots        (also a PNG of each, to look at)
// It takes about a minute. The tests check that every picture a page shows
// is in the table as WebP of its stated size; they never shoot anew.
import { generateKeyPairSync, sign } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { installShellBridge, scriptedBackEnd, withBrowser } from "../e2e/browser.mjs";
import { startFakeAccountServer } from "../e2e/fakeAccountServer.mjs";
import { FIXED_TIME, openLookPage, stableShot } from "../e2e/lookPages.mjs";
import { computer, until, viewerPage } from "../e2e/viewerBrowser.mjs";
import { SCREENSHOTS, screenshotFile, THEMES } from "../src/site/screenshots.js";

const PUBLIC = new URL("../public/", import.meta.url).pathname;
const REVIEW = process.env.BV_SHOTS_REVIEW || null;
// Lossy at this quality keeps text crisp and each picture in tens of KB.
const QUALITY = 0.82;

// The kept folder the pictures search, and what its files say.
const NOTES = { source_id: "s1", display_path: "/home/u/work-notes", file_count: 48, chunk_count: 1210, failed_file_count: 0, skipped_files: [],
  last_indexed_at: "2026-12-16T08:00:00Z", waiting: null, cloud_reading: false };
const RUNBOOK = [
  "# Deploys",
  "",
  "Deploys run from the release pipeline on weekdays between 09:00 and 16:00.",
  "Each release is an image tag; the pipeline keeps the last five tags.",
  "",
  "## Rolling back",
  "",
  "Rollbacks redeploy the previous image tag from the release list.",
  "A rollback takes about two minutes and needs no database change,",
  "because migrations are written to work with the previous release.",
  "",
  "## When it fails",
  "",
  "The platform team's on-call engineer is paged first, then the",
  "service owner after fifteen minutes.",
  "",
].join("\n");
const PASSAGES = [
  { chunk_id: "c1", source_id: "s1", relative_path: "runbooks/deploys.md", text: "Rollbacks redeploy the previous image tag from the release list. A rollback takes about two minutes and needs no database change.", context_header: "Deploys > Rolling back", origin: "local_folder", page: null, code: null, injection_flag: null, read_with_cloud: false },
  { chunk_id: "c2", source_id: "s1", relative_path: "scripts/rollback.sh", text: "TAG=$(release-list --previous)\nkubectl set image deploy/api api=registry/api:$TAG", context_header: null, origin: "local_folder", page: null, code: { lineStart: 12, lineEnd: 13 }, injection_flag: null, read_with_cloud: false },
  { chunk_id: "c3", source_id: "s1", relative_path: "reviews/2026-q3-incidents.pdf", text: "The September outage was ended by a rollback to the previous release within four minutes of the page.", context_header: "Incident review", origin: "local_folder", page: 3, code: null, injection_flag: null, read_with_cloud: false },
];
const QUIET_KNOWLEDGE = {
  folder_grant_list: () => [NOTES],
  local_retrieval_search: () => PASSAGES,
  kept_file_read: ({ relativePath }) => (relativePath === "runbooks/deploys.md" ? [...Buffer.from(RUNBOOK, "utf8")] : []),
};

async function searchKnowledge(open) {
  const { page } = await open("/knowledge", "Knowledge", QUIET_KNOWLEDGE);
  await page.getByLabel("Search your material").fill("How do we roll back a bad deploy?");
  await page.getByRole("button", { name: "Search", exact: true }).click();
  await page.getByRole("list", { name: "Passages" }).waitFor();
  return page;
}

// Scrolls the window until the element stands just below the window's top bar.
async function scrollUnderTopBar(page, selector) {
  await page.evaluate((sel) => {
    const el = document.querySelector(sel);
    const bar = document.querySelector(".shell-bar").getBoundingClientRect().bottom;
    window.scrollBy(0, el.getBoundingClientRect().top - bar - 16);
  }, selector);
}

// The account on this computer, as the program serves it under its own
// origin: the fake account service behind "/__account", the services only an
// online account gives refused as the program refuses them, and no relay.
const REMOTE_ONLY = /^\/(knowledge|transcript-repair|live|prep|session-files|practice|questions|question-check|screenshots|cloud-reading|ocr|answers|realtime|interviews|debriefs|prompts|exports)(\/|$)/;
function accountOnThisComputer(fake, origin) {
  return {
    answers: { account_service_address: () => `${origin}/__account` },
    before: async (page) => {
      await page.addInitScript(() => {
        window.WebSocket = undefined;
      });
      await page.route(`${origin}/__account/**`, async (route) => {
        const url = new URL(route.request().url());
        const path = url.pathname.slice("/__account".length);
        if (REMOTE_ONLY.test(path)) {
          return route.fulfill({ status: 503, contentType: "application/json", body: JSON.stringify({ error: { code: "service.not_available", message: "This needs a Brisvander account online. The account on this computer doesn't offer it." } }) });
        }
        return route.fulfill({ response: await route.fetch({ url: fake.url + path + url.search }) });
      });
    },
  };
}

// What each picture shows: a function that opens the page in the theme and
// brings it to the moment shot.
const SCENES = {
  // A session of the account on this computer, as a new user has it: answers
  // from this computer only, each card the passage's own answer.
  async "/tour/live-answers"({ open, fake, origin }) {
    const account = accountOnThisComputer(fake, origin);
    const { page } = await open("/live", "Live", {
      ...account.answers,
      transcript_bridge_stats: () => ({ billedSeconds: 0 }),
      live_compact_window_set_click_through: () => false,
      // Both sources heard for a while: their bars stand still.
      transcript_bridge_levels: () => ({
        mic: { levelDbfs: -22, peak: 0.4, clippedSamples: 0, listeningMs: 60000, lastSignalAgoMs: 200, speechMs: 21000 },
        loopback: { levelDbfs: -28, peak: 0.3, clippedSamples: 0, listeningMs: 60000, lastSignalAgoMs: 100, speechMs: 26000 },
      }),
    }, { before: account.before });
    await page.locator(".live-choice-single").waitFor();
    await page.getByLabel("I have told the other participants.").check();
    await page.getByLabel("I confirm that this is practice only.").check();
    await page.getByRole("button", { name: "Start", exact: true }).click();
    await page.getByText("Live capture started.").waitFor();
    const emit = (event, payload) => page.evaluate(([e, p]) => window.__bvEmit(e, p), [event, payload]);
    const say = (n, source, text) => emit("transcript-event", { kind: "final", source, text, spanStartMicros: n * 5e6, spanEndMicros: n * 5e6 + 3e6 });
    const ask = async (n, question, passage, answer) => {
      const correlationId = `corr-${n}`;
      await say(n, "loopback", question);
      await emit("question-trigger-event", { kind: "triggered", source: "loopback", text: question, normalizedText: question.toLowerCase(), correlationId, relation: "new" });
      await emit("live-answer-context-event", {
        source: "loopback", normalizedText: question.toLowerCase(), askedAs: question, correlationId, answerPath: "instant_only",
        instantCard: { text: answer, passage },
        evidence: [{ chunkId: `k${n}`, text: passage, origin: "local_folder", sourceId: "s1", relativePath: "runbooks/deploys.md", contextHeader: "Deploys" }],
      });
      await page.getByRole("article", { name: question }).locator(".answer-card-text", { hasText: answer }).waitFor();
    };
    await say(0, "mic", "Sure, I ran the release process on that team for a year.");
    await ask(1, "How did you roll back a bad deploy?", "Rollbacks redeploy the previous image tag from the release list. A rollback takes about two minutes and needs no database change.",
      "Rollbacks redeploy the previous image tag from the release list.");
    await ask(3, "Who was paged when a deploy failed?", "The platform team's on-call engineer is paged first, then the service owner after fifteen minutes.",
      "The platform team's on-call engineer is paged first, then the service owner after fifteen minutes.");
    // The session's controls, its transcript and both cards in view.
    await scrollUnderTopBar(page, ".live-controls");
    return page;
  },

  async "/tour/ask"({ open }) {
    return searchKnowledge(open);
  },

  async "/tour/sources"({ open }) {
    const page = await searchKnowledge(open);
    await page.getByRole("button", { name: "Open the file" }).first().click();
    await page.getByRole("dialog", { name: "runbooks/deploys.md" }).getByText("Rolling back").waitFor();
    return page;
  },

  async "/tour/practice"({ open }) {
    const question = { id: "a".repeat(64), text: "How do you roll back a bad deploy?", origin: "heading", sourceId: "s1", relativePath: "runbooks/deploys.md", topic: "Deploys", attempts: 1, lastCoverage: 0.4, lastPractisedAtMs: null };
    const { page } = await open("/practice?source=local", "Practice on this computer", {
      models_state: () => ({ models: ["embedder", "reranker", "answer_check"].map((id) => ({ id, status: "ready" })) }),
      folder_grant_list: () => [NOTES],
      practice_weak_spots: () => [],
      practice_asked_questions: () => ({ questions: [], total: 0 }),
      practice_note_questions: () => ({ questions: [question], next: null }),
      practice_feedback: () => ({
        noAnswer: false, coverage: 0.67,
        covered: ["Rollbacks redeploy the previous image tag.", "A rollback takes about two minutes."],
        notMentioned: ["It needs no database change."], notInNotes: [],
        source: { relativePath: "runbooks/deploys.md", contextHeader: "Rolling back", page: null },
      }),
    });
    await page.getByRole("heading", { name: question.text }).waitFor();
    await page.getByLabel("Your answer").fill("I'd redeploy the previous image tag from the release list. It takes about two minutes.");
    await page.getByRole("button", { name: "Check against my notes" }).click();
    await page.getByText("You covered 67% of your notes' answer.").waitFor();
    return page;
  },

  async "/tour/private"({ open }) {
    const ended = Date.parse("2026-12-15T16:42:00Z");
    const session = {
      id: "p1", endedAtMs: ended, startedAtMs: ended - 38 * 60000, durationSeconds: 38 * 60, questions: 4, answered: 3, skipped: 1,
      items: [
        { question: "What was your part in the billing migration?", answer: "I led the move of invoices to the new ledger and wrote the reconciliation checks." },
        { question: "How did you keep both systems in step?", answer: "Every night a job compared totals per customer and flagged any difference over one cent." },
        { question: "What would you do differently?", answer: "Start the reconciliation reports a month earlier, before the first customers moved." },
        { question: "Do you have questions for us?", answer: "" },
      ],
    };
    // Titled by its kind and the date and time it started, in the browser's own zone.
    const { page } = await open("/history/this-computer/p1", null, {
      private_session_get: () => session,
      private_session_list: () => ({ sessions: [session], total: 1 }),
      egress_summary: () => [],
    });
    await page.getByRole("heading", { name: /^Private session, / }).waitFor({ timeout: 30000 });
    await page.getByText("Nothing left this computer during this session.").waitFor();
    return page;
  },

  async "/tour/phone"({ fake, browser, track, theme, viewport, origin }) {
    const desk = computer(fake);
    const relay = desk.start();
    track({ close: async () => desk.end() });
    await until(() => relay.joined, "the computer's relay session");
    const { page, close } = await viewerPage(browser, fake);
    track({ close: async () => close() });
    track(page);
    await page.setViewportSize(viewport);
    await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
    await page.clock.setFixedTime(FIXED_TIME);
    await page.goto(`${origin}/live`);
    await page.getByRole("heading", { name: "Questions" }).waitFor();
    const asked = [
      ["How did you roll back a bad deploy?", "We redeployed the previous image tag from the release list; it took about two minutes."],
      ["Who was paged when a deploy failed?", "The platform team's on-call engineer, then the service owner after fifteen minutes."],
    ];
    asked.forEach(([q, a], i) => {
      relay.publish("question.detected", { id: `q${i}`, source: "loopback", text: q });
      relay.publish("answer.started", { id: `c${i}`, question: q });
      relay.publish("answer.completed", { id: `c${i}`, text: a });
    });
    await until(async () => (await page.locator(".answer-card-text").allTextContents()).length === asked.length, "the answers on the phone");
    return page;
  },

  async "/help/set-up-brisvander/sign-in"({ fake, browser, track, theme, viewport, origin }) {
    // The account service on this computer, as the program serves it.
    const backEnd = scriptedBackEnd({
      account_service_address: () => `${origin}/__account`,
      desktop_platform_info: () => ({ os: "linux" }),
      keychain_heads_up_needed: () => ({ needed: false, prompts: 0 }),
      index_bundle_synced_list: () => [],
    });
    const page = track(await browser.newPage());
    await page.setViewportSize(viewport);
    await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
    await page.clock.setFixedTime(FIXED_TIME);
    await page.exposeFunction("__bvBackEnd", (command, args) => backEnd.invoke(command, args));
    await page.addInitScript(installShellBridge);
    await page.route(`${origin}/__account/**`, async (route) => {
      const url = new URL(route.request().url());
      route.fulfill({ response: await route.fetch({ url: fake.url + url.pathname.slice("/__account".length) + url.search }) });
    });
    await page.goto(`${origin}/signin`);
    await page.getByRole("heading", { name: "Sign in to Brisvander" }).waitFor();
    await page.locator(".signin-built-in").waitFor();
    return page;
  },

  async "/help/set-up-brisvander/finish-setting-up"({ open }) {
    const { page } = await open("/home", "Home", {
      folder_grant_list: () => [],
      models_state: () => ({ models: [
        { id: "embedder", status: "downloading", sizeBytes: 130e6, doneBytes: 52e6 },
        { id: "reranker", status: "downloading", sizeBytes: 90e6, doneBytes: 36e6 },
      ] }),
    });
    await page.getByText("1 of 4 done").waitFor();
    return page;
  },

  async "/help/allow-microphone-and-system-audio/sound-check"({ open }) {
    let reads = 0;
    const { page } = await open("/settings/computer", "Memory and speed", {
      audio_default_input_name: () => "USB Microphone",
      speech_model_state: () => ({ status: "ready" }),
      sound_probe_start: () => null,
      sound_probe_stop: () => null,
      // Quiet before the tone, the tone heard after it.
      sound_probe_read: () => {
        reads++;
        return {
          mic: { samples: 3200, nonzero: 3100, peak: 0.2, rms: 0.05 },
          loopback: { samples: 3200, nonzero: 3200, peak: reads > 5 ? 0.3 : 0.001, rms: 0.01 },
          micFailure: "", loopbackFailure: "", expired: false, soundServerFix: null,
        };
      },
    });
    // The check times its tone by the clock, which must run for it.
    await page.clock.setSystemTime(FIXED_TIME);
    const section = page.getByRole("region", { name: "Microphone" });
    await section.getByText("Brisvander listens with USB Microphone.").waitFor();
    await section.getByRole("button", { name: "Check sound" }).click();
    await until(async () => (await section.locator('[data-state="Ready"]').count()) === 2, "both sources ready");
    await scrollUnderTopBar(page, "#microphone-title");
    return page;
  },

  async "/help/add-files-and-folders/keep-a-folder"({ open }) {
    const { page } = await open("/knowledge", "Knowledge", {
      folder_grant_list: () => [],
      folder_pick: () => "/home/u/work-notes",
      folder_grant_dry_run: () => ({
        file_count: 48, estimated_chunks: 1210, estimated_seconds: 95, tier: "Optimal",
        skipped_by_reason: { git_ignored: 14, secret_pattern: 2 },
        skipped_files: [
          { reason: "git_ignored", description: "matches a .gitignore/.ignore rule", files: [], count: 14 },
          { reason: "secret_pattern", description: "matches a secret-file naming pattern", files: [], count: 2 },
        ],
      }),
    });
    await page.getByRole("button", { name: "Keep a folder" }).click();
    await page.getByRole("region", { name: "Keep this folder?" }).waitFor();
    return page;
  },
};

async function encodeWebp(browser, png) {
  const page = await browser.newPage();
  try {
    const url = await page.evaluate(async ([b64, quality]) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      canvas.getContext("2d").drawImage(img, 0, 0);
      return canvas.toDataURL("image/webp", quality);
    }, [png.toString("base64"), QUALITY]);
    if (!url.startsWith("data:image/webp;base64,")) throw new Error("this Chromium does not encode WebP");
    return Buffer.from(url.slice(url.indexOf(",") + 1), "base64");
  } finally {
    await page.close();
  }
}

function write(file, bytes) {
  mkdirSync(dirname(file), { recursive: true });
  writeFileSync(file, bytes);
}

async function main() {
  const wanted = process.argv.slice(2);
  const shots = SCREENSHOTS.filter((s) => !wanted.length || wanted.includes(s.path));
  for (const s of shots) if (!SCENES[s.path]) throw new Error(`no scene for ${s.path}`);
  if (!shots.length) throw new Error(`none of ${wanted.join(" ")} is a screenshot of the site`);
  await withBrowser(async ({ browser, origin }) => {
    for (const shot of shots) {
      for (const theme of THEMES) {
        // A fresh account service for each picture: no state carries over.
        const fake = await startFakeAccountServer({ webOrigin: origin });
        fake.webOrigin = origin;
        const viewport = { width: shot.width, height: shot.height };
        // Whatever a scene opens is closed after its picture.
        const opened = [];
        const track = (thing) => (opened.push(thing), thing);
        const open = async (path, heading, answers, { before } = {}) => {
          const r = await openLookPage(browser, fake, { path, heading }, { theme, viewport, answers: { ...QUIET_KNOWLEDGE, ...answers }, before });
          track(r.page);
          return r;
        };
        try {
          const page = await SCENES[shot.path]({ open, track, fake, browser, origin, theme, viewport });
          const png = await stableShot(page);
          const webp = await encodeWebp(browser, png);
          const file = screenshotFile(shot.path, theme);
          write(join(PUBLIC, file), webp);
          if (REVIEW) write(join(REVIEW, file.replace(/\.webp$/, ".png")), png);
          console.log(`${file}: ${webp.length} bytes`);
        } finally {
          for (const p of opened.reverse()) await p.close().catch(() => {});
          await fake.close();
        }
      }
    }
  });
}

await main();
