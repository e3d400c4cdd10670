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
      await page.getByText("Ready, 40.0 MB").waitFor();
      // Below the window's top bar.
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
    update_ready: () => null,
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
export async function openLookPage(browser, fake, { path, heading, commands, act, signedOut = false }, { theme, viewport = FULL_WINDOW, answers } = {}) {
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
