// What the look tests share: every application page drawn on the desktop in
// Debian's Chromium, signed in on a connected computer against the fake
// account service, with a back end that answers as a quiet computer with one
// kept folder would, the clock fixed, and a screenshot taken once the page
// holds still.
import { generateKeyPairSync, sign } from "node:crypto";
import { installShellBridge, scriptedBackEnd } from "./browser.mjs";

// The application's pages: the path, the heading that says it has drawn,
// and the name of its reference image.
export const APP_PAGES = [
  { name: "home", path: "/home", heading: "Home" },
  { name: "live", path: "/live", heading: "Live" },
  { name: "practice", path: "/practice", heading: "Practice" },
  { name: "knowledge", path: "/knowledge", heading: "Knowledge" },
  { name: "history", path: "/history", heading: "History" },
  { name: "settings", path: "/settings/account", heading: "Profile" },
  { name: "settings-devices", path: "/settings/devices", heading: "Connected computers" },
  { name: "settings-answers", path: "/settings/answers", heading: "Answers" },
  { name: "settings-appearance", path: "/settings/appearance", heading: "Appearance" },
  { name: "settings-notifications", path: "/settings/notifications", heading: "Notifications" },
  { name: "settings-privacy", path: "/settings/privacy", heading: "Export your data" },
  { name: "settings-computer", path: "/settings/computer", heading: "Memory and speed" },
  // The same pages while the search model's download failed offline.
  { name: "home-models-failed", path: "/home", heading: "Home", commands: () => ({ models_state: failedOffline }) },
  { name: "settings-computer-models-failed", path: "/settings/computer", heading: "Memory and speed", commands: () => ({ models_state: failedOffline }) },
  // The models this version uses, and those it does not.
  {
    name: "settings-computer-models",
    path: "/settings/computer",
    heading: "Memory and speed",
    commands: () => ({ speech_model_state: () => ({ status: "ready", sizeBytes: 40000000, doneBytes: 40000000 }) }),
    act: async (page) => {
      await page.getByText("Not used in this version").first().waitFor();
      await page.locator('[data-model="speech"] .badge', { hasText: "Ready" }).waitFor();
      // Below the window's top bar.
      await page.locator("#models-title").evaluate((el) => window.scrollTo(0, el.getBoundingClientRect().top + window.scrollY - 80));
    },
  },
  // The models' download under way: each state's badge, a download's bar.
  {
    name: "settings-computer-models-downloading",
    path: "/settings/computer",
    heading: "Memory and speed",
    commands: () => ({ models_state: downloading, speech_model_state: () => ({ status: "missing", sizeBytes: 40000000, doneBytes: 0 }) }),
    act: async (page) => {
      await page.locator('[data-model="embedder"] progress').waitFor();
      await page.locator('[data-model="speech"] .badge', { hasText: "Not downloaded" }).waitFor();
      await page.locator("#models-title").evaluate((el) => window.scrollTo(0, el.getBoundingClientRect().top + window.scrollY - 80));
    },
  },
  // Practice while the ranking model waits for its download: the check says
  // which download it waits for and that it needs the internet.
  {
    name: "practice-waiting",
    path: "/practice?source=local",
    heading: "Practice",
    commands: () => ({ ...PRACTICE, models_state: rerankerWaiting }),
    act: async (page) => {
      await page.getByRole("heading", { name: "What is a mutex?" }).waitFor();
      await page.getByLabel("Your answer").fill("A mutex lets one thread in at a time.");
    },
  },
  // Knowledge with a failed search, a folder that couldn't be kept and its
  // toast: every failure in the one look of an error.
  {
    name: "knowledge-failures",
    path: "/knowledge",
    heading: "Knowledge",
    commands: () => ({
      local_retrieval_search: () => {
        throw new Error("the index could not be read");
      },
      folder_pick: () => "/home/u/talks",
      folder_grant_dry_run: () => ({ file_count: 3, estimated_chunks: 40, estimated_text_bytes: 9000, estimated_seconds: 12, tier: "Optimal", skipped_count: 0, skipped_by_reason: {}, skipped_files: [] }),
      folder_grant_create: () => {
        throw new Error("the folder was revoked while it was being indexed");
      },
    }),
    act: async (page) => {
      await page.getByRole("searchbox").first().fill("threads");
      await page.getByRole("button", { name: "Search", exact: true }).first().click();
      await page.getByText("Couldn't search", { exact: false }).first().waitFor();
      await page.getByRole("button", { name: "Keep a folder" }).click();
      await page.getByRole("button", { name: "Keep this folder" }).click();
      await page.locator(".keeping-failed").waitFor();
      // Held in sight: a toast stays while the pointer is on it.
      await page.locator(".toast.error-message").hover();
    },
  },
  // A session running: the statuses in one bar, a line of each side, and a
  // card answered from a kept file.
  {
    name: "live-running",
    path: "/live",
    heading: "Live",
    commands: () => ({
      local_retrieval_search: () => [],
      transcript_bridge_stats: () => ({ billedSeconds: 0 }),
      live_compact_window_set_click_through: () => false,
    }),
    act: async (page) => {
      await page.getByLabel("I have told the other participants.").check();
      await page.getByLabel("I confirm that this is practice only.").check();
      await page.getByRole("button", { name: "Start", exact: true }).click();
      await page.getByText("Live capture started.").waitFor();
      const emit = (event, payload) => page.evaluate(([e, p]) => window.__bvEmit(e, p), [event, payload]);
      const question = "How do I guard shared state between threads?";
      await emit("transcript-event", { kind: "final", source: "mic", text: "Sure, happy to go through it." });
      await emit("transcript-event", { kind: "final", source: "loopback", text: question, spanStartMicros: 0, spanEndMicros: 2_000_000 });
      await emit("question-trigger-event", { kind: "triggered", source: "loopback", text: question, normalizedText: question.toLowerCase(), correlationId: "c1", relation: "new" });
      await emit("live-answer-context-event", {
        source: "loopback", normalizedText: question.toLowerCase(), askedAs: question, correlationId: "c1", answerPath: "instant_then_refine",
        instantCard: { text: "Guard it with a lock.", passage: "A mutex guards the shared state: one thread at a time." },
        evidence: [{ chunkId: "k1", text: "Use a mutex to guard the shared state: one thread at a time holds it.", origin: "local_folder", sourceId: "s1", relativePath: "threads.md", contextHeader: "Locks" }],
      });
      await page.getByRole("button", { name: "Why not a semaphore?" }).waitFor();
    },
  },
  // The session just ended: its summary, with where to go next.
  {
    name: "live-summary",
    path: "/live",
    heading: "Live",
    commands: () => ({ local_retrieval_search: () => [], transcript_bridge_stats: () => ({ billedSeconds: 0 }) }),
    act: async (page) => {
      await page.getByLabel("I have told the other participants.").check();
      await page.getByLabel("I confirm that this is practice only.").check();
      await page.getByRole("button", { name: "Start", exact: true }).click();
      await page.getByText("Live capture started.").waitFor();
      await page.getByRole("button", { name: "End", exact: true }).click();
      await page.getByRole("heading", { name: "Session ended" }).waitFor();
    },
  },
  // The sound check before a session, neither source heard: the one Start
  // goes ahead anyway.
  {
    name: "live-sound-check",
    path: "/live",
    heading: "Live",
    commands: () => ({
      sound_probe_start: () => null,
      sound_probe_read: () => ({ mic: { samples: 4800, nonzero: 0, peak: 0, rms: 0 }, loopback: { samples: 4800, nonzero: 0, peak: 0, rms: 0 }, micFailure: null, loopbackFailure: null, expired: true, soundServerFix: null }),
    }),
    act: async (page) => {
      await page.getByRole("button", { name: "Start anyway" }).waitFor();
      // Scrolled once everything above the check has drawn, so it stays where the picture has it.
      await page.getByRole("button", { name: "Add files" }).waitFor();
      await page.waitForFunction(() => [...document.querySelectorAll(".sound-check-state")].filter((s) => s.textContent === "Needs a fix").length === 2);
      await page.locator("#sound-check").evaluate((el) => window.scrollTo(0, el.getBoundingClientRect().top + window.scrollY - 320));
    },
  },
  // A confirmation: its destructive confirm button is the dialog's one.
  {
    name: "knowledge-stop-keeping",
    path: "/knowledge",
    heading: "Knowledge",
    act: async (page) => {
      await page.getByRole("button", { name: "Stop keeping" }).click();
      await page.getByRole("alertdialog").waitFor();
    },
  },
  // The first-run guide at a step this computer has done.
  {
    name: "guide",
    path: "/home",
    heading: "Home",
    act: async (page) => {
      await page.evaluate(() => window.dispatchEvent(new Event("brisvander:guide-open")));
      const guide = page.getByRole("dialog");
      for (let i = 0; i < 3; i++) await guide.getByRole("button", { name: "Next" }).click();
      await guide.getByRole("heading", { name: /Connect this computer/ }).waitFor();
    },
  },
  // A drop-down open over its page, in the theme.
  {
    name: "settings-answers-open",
    path: "/settings/answers",
    heading: "Answers",
    act: async (page) => {
      await page.getByRole("combobox").first().click();
      await page.getByRole("listbox").waitFor();
    },
  },
  // The inbox with the models' failure in it.
  {
    name: "home-inbox",
    path: "/home",
    heading: "Home",
    commands: () => ({ models_state: failedOffline }),
    act: async (page) => {
      await page.getByRole("button", { name: /^Notifications \(1\)$/ }).click();
      await page.getByRole("dialog", { name: "Notifications" }).waitFor();
    },
  },
  // Pages the window opens outside the signed-in areas.
  { name: "not-found", path: "/no-such-page", heading: "Page not found" },
  {
    name: "signin",
    path: "/signin",
    heading: "Sign in to Brisvander",
    signedOut: true,
    commands: (fake) => ({ account_service_address: () => `${fake.webOrigin}/__account` }),
  },
];

