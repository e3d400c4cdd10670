// The page's live link against the fake relay over a real socket on
// 127.0.0.1, signing with a real P-256 key as the device key does.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { generateKeyPairSync, sign } from "node:crypto";
import WebSocket from "ws";
import { createFakeRealtime, helloSignatureValid } from "./fakeRealtime.mjs";
import { openLink } from "../src/lib/realtime/link.js";
import { startRelaySession } from "../src/lib/realtime/relay.js";
import { createEventOpener, createSessionKey } from "../src/lib/realtime/sealing.js";

function deviceKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ec", { namedCurve: "P-256" });
  return {
    publicKey: publicKey.export({ format: "der", type: "spki" }).toString("base64url"),
    sign: async (nonce) => sign("sha256", Buffer.from(nonce, "utf8"), { key: privateKey, dsaEncoding: "der" }).toString("base64url"),
  };
}

async function withFake(fn) {
  const realtime = createFakeRealtime();
  const server = createServer((_, res) => res.writeHead(404).end());
  server.on("upgrade", (req, socket, head) => realtime.handleUpgrade(req, socket, head) || socket.destroy());
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const address = `http://127.0.0.1:${server.address().port}`;
  const handles = [];
  const open = (options) => {
    const h = openLink({ address, WebSocketImpl: WebSocket, events: null, version: async () => "0.11.1", ...options });
    handles.push(h);
    return h;
  };
  try {
    await fn({ realtime, open, address });
  } finally {
    handles.forEach((h) => h.close());
    realtime.close();
    await new Promise((r) => server.close(r));
  }
}

function watcher() {
  const states = [];
  const reasons = [];
  let wake = () => {};
  const seen = (pred) => new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`no state like that: ${JSON.stringify(states)}`)), 10000);
    wake = () => {
      if (pred()) {
        clearTimeout(t);
        resolve();
      }
    };
    wake();
  });
  return {
    states,
    reasons,
    onState: (s) => {
      states.push(s);
      wake();
    },
    onAccountReason: (r) => {
      reasons.push(r);
      wake();
    },
    seen,
    connectedCount: () => states.filter((s) => s.state === "connected").length,
  };
}

test("the fake accepts only the registered key's signature of its own nonce", () => {
  const a = generateKeyPairSync("ec", { namedCurve: "P-256" });
  const pub = a.publicKey.export({ format: "der", type: "spki" }).toString("base64url");
  const sig = sign("sha256", Buffer.from("nonce-1"), { key: a.privateKey, dsaEncoding: "der" }).toString("base64url");
  assert.equal(helloSignatureValid(pub, "nonce-1", sig), true);
  assert.equal(helloSignatureValid(pub, "nonce-2", sig), false);
  assert.equal(helloSignatureValid(pub, "nonce-1", "AAAA"), false);
  assert.equal(helloSignatureValid("not a key", "nonce-1", sig), false);
});

test("the link connects with a signature the fake accepts and comes back after a drop", async () => {
  await withFake(async ({ realtime, open }) => {
    const key = deviceKey();
    realtime.registerDevice("dev-1", { publicKey: key.publicKey, refreshToken: "rt-1" });
    const w = watcher();
    open({ deviceId: "dev-1", refreshToken: "rt-1", sign: key.sign, ...w });
    await w.seen(() => w.connectedCount() === 1);
    assert.deepEqual(realtime.hellos, [{ deviceId: "dev-1", lastSeq: 0, desktopVersion: "0.11.1" }]);
    realtime.send("dev-1", { type: "session.viewers", sessionId: "none" });
    realtime.dropAll();
    await w.seen(() => w.connectedCount() === 2);
    assert.ok(w.states.some((s) => s.state === "reconnecting"));
    assert.equal(realtime.hellos.length, 2);
    assert.deepEqual(w.reasons, []);
  });
});

test("a signature by another key is refused and, three times over, ends the link without an account reason", async () => {
  await withFake(async ({ realtime, open }) => {
    realtime.registerDevice("dev-1", { publicKey: deviceKey().publicKey, refreshToken: "rt-1" });
    const w = watcher();
    open({ deviceId: "dev-1", refreshToken: "rt-1", sign: deviceKey().sign, ...w });
    await w.seen(() => w.states.some((s) => s.state === "auth_failed"));
    assert.deepEqual(w.states[w.states.length - 1], { state: "auth_failed", reason: "invalid_signature" });
    assert.equal(realtime.rejected.length, 3);
    assert.equal(realtime.hellos.length, 0);
    assert.deepEqual(w.reasons, []);
  });
});

test("account_deleted in answer to the signed hello reaches the account check", async () => {
  await withFake(async ({ realtime, open }) => {
    const key = deviceKey();
    realtime.registerDevice("dev-1", { publicKey: key.publicKey, refreshToken: "rt-1" });
    realtime.setReason("dev-1", "account_deleted");
    const w = watcher();
    open({ deviceId: "dev-1", refreshToken: "rt-1", sign: key.sign, ...w });
    await w.seen(() => w.reasons.length === 1);
    assert.deepEqual(w.reasons, ["account_deleted"]);
    assert.deepEqual(w.states[w.states.length - 1], { state: "auth_failed", reason: "account_deleted" });
  });
});

test("a private relay session reaches the fake sealed, and the phone's key opens it", async () => {
  await withFake(async ({ realtime, address }) => {
    const key = deviceKey();
    realtime.registerDevice("dev-1", { publicKey: key.publicKey, refreshToken: "rt-1" });
    const sealKey = await createSessionKey();
    const relay = startRelaySession({
      link: { address, deviceId: "dev-1", refreshToken: "rt-1", sign: key.sign, WebSocketImpl: WebSocket, events: null },
      sealKey,
    });
    relay.publish("question.detected", { id: "q1", text: "What is a deadlock?" });
    relay.publish("session.answer_style", { style: "brief" });
    await realtime.waitFor(() => [...realtime.sessions.values()].some((s) => s.events.length === 3));
    const [sessionId, session] = [...realtime.sessions.entries()][0];
    assert.deepEqual(session.events.map((e) => e.type), ["session.private", "session.sealed", "session.answer_style"]);
    const opened = await createEventOpener(sealKey, sessionId)(session.events[1]);
    assert.deepEqual(opened, { n: 0, type: "question.detected", payload: { id: "q1", text: "What is a deadlock?" } });
    relay.end();
    await realtime.waitFor(() => session.ended);
  });
});
