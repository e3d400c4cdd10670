// A fake of the account service for browser and program tests, on
// 127.0.0.1 over plain HTTP: sign-in by code ("/auth/device/..."), connecting
// a computer ("/devices/enroll/..."), the live-session question
// ("/realtime/sessions/active") and the relay socket ("/realtime/ws", from
// fakeRealtime.mjs). Like the real service it checks every poll's signature
// against the public key the computer registered when it asked for its code
// (ES256, DER signature of the device code), and the relay checks every
// hello the same way against the key of the device it enrolled.
//
//   const fake = await startFakeAccountServer({ webOrigin });
//   fake.url                         // "http://127.0.0.1:<port>"
//   fake.approveSignIn(userCode)     // a phone approves a sign-in code
//   fake.denySignIn(userCode)
//   fake.options.selfConnectPaused = true   // self-approval of enrollment refused
//   fake.options.expiresIn / interval       // of codes handed out from now on
//   fake.realtime                    // the relay fake: hellos, setReason, dropAll...
//   fake.polls, fake.rejected        // what was polled, what was refused and why
//   await fake.close()
//
// Run as a program (`node fakeAccountServer.mjs`) it prints its address on
// the first line, approves every sign-in code at once, prints what it hands
// out and verifies as JSON lines, and answers GET /__fake/state with {polls,
// rejected, hellos, realtimeRejected, relayCarried, relayPublished,
// liveRequests}; POST /__fake/viewer {deviceId} signs in a phone that
// follows that computer; POST /__fake/relay/withhold {types} keeps the
// computer's published events of those types from its followers.
//
// Each area of the product adds its own paths in a module of its own under
// e2e/fakeAccount/ (so areas never edit this file): the module exports
// `addRoutes(ctx)` and returns {"METHOD /path": handler, ...}. A handler gets
// (body, req, res) and returns the JSON answer, throws ctx.HttpError, or, for
// streams and byte answers, writes `res` itself and returns ctx.HANDLED. A
// module that exports `rawBody = ["METHOD /path", ...]` gets the body
// unread, for uploads. What it returns under `state` shows in fake.areas.
import { createServer } from "node:http";
import { readdirSync } from "node:fs";
import { createPublicKey, randomBytes } from "node:crypto";
import { createFakeRealtime, helloSignatureValid } from "./fakeRealtime.mjs";

const MAX_BODY = 64 * 1024;
const CODE_ALPHABET = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// A JSON replacer that leaves out a sealed message's bytes, for looks at what
// the relay carried in clear.
export function outsideSealedBytes(key, value) {
  return key === "ciphertext" || key === "iv" ? "" : value;
}

function code8() {
  const bytes = randomBytes(8);
  let out = "";
  for (const b of bytes) out += CODE_ALPHABET[b % CODE_ALPHABET.length];
  return `${out.slice(0, 4)}-${out.slice(4)}`;
}

function token(kind) {
  return `${kind}-${randomBytes(12).toString("base64url")}`;
}

function validKey(publicKey, keyAlg) {
  if (keyAlg !== "ES256" || typeof publicKey !== "string") return false;
  try {
    const key = createPublicKey({ key: Buffer.from(publicKey, "base64url"), format: "der", type: "spki" });
    return key.asymmetricKeyType === "ec" && key.asymmetricKeyDetails.namedCurve === "prime256v1";
  } catch {
    return false;
  }
}

class HttpError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

const HANDLED = Symbol("handled");