export const THEMES = ["light", "dark"];
export const FULL_WINDOW = { width: 1280, height: 800 };
// The compact answers window as the program opens it.
export const COMPACT_WINDOW = { width: 420, height: 560 };

// 16 December 2026, 09:30 UTC: dates on the pages never move.
export const FIXED_TIME = new Date("2026-12-16T09:30:00Z");

// The search model's download failed for want of a connection; it is tried
// again by itself in half a minute.
const failedOffline = () => ({
  models: [
    { id: "embedder", status: "failed", sizeBytes: 23203878, doneBytes: 0, totalBytes: null, failure: "offline", retryAtMs: FIXED_TIME.getTime() + 30000 },
    { id: "reranker", status: "ready", sizeBytes: 23243912, doneBytes: 23243912, totalBytes: 23243912 },
  ],
});

// The models as the program reports them: the answer check and the repeated
// question models have no published checksums, so this version uses neither.
const MODELS = [
  { id: "embedder", status: "ready", sizeBytes: 23203878, doneBytes: 23203878, totalBytes: 23203878 },
  { id: "reranker", status: "ready", sizeBytes: 23243912, doneBytes: 23243912, totalBytes: 23243912 },
  { id: "answer_check", status: "waiting", sizeBytes: 220000000, doneBytes: 0, totalBytes: null, notInThisVersion: true },
  { id: "repeat_check", status: "waiting", sizeBytes: 86400000, doneBytes: 0, totalBytes: null, notInThisVersion: true },
  { id: "multilingual_rerank", status: "ready", sizeBytes: 30000000, doneBytes: 30000000, totalBytes: 30000000 },
];

