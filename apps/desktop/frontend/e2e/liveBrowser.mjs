// The live page in Debian's Chromium for the browser tests and the card
// benchmark: the built page behind a fake shell bridge whose back end lives
// in the caller and delivers the live events, against the fake account
// service (consent, the live session, the streamed answer) and its relay.
import { generateKeyPairSync, sign } from "node:crypto";
import { installShellBridge, scriptedBackEnd, withBrowser } from "./browser.mjs";
import { startFakeAccountServer } from "./fakeAccountServer.mjs";

export const ANSWER = "Use a mutex to guard the shared state.";
export const QUESTION = "How do I guard shared state between threads?";

function fakeBackEnd(fake, more = {}) {
  const { publicKey, privateKey } = generateKeyPairSync("ec", { namedCurve: "P-256" });
  fake.realtime.registerDevice("d1", { publicKey: publicKey.export({ format: "der", type: "spki" }).toString("base64url"), refreshToken: "device-r" });
  const commands = {
    account_service_address: () => fake.url,
    keychain_heads_up_needed: () => ({ needed: false, prompts: 0 }),
    session_token_load: ({ account }) => (account ? "device-r" : "refresh-1"),
    device_sign: ({ message }) => sign("sha256", Buffer.from(message, "utf8"), { key: privateKey, dsaEncoding: "der" }).toString("base64url"),
    models_state: () => ({ models: [{ id: "embedder", status: "ready" }, { id: "reranker", status: "ready" }] }),
    folder_grant_list: () => [],
    index_bundle_synced_list: () => [],
    note_list: () => [],
    autostart_state: () => ({ enabled: false, offered: false }),
    private_session_list: () => ({ sessions: [], total: 0 }),
    capture_permission_status: () => ({ microphone: "granted", system_audio: "granted" }),
    capture_session_take_failures: () => [],
    live_shortcuts_set: () => [],
    live_compact_window_set_click_through: () => false,
    local_retrieval_search: () => [],
    transcript_bridge_stats: () => ({ billedSeconds: 0 }),
    ...more,
  };
  return scriptedBackEnd(commands);
}

export async function until(check, what, timeoutMs = 10000) {
  const start = Date.now();
  while (!check()) {
    if (Date.now() - start > timeoutMs) throw new Error(`never saw ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// commands: more answers of the fake back end, by command.
// `before(page)` runs before the page is opened (init scripts of a test's own).
export async function livePage(browser, fake, { clock = false, commands = {}, before = null } = {}) {
  const backEnd = fakeBackEnd(fake, commands);
  const { accessToken } = fake.phoneSession("ws-1");
  const page = await browser.newPage();
  await page.exposeFunction("__bvBackEnd", (command, args) => backEnd.invoke(command, args));
  await page.addInitScript(installShellBridge, { accessToken, workspaceId: "ws-1" });
  if (clock) await page.clock.install();
  if (before) await before(page);
  if (process.env.BV_E2E_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
  await page.goto(`${fake.webOrigin}/live`);
  await page.getByRole("heading", { name: "Live", level: 1 }).waitFor();
  const emit = (event, payload) => page.evaluate(([e, p]) => window.__bvEmit(e, p), [event, payload]);
  // privately: answered only from this computer, its relay traffic sealed.
  const start = async ({ privately = false } = {}) => {
    if (privately) await page.getByRole("radio", { name: /Only this computer/ }).check();
    await page.getByLabel("I have told the other participants.").check();
    await page.getByLabel("I confirm that this is practice only.").check();
    // The one Start reads "Start anyway" while the sound check finds a source not ready.
    await page.getByRole("button", { name: /^Start( anyway)?$/ }).click();
    await page.getByText("Live capture started.").waitFor();
  };
  // The events the back end sends for one question heard on the other side.
  const askEvents = (question = QUESTION, correlationId = "corr-1") => [
    ["transcript-event", { kind: "interim", source: "loopback", text: question.split(" ").slice(0, 3).join(" ") }],
    ["transcript-event", { kind: "final", source: "loopback", text: question, spanStartMicros: 0, spanEndMicros: 2_000_000 }],
    ["question-trigger-event", { kind: "triggered", source: "loopback", text: question, normalizedText: question.toLowerCase(), correlationId, relation: "new" }],
    ["live-answer-context-event", {
      source: "loopback", normalizedText: question.toLowerCase(), askedAs: question, correlationId, answerPath: "instant_then_refine",
      instantCard: { text: "Guard it with a lock.", passage: "Locks guard state." },
      evidence: [{ chunkId: "k1", text: "Locks guard state.", origin: "local_folder", sourceId: "src-1" }],
    }],
  ];
  const ask = async (question, correlationId) => {
    for (const [event, payload] of askEvents(question, correlationId)) await emit(event, payload);
  };
  return { page, backEnd, emit, start, ask, askEvents };
}

export async function withLive(fn) {
  await withBrowser(async ({ browser, origin }) => {
    const fake = await startFakeAccountServer({ webOrigin: origin });
    fake.webOrigin = origin;
    try {
      await fn({ browser, fake, live: fake.areas.live });
    } finally {
      await fake.close();
    }
  });
}