async function loadAreas(ctx) {
  const dir = new URL("./fakeAccount/", import.meta.url);
  let names = [];
  try {
    names = readdirSync(dir).filter((n) => n.endsWith(".mjs")).sort();
  } catch {
    return { routes: {}, raw: new Set(), state: {} };
  }
  const routes = {};
  const raw = new Set();
  const state = {};
  for (const name of names) {
    const area = await import(new URL(name, dir));
    if (typeof area.addRoutes !== "function") continue;
    const added = area.addRoutes(ctx) || {};
    for (const [key, handler] of Object.entries(added)) {
      if (key === "state") state[name.replace(/\.mjs$/, "")] = handler;
      else routes[key] = handler;
    }
    for (const key of area.rawBody || []) raw.add(key);
  }
  return { routes, raw, state };
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on("data", (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY) {
        reject(new HttpError(413, "too_large", "The request is too large."));
        req.destroy();
      } else parts.push(chunk);
    });
    req.on("end", () => {
      const text = Buffer.concat(parts).toString("utf8");
      if (!text) return resolve({});
      try {
        const v = JSON.parse(text);
        if (v && typeof v === "object" && !Array.isArray(v)) resolve(v);
        else reject(new HttpError(400, "bad_request", "The body must be a JSON object."));
      } catch {
        reject(new HttpError(400, "bad_request", "The body is not JSON."));
      }
    });
    req.on("error", reject);
  });
}