// The search model two fifths down, the ranking model waiting its turn and
// the model for other languages failed for want of disk space.
const downloading = () => ({
  models: MODELS.map((m) =>
    m.id === "embedder"
      ? { ...m, status: "downloading", doneBytes: 9281551 }
      : m.id === "reranker"
        ? { ...m, status: "waiting", doneBytes: 0, totalBytes: null }
        : m.id === "multilingual_rerank"
          ? { ...m, status: "failed", doneBytes: 0, noSpace: { needBytes: 30000000, freeBytes: 1000000 } }
          : m,
  ),
});

const rerankerWaiting = () => ({ models: MODELS.map((m) => (m.id === "reranker" ? { ...m, status: "waiting", doneBytes: 0, totalBytes: null } : m)) });

const MUTEX = { id: "a".repeat(64), text: "What is a mutex?", origin: "heading", sourceId: "s1", relativePath: "threads.md", topic: "Threads", attempts: 0, lastCoverage: null, lastPractisedAtMs: null };
const PRACTICE = {
  practice_weak_spots: () => [],
  practice_asked_questions: () => ({ questions: [], total: 0 }),
  practice_note_questions: () => ({ questions: [MUTEX], next: null }),
};

const FOLDER = {
  source_id: "s1", display_path: "/home/u/notes", file_count: 12, chunk_count: 340, failed_file_count: 0, skipped_files: [],
  last_indexed_at: "2026-12-15T08:00:00Z", waiting: null, cloud_reading: false,
};

