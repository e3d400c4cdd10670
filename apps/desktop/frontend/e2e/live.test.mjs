// A whole live session in Debian's Chromium: the built page behind a fake
// shell bridge whose back end lives in the test and delivers the live
// events, against the fake account service (consent, the live session, the
// streamed answer) and its relay, which sees the events the phone would.
import { test } from "node:test";
import assert from "node:assert/strict";
import { generateKeyPairSync, sign } from "node:crypto";
import { join } from "node:path";
import { artifactDir, scriptedBackEnd, withBrowser } from "./browser.mjs";
import { startFakeAccountServer } from "./fakeAccountServer.mjs";

const ANSWER = "Use a mutex to guard the shared state.";
const QUESTION = "How do I guard shared state between threads?";

function fakeBackEnd(fake) {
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
  };
  return scriptedBackEnd(commands);
}

function installBridge(accessToken) {
  const handlers = new Map();
  window.__bvEmit = (event, payload) => (handlers.get(event) || []).forEach((h) => h({ event, id: 0, payload }));
  window.__bvShell = {
    invoke: (command, args) => window.__bvBackEnd(command, args ?? {}),
    listen: async (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(handler);
      return () => handlers.set(event, handlers.get(event).filter((h) => h !== handler));
    },
    version: async () => "0.11.1",
  };
  localStorage.setItem("brisvander.session", JSON.stringify({ accessToken, refreshToken: "", workspaceId: "ws-1" }));
  localStorage.setItem("brisvander.deviceEnrollment", JSON.stringify({ deviceId: "d1", workspaceId: "ws-1" }));
  localStorage.setItem("brisvander.guide.seen.ws-1", "1");
}

async function until(check, what, timeoutMs = 10000) {
  const start = Date.now();
  while (!check()) {
    if (Date.now() - start > timeoutMs) throw new Error(`never saw ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

async function livePage(browser, fake, { clock = false } = {}) {
  const backEnd = fakeBackEnd(fake);
  const { accessToken } = fake.phoneSession("ws-1");
  const page = await browser.newPage();
  await page.exposeFunction("__bvBackEnd", (command, args) => backEnd.invoke(command, args));
  await page.addInitScript(installBridge, accessToken);
  if (clock) await page.clock.install();
  if (process.env.BV_E2E_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
  await page.goto(`${fake.webOrigin}/live`);
  await page.getByRole("heading", { name: "Live", level: 1 }).waitFor();
  const emit = (event, payload) => page.evaluate(([e, p]) => window.__bvEmit(e, p), [event, payload]);
  const start = async () => {
    await page.getByLabel("I have told the other participants.").check();
    await page.getByLabel("I confirm that this is practice only.").check();
    await page.getByRole("button", { name: "Start", exact: true }).click();
    await page.getByText("Live capture started.").waitFor();
  };
  const ask = async () => {
    await emit("transcript-event", { kind: "interim", source: "loopback", text: "How do I guard" });
    await emit("transcript-event", { kind: "final", source: "loopback", text: QUESTION, spanStartMicros: 0, spanEndMicros: 2_000_000 });
    await emit("question-trigger-event", { kind: "triggered", source: "loopback", text: QUESTION, normalizedText: QUESTION.toLowerCase(), correlationId: "corr-1", relation: "new" });
    await emit("live-answer-context-event", {
      source: "loopback", normalizedText: QUESTION.toLowerCase(), askedAs: QUESTION, correlationId: "corr-1", answerPath: "instant_then_refine",
      instantCard: { text: "Guard it with a lock.", passage: "Locks guard state." },
      evidence: [{ chunkId: "k1", text: "Locks guard state.", origin: "local_folder", sourceId: "src-1" }],
    });
  };
  return { page, backEnd, emit, start, ask };
}

async function withLive(fn) {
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
    assert.equal(await page.locator(".live-summary-figures").innerText().then((t) => t.replace(/\s+/g, " ").trim()), "Duration < 1 min Questions 1 Answered 1 No answer 0");
    assert.equal(live.liveSessions[0].ended, true);
    assert.deepEqual(live.transcript.map((l) => l.text), [QUESTION]);
    await until(() => relay.ended, "the relay session's end");
    const end = backEnd.names().slice(before).filter((n) => ["transcript_bridge_stop", "transcript_bridge_stats", "capture_session_stop", "capture_session_take_failures", "live_shortcuts_release"].includes(n));
    assert.deepEqual(end, ["transcript_bridge_stop", "transcript_bridge_stats", "capture_session_stop", "capture_session_take_failures", "live_shortcuts_release"]);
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