// onEvent sees {event: "issued", ...} for every session and device token handed out.
export async function startFakeAccountServer({ webOrigin = "http://127.0.0.1", port = 0, autoApprove = false, onEvent = () => {} } = {}) {
  const realtime = createFakeRealtime();
  // dropSockets: how many of the next relay sockets are dropped as soon as they open.
  const options = { expiresIn: 300, interval: 1, selfConnectPaused: false, autoApprove, liveActive: false, dropSockets: 0 };
  let upgrades = 0;
  const signIns = new Map(); // deviceCode -> pending sign-in
  const enrolls = new Map(); // deviceCode -> pending enrollment
  const sessions = new Map(); // access token -> {workspaceId}
  const polls = [];
  const rejected = [];
  let nextDevice = 1;

  function byUserCode(map, userCode) {
    for (const p of map.values()) if (p.userCode === userCode) return p;
    return null;
  }

  function signedIn(req) {
    const m = /^Bearer (.+)$/.exec(req.headers.authorization || "");
    const s = m && sessions.get(m[1]);
    if (!s) throw new HttpError(401, "auth.unauthenticated", "Sign in again.");
    return s;
  }

  function newSession(workspaceId) {
    const accessToken = token("access");
    sessions.set(accessToken, { workspaceId });
    return { accessToken, refreshToken: token("refresh"), workspaceId };
  }

  function enrollDevice(publicKey, workspaceId) {
    const deviceId = `dev-${nextDevice++}`;
    const refreshToken = token("device");
    realtime.registerDevice(deviceId, { publicKey, refreshToken });
    return { deviceId, workspaceId, refreshToken };
  }

  function newCode(map, body) {
    if (!validKey(body.publicKey, body.keyAlg)) throw new HttpError(400, "device.invalid_key", "The device key is not an ES256 public key.");
    const pending = {
      deviceCode: token("dc"),
      userCode: code8(),
      publicKey: body.publicKey,
      hostname: typeof body.hostname === "string" ? body.hostname.slice(0, 200) : "",
      platform: body.platform,
      expiresAt: Date.now() + options.expiresIn * 1000,
      state: "pending",
      workspaceId: "ws-1",
    };
    map.set(pending.deviceCode, pending);
    return pending;
  }

  function polled(map, body, kind) {
    const pending = typeof body.deviceCode === "string" ? map.get(body.deviceCode) : null;
    polls.push({ kind, deviceCode: body.deviceCode });
    if (!pending || Date.now() > pending.expiresAt) throw new HttpError(404, "device.enrollment_not_found", "This code is no longer valid.");
    if (typeof body.signature !== "string" || !helloSignatureValid(pending.publicKey, pending.deviceCode, body.signature)) {
      rejected.push({ kind, reason: "invalid_signature" });
      throw new HttpError(401, "device.invalid_signature", "The signature does not match this computer's key.");
    }
    return pending;
  }

  const routes = {
    "POST /auth/device/start": async (body) => {
      const p = newCode(signIns, body);
      if (options.autoApprove) p.state = "approved";
      return {
        deviceCode: p.deviceCode,
        userCode: p.userCode,
        verificationUriComplete: `${webOrigin}/connect?code=${encodeURIComponent(p.userCode)}`,
        expiresIn: options.expiresIn,
        interval: options.interval,
      };
    },
    "POST /auth/device/poll": async (body) => {
      const p = polled(signIns, body, "sign-in");
      if (p.state === "denied") return { status: "denied" };
      if (p.state !== "approved") return { status: "pending" };
      signIns.delete(p.deviceCode);
      const session = newSession(p.workspaceId);
      const device = enrollDevice(p.publicKey, p.workspaceId);
      onEvent({ event: "issued", refreshToken: session.refreshToken, deviceId: device.deviceId, deviceRefreshToken: device.refreshToken });
      return { status: "completed", session, deviceId: device.deviceId, workspaceId: p.workspaceId, deviceRefreshToken: device.refreshToken };
    },
    "POST /auth/device/pending": async (body, req) => {
      signedIn(req);
      const p = byUserCode(signIns, body.userCode);
      if (!p) throw new HttpError(404, "device.code_not_found", "No computer is waiting with this code.");
      return { userCode: p.userCode, hostname: p.hostname, platform: p.platform };
    },
    "POST /auth/device/approve": async (body, req) => {
      const s = signedIn(req);
      const p = byUserCode(signIns, body.userCode);
      if (!p) throw new HttpError(404, "device.code_not_found", "No computer is waiting with this code.");
      p.state = "approved";
      p.workspaceId = s.workspaceId;
      return { ok: true };
    },
    "POST /devices/enroll/start": async (body, req) => {
      signedIn(req);
      const p = newCode(enrolls, body);
      return {
        deviceCode: p.deviceCode,
        userCode: p.userCode,
        verificationUriComplete: `${webOrigin}/settings/devices?code=${encodeURIComponent(p.userCode)}`,
        expiresIn: options.expiresIn,
        interval: options.interval,
      };
    },
    "POST /devices/enroll/approve": async (body, req) => {
      const s = signedIn(req);
      const p = byUserCode(enrolls, body.userCode);
      if (!p) throw new HttpError(404, "device.code_not_found", "No computer is waiting with this code.");
      if (body.self === true && options.selfConnectPaused) {
        throw new HttpError(409, "device.self_connect_paused", "Connecting a computer from itself is paused.");
      }
      p.state = "approved";
      p.workspaceId = s.workspaceId;
      return { ok: true };
    },
    "POST /devices/enroll/poll": async (body, req) => {
      signedIn(req);
      const p = polled(enrolls, body, "enroll");
      if (p.state === "denied") return { status: "denied" };
      if (p.state !== "approved") return { status: "pending" };
      enrolls.delete(p.deviceCode);
      return { status: "completed", ...enrollDevice(p.publicKey, p.workspaceId) };
    },
    "GET /realtime/sessions/active": async (_, req) => {
      signedIn(req);
      const sessionId = realtime.activeSession();
      return sessionId ? { active: true, sessionId } : { active: options.liveActive };
    },
    "GET /__fake/state": async () => ({
      polls,
      rejected,
      hellos: realtime.hellos,
      realtimeRejected: realtime.rejected,
      // All the relay carried, and the account calls of the live page's area.
      // The sealed bytes left out: their base64 spells a name now and then.
      relayCarried: JSON.stringify([[...realtime.sessions.values()].map((s) => s.events), realtime.received], outsideSealedBytes),
      // The types of the events the computer published, and those kept from its followers.
      relayPublished: [...new Set([...realtime.sessions.values()].flatMap((s) => s.events.map((e) => e && e.type)))],
      relayWithheld: realtime.withheld,
      liveRequests: areas.state.live ? areas.state.live.requests : [],
    }),
    // A phone signed in to the account that follows this computer's sessions.
    "POST /__fake/viewer": async (body) => {
      const session = newSession("ws-1");
      realtime.registerViewer(session.accessToken, String(body.deviceId));
      return session;
    },
    "POST /__fake/relay/withhold": async (body) => {
      realtime.withhold(Array.isArray(body.types) ? body.types : []);
      return { withheld: realtime.withheld };
    },
  };
  const areas = await loadAreas({ HttpError, HANDLED, signedIn, options, webOrigin, onEvent });
  for (const [key, handler] of Object.entries(areas.routes)) if (!routes[key]) routes[key] = handler;

  const server = createServer(async (req, res) => {
    const cors = {
      "Access-Control-Allow-Origin": "*",
      // Areas send headers of their own; the fake allows what the page asks for.
      "Access-Control-Allow-Headers": req.headers["access-control-request-headers"] || "content-type, authorization, x-brisvander-desktop-version",
      "Access-Control-Allow-Methods": "GET, POST, PUT, PATCH, DELETE, OPTIONS",
      "Access-Control-Expose-Headers": "x-brisvander-update-due",
    };
    const send = (status, value) => {
      res.writeHead(status, { ...cors, "Content-Type": "application/json" });
      res.end(JSON.stringify(value));
    };
    if (req.method === "OPTIONS") {
      res.writeHead(204, cors);
      return res.end();
    }
    const path = new URL(req.url, "http://x").pathname;
    const route = routes[`${req.method} ${path}`];
    if (!route) return send(404, { error: { code: "not_found", message: "No such path." } });
    try {
      const key = `${req.method} ${path}`;
      const body = req.method === "POST" && !areas.raw.has(key) ? await readBody(req) : {};
      const answer = await route(body, req, res);
      if (answer !== HANDLED) send(200, answer);
    } catch (e) {
      if (res.headersSent) res.destroy();
      else if (e instanceof HttpError) send(e.status, { error: { code: e.code, message: e.message } });
      else send(500, { error: { code: "internal", message: "The fake failed." } });
    }
  });
  server.on("upgrade", (req, socket, head) => {
    if (!realtime.handleUpgrade(req, socket, head)) return socket.destroy();
    upgrades++;
    if (options.dropSockets > 0) {
      options.dropSockets--;
      setImmediate(() => realtime.dropAll());
    }
  });
  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));

  const decide = (userCode, state) => {
    const p = byUserCode(signIns, userCode);
    if (!p) throw new Error(`no sign-in waits with the code ${userCode}`);
    p.state = state;
  };
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    options,
    realtime,
    areas: areas.state,
    polls,
    rejected,
    get relayUpgrades() {
      return upgrades;
    },
    signInCodes: () => [...signIns.values()].map((p) => p.userCode),
    approveSignIn: (userCode) => decide(userCode, "approved"),
    denySignIn: (userCode) => decide(userCode, "denied"),
    // A session of the fake's own, as a phone signed in to the account holds.
    phoneSession: (workspaceId = "ws-1") => newSession(workspaceId),
    close: () =>
      new Promise((resolve) => {
        realtime.close();
        server.closeAllConnections();
        server.close(() => resolve());
      }),
  };
}

if (import.meta.url === `file://${process.argv[1]}`) {
  // Then one JSON line for each token handed out and each hello the relay
  // accepted or refused, for a test that reads them.
  const say = (v) => process.stdout.write(`${JSON.stringify(v)}\n`);
  const fake = await startFakeAccountServer({ autoApprove: true, onEvent: say });
  process.stdout.write(`${fake.url}\n`);
  let told = 0;
  let refused = 0;
  setInterval(() => {
    for (; told < fake.realtime.hellos.length; told++) say({ event: "hello", ...fake.realtime.hellos[told] });
    for (; refused < fake.realtime.rejected.length; refused++) say({ event: "refused", ...fake.realtime.rejected[refused] });
  }, 50);
  const stop = () => fake.close().then(() => process.exit(0));
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}