// `answers` adds to or replaces the quiet computer's answers, by command.
export function lookBackEnd(fake, answers = {}) {
  const { publicKey, privateKey } = generateKeyPairSync("ec", { namedCurve: "P-256" });
  fake.realtime.registerDevice("d1", { publicKey: publicKey.export({ format: "der", type: "spki" }).toString("base64url"), refreshToken: "device-r" });
  return scriptedBackEnd({
    account_service_address: () => fake.url,
    desktop_platform_info: () => ({ os: "linux" }),
    keychain_heads_up_needed: () => ({ needed: false, prompts: 0 }),
    session_token_load: ({ account }) => (account ? "device-r" : "refresh-1"),
    device_sign: ({ message }) => sign("sha256", Buffer.from(message, "utf8"), { key: privateKey, dsaEncoding: "der" }).toString("base64url"),
    models_state: () => ({ models: MODELS }),
    folder_grant_list: () => [FOLDER],
    index_bundle_synced_list: () => [],
    note_list: () => [],
    autostart_state: () => ({ enabled: false, offered: false }),
    private_session_list: () => ({ sessions: [], total: 0 }),
    capture_permission_status: () => ({ microphone: "granted", system_audio: "granted" }),
    capture_session_take_failures: () => [],
    live_shortcuts_set: () => [],
    local_retrieval_search: () => [],
    sound_settings_available: () => true,
    update_ready: () => null,
    update_check: () => ({ status: "unsupported" }),
    // No sound check here: a fixed clock never lets one finish.
    sound_probe_start: () => {
      throw new Error("no sound check in these pictures");
    },
    live_compact_window_state: () => ({
      active: true,
      clickThroughKey: "Ctrl+Shift+K",
      privateSession: false,
      answers: [
        { id: "a2", question: "And a process?", text: "", done: false, error: null },
        { id: "a1", question: "What is a thread?", text: "A unit of execution inside a process. Threads of one process share its memory.", done: true, error: null, chip: "Notes" },
      ],
    }),
    ...answers,
  });
}

// Opens one page of the application signed in, in the given theme, and
// waits until its heading shows. The theme comes from the system's scheme,
// as it does for a user who never chose one. A page's own `commands` (made
// from the fake) and then `answers` go to lookBackEnd; a `signedOut` page
// opens with no session; a page's `act` then does what its picture shows.
// `before(page)` runs before the page is opened (routes of its own).
export async function openLookPage(browser, fake, { path, heading, commands, act, signedOut = false }, { theme, viewport = FULL_WINDOW, answers, before } = {}) {
  const backEnd = lookBackEnd(fake, { ...(commands ? commands(fake) : {}), ...answers });
  const { accessToken } = fake.phoneSession("ws-1");
  const page = await browser.newPage();
  await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme: theme, reducedMotion: "reduce" });
  await page.clock.setFixedTime(FIXED_TIME);
  await page.exposeFunction("__bvBackEnd", (command, args) => backEnd.invoke(command, args));
  // The browser's profile keeps the session the other pages left.
  if (signedOut) await page.addInitScript(() => localStorage.clear());
  await page.addInitScript(installShellBridge, signedOut ? null : { accessToken, workspaceId: "ws-1" });
  if (before) await before(page);
  if (process.env.BV_E2E_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
  await page.goto(`${fake.webOrigin}${path}`);
  if (heading) await page.getByRole("heading", { name: heading, exact: true }).first().waitFor({ timeout: 30000 });
  if (act) await act(page);
  return { page, backEnd };
}

// A screenshot of the page once two in a row agree and no loading bar
// shows: late data, fonts and transitions have settled by then.
export async function stableShot(page, { timeoutMs = 30000 } = {}) {
  const start = Date.now();
  let last = null;
  for (;;) {
    await page.waitForFunction(() => !document.querySelector(".app-progress"), null, { timeout: timeoutMs });
    await page.evaluate(() => document.fonts.ready.then(() => null));
    const shot = await page.screenshot({ animations: "disabled", caret: "hide" });
    if (last && shot.equals(last)) return shot;
    if (Date.now() - start > timeoutMs) throw new Error(`the page at ${page.url()} never held still`);
    last = shot;
    await page.waitForTimeout(150);
  }
}

// The rules of a finished view, each a sentence per fault: no heading less
// than 16 px under a button above it, at most one primary button in a view
// (the page, or each open dialog on its own), every destructive action drawn
// as one (red text, border or fill), no two buttons touching, no control of
// a bar pushed onto a second line, no status of a bar broken over lines
// while the bar has room, a short form's button level with its field, a
// switch level with its label's words,
// every badge beside the text of its row,
// and no native drop-down where the web
// view would open the desktop's own pop-up list for it. nativeSelect: a
// phone's page, whose native drop-down opens the phone's own picker; it must
// then at least draw its box in the theme.
export async function viewLook(page, { nativeSelect = false } = {}) {
  return page.evaluate((nativeSelect) => {
    const out = [];
    const shown = (el) => {
      const r = el.getBoundingClientRect();
      const s = getComputedStyle(el);
      return r.width > 0 && r.height > 0 && s.visibility !== "hidden" && !el.closest(".visually-hidden");
    };
    const named = (el) => (el.getAttribute("aria-label") || el.textContent || el.value || "").trim().replace(/\s+/g, " ").slice(0, 40);
    const colour = (v) => {
      const probe = document.createElement("div");
      probe.style.color = v;
      document.body.appendChild(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    };
    const buttons = [...document.querySelectorAll("button, .button")].filter(shown);
    // A pop-up, menu or toast floats over the page: its buttons are in a layer of their own.
    const layer = (el) => {
      for (let e = el; e; e = e.parentElement) if (["absolute", "fixed"].includes(getComputedStyle(e).position)) return e;
      return null;
    };
    for (const h of [...document.querySelectorAll("h1, h2, h3, h4")].filter(shown)) {
      const hr = h.getBoundingClientRect();
      for (const b of buttons) {
        if (h.contains(b) || b.contains(h) || layer(h) !== layer(b)) continue;
        const br = b.getBoundingClientRect();
        const across = Math.min(hr.right, br.right) - Math.max(hr.left, br.left);
        const gap = hr.top - br.bottom;
        if (across > 0 && gap >= -0.5 && gap < 16) out.push(`the heading "${named(h)}" is ${Math.round(gap)}px under the button "${named(b)}"`);
      }
    }
    const DIALOG = '[role="dialog"][aria-modal="true"], [role="alertdialog"]';
    const dialogs = [...document.querySelectorAll(DIALOG)].filter(shown);
    for (const scope of [document.body, ...dialogs]) {
      const primaries = [...scope.querySelectorAll("button.primary, .button.primary")]
        .filter(shown)
        .filter((b) => (scope === document.body ? !b.closest(DIALOG) : true));
      if (primaries.length > 1) out.push(`${primaries.length} primary buttons in one view: ${primaries.map((b) => `"${named(b)}"`).join(", ")}`);
    }
    const red = new Set([colour("var(--color-danger)"), colour("var(--color-error-text)")]);
    const DESTRUCTIVE = /^(delete|remove|disconnect|forget|stop keeping|clear|erase|wipe|revoke|reset|end)\b/i;
    for (const b of buttons) {
      if (!DESTRUCTIVE.test(named(b))) continue;
      const s = getComputedStyle(b);
      if (![s.color, s.backgroundColor, s.borderTopColor].some((c) => red.has(c))) out.push(`the destructive action "${named(b)}" is drawn as an ordinary button`);
    }
    // Two buttons side by side, or one above the other, with no room between them.
    for (let i = 0; i < buttons.length; i++) {
      for (let j = i + 1; j < buttons.length; j++) {
        const [a, b] = [buttons[i], buttons[j]];
        if (a.contains(b) || b.contains(a) || layer(a) !== layer(b)) continue;
        const ar = a.getBoundingClientRect();
        const br = b.getBoundingClientRect();
        const acrossX = Math.min(ar.right, br.right) - Math.max(ar.left, br.left);
        const acrossY = Math.min(ar.bottom, br.bottom) - Math.max(ar.top, br.top);
        const gapX = Math.max(br.left - ar.right, ar.left - br.right);
        const gapY = Math.max(br.top - ar.bottom, ar.top - br.bottom);
        if ((acrossY > 0 && gapX > -0.5 && gapX < 4) || (acrossX > 0 && gapY > -0.5 && gapY < 4)) out.push(`the buttons "${named(a)}" and "${named(b)}" touch`);
      }
    }
    // A bar of controls keeps them on one line: a long status wraps in its own
    // place and never pushes a control onto a second line.
    // A phone's narrow screen lays its bars out on two rows by design.
    const bars = window.innerWidth >= 768 ? [...document.querySelectorAll('.live-controls, .shell-bar, [role="toolbar"]')].filter(shown) : [];
    for (const bar of bars) {
      // A pop-up opened from the bar (the inbox, a menu) floats over the page: its controls are not the bar's.
      const controls = [...bar.querySelectorAll("button, .button, a, input, .select")].filter(shown).filter((c) => layer(c) === layer(bar));
      if (controls.length < 2) continue;
      const top = Math.min(...controls.map((c) => c.getBoundingClientRect().top));
      for (const c of controls) {
        const r = c.getBoundingClientRect();
        if (r.top >= top + r.height / 2) out.push(`the bar "${bar.getAttribute("aria-label") || bar.className}" wraps "${named(c)}" onto a second line`);
      }
    }
    // A bar's status breaks over lines only when the bar has no room left
    // for it on one.
    for (const bar of bars) {
      const statuses = [...bar.querySelectorAll(":scope > p")].filter(shown);
      const style = getComputedStyle(bar);
      const inner = bar.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      const items = [...bar.children].filter(shown);
      const used = items.reduce((sum, el) => sum + el.getBoundingClientRect().width, 0) + (items.length - 1) * (parseFloat(style.columnGap) || 0);
      // What each status needs on one line, and the room the others leave.
      const need = statuses.map((p) => {
        const probe = p.cloneNode(true);
        probe.style.cssText = "position:absolute;visibility:hidden;white-space:nowrap;width:auto;flex:none";
        bar.appendChild(probe);
        const w = probe.getBoundingClientRect().width;
        probe.remove();
        return w;
      });
      const widths = statuses.map((p) => p.getBoundingClientRect().width);
      statuses.forEach((p, i) => {
        const lines = p.getBoundingClientRect().height / (parseFloat(getComputedStyle(p).lineHeight) || 20);
        if (lines < 1.5) return;
        const slack = statuses.reduce((sum, _, j) => (j === i ? sum : sum + Math.max(0, widths[j] - need[j])), 0);
        if (need[i] - widths[i] <= inner - used + slack) out.push(`the status "${named(p)}" breaks over lines in a bar with room for it on one`);
      });
    }
    // A bar's group of statuses puts one below another before it breaks one
    // that its width holds on a line.
    for (const group of bars.flatMap((bar) => [...bar.querySelectorAll(":scope > .live-bar-status")]).filter(shown)) {
      for (const p of [...group.querySelectorAll(":scope > p")].filter(shown)) {
        const lines = p.getBoundingClientRect().height / (parseFloat(getComputedStyle(p).lineHeight) || 20);
        const probe = p.cloneNode(true);
        probe.style.cssText = "position:absolute;visibility:hidden;white-space:nowrap;width:auto;flex:none";
        group.appendChild(probe);
        const need = probe.getBoundingClientRect().width;
        probe.remove();
        if (lines >= 1.5 && need <= group.clientWidth) out.push(`the status "${named(p)}" breaks over lines where a line of its own holds it`);
      }
    }
    // A short form's button stands level with its field.
    for (const form of [...document.querySelectorAll(".inline-form")].filter(shown)) {
      const field = [...form.querySelectorAll('input:not([type="checkbox"]):not([type="radio"]), textarea, .select')].find(shown);
      const button = [...form.querySelectorAll(":scope > button")].find(shown);
      if (!field || !button) continue;
      const f = field.getBoundingClientRect();
      const b = button.getBoundingClientRect();
      if (b.top >= f.bottom || f.top >= b.bottom) continue;  // on lines of their own
      const off = Math.round((b.top + b.bottom) / 2 - (f.top + f.bottom) / 2);
      if (Math.abs(off) > 2) out.push(`the button "${named(button)}" stands ${Math.abs(off)}px ${off > 0 ? "below" : "above"} the middle of its field`);
    }
    // A switch stands level with the words of its label, wherever in the
    // label they sit; words that wrap are measured by their whole block.
    for (const input of [...document.querySelectorAll('label > input[type="checkbox"][role="switch"]')].filter(shown)) {
      const label = input.parentElement;
      const walker = document.createTreeWalker(label, NodeFilter.SHOW_TEXT);
      const rects = [];
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        if (!n.textContent.trim() || !shown(n.parentElement)) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        rects.push(...[...range.getClientRects()].filter((q) => q.width > 0 && q.height > 0));
      }
      if (!rects.length) continue;
      const top = Math.min(...rects.map((q) => q.top));
      const bottom = Math.max(...rects.map((q) => q.bottom));
      const r = input.getBoundingClientRect();
      const off = Math.round((r.top + r.bottom) / 2 - (top + bottom) / 2);
      const words = label.textContent.trim().replace(/\s+/g, " ");
      if (Math.abs(off) > 2) out.push(`the switch "${words}" stands ${Math.abs(off)}px ${off > 0 ? "below" : "above"} the middle of its words`);
    }
    // A badge stands beside the text it is about, on its line.
    const lineOf = (node) => {
      if (node.nodeType === Node.TEXT_NODE) {
        if (!node.textContent.trim()) return null;
        const range = document.createRange();
        range.selectNodeContents(node);
        const rects = [...range.getClientRects()];
        return rects.length ? rects : null;
      }
      return node.nodeType === Node.ELEMENT_NODE && shown(node) ? [node.getBoundingClientRect()] : null;
    };
    for (const badge of [...document.querySelectorAll(".badge")].filter(shown)) {
      const br = badge.getBoundingClientRect();
      const beside = [badge.previousSibling, badge.nextSibling]
        .map((n) => (n && n.nodeType === Node.TEXT_NODE && !n.textContent.trim() ? (n === badge.previousSibling ? n.previousSibling : n.nextSibling) : n))
        .filter(Boolean)
        .flatMap((n) => lineOf(n) || []);
      const aligned = beside.some((r) => {
        const acrossY = Math.min(r.bottom, br.bottom) - Math.max(r.top, br.top);
        const gapX = Math.max(r.left - br.right, br.left - r.right);
        return acrossY >= br.height / 2 && gapX < 24;
      });
      if (!aligned) out.push(`the badge "${named(badge)}" is not beside the text of its row`);
    }
    const surface = colour("var(--color-surface)");
    for (const sel of [...document.querySelectorAll("select")].filter(shown)) {
      if (sel.multiple || sel.size > 1) continue;
      const s = getComputedStyle(sel);
      if (!nativeSelect) out.push(`the drop-down "${sel.name || named(sel)}" opens the web view's own pop-up list`);
      else if (s.appearance !== "none" || ![surface, colour("var(--color-surface-muted)")].includes(s.backgroundColor))
        out.push(`the drop-down "${sel.name || named(sel)}" is drawn ${s.appearance} on ${s.backgroundColor}, not in the theme`);
    }
    return out;
  }, nativeSelect);
}
