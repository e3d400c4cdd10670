// The account service's live relay socket ("/realtime/ws") for the browser
// tests: it challenges every connection, checks each hello's signature
// against the public key registered for the device (ES256, DER signature
// of the nonce's bytes), and speaks enough of the relay for a live session.
//
// Mounting it on the fake account server:
//   const realtime = createFakeRealtime();
//   realtime.registerDevice(deviceId, { publicKey, refreshToken });  // publicKey as device_ensure_key_pair gives it
//   server.on("upgrade", (req, socket, head) => realtime.handleUpgrade(req, socket, head) || socket.destroy());
// Then: realtime.waitFor(() => realtime.hellos.length > 0), realtime.dropAll(),
// realtime.setReason(deviceId, "account_deleted"), realtime.send(deviceId, message).
// A signed-in browser follows a device's sessions once its access token is
// registered: realtime.registerViewer(accessToken, deviceId). Its hello
// carries the token instead of a signature; it joins a session, hears what
// the device publishes (numbered), and its requests reach the device; each
// join tells the device and the followers how many follow
// ("session.viewers"). realtime.withhold(types) keeps the device's published
// events of those types from its followers, as a relay that drops them would.
import { createPublicKey, randomBytes, verify } from "node:crypto";
import { WebSocketServer } from "ws";

export const REALTIME_PATH = "/realtime/ws";
const MAX_PAYLOAD = 1024 * 1024;

function isRecord(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

// True when the base64url DER signature is the device key's signature of
// the nonce; any malformed input is simply not a valid signature.
export function helloSignatureValid(publicKey, nonce, signature) {
  try {
    const key = createPublicKey({ key: Buffer.from(publicKey, "base64url"), format: "der", type: "spki" });
    return verify("sha256", Buffer.from(nonce, "utf8"), { key, dsaEncoding: "der" }, Buffer.from(signature, "base64url"));
  } catch {
    return false;
  }
}

export function createFakeRealtime() {
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_PAYLOAD });
  const devices = new Map();
  const viewers = new Map(); // access token -> device id
  const sockets = new Set();
  const hellos = [];
  const rejected = [];
  const received = [];
  const sessions = new Map();
  const waiters = new Set();
  const withheld = new Set();
  const passedOn = (e) => !withheld.has(e.type);
  let nextSession = 1;

  const changed = () => waiters.forEach((w) => w.check());
  const say = (ws, message) => ws.readyState === ws.OPEN && ws.send(JSON.stringify(message));

  function deliver(device, message) {
    device.seq += 1;
    const out = { ...message, seq: device.seq };
    device.log.push(out);
    device.sockets.forEach((ws) => say(ws, out));
    return out;
  }

  function refuse(ws, deviceId, reason) {
    rejected.push({ deviceId, reason });
    say(ws, { type: "connection.error", reason });
    ws.close();
    changed();
  }

  function onViewerHello(ws, conn, m) {
    const deviceId = viewers.get(m.accessToken);
    if (m.v !== 1 || m.nonce !== conn.nonce) return refuse(ws, null, "invalid_hello");
    if (!deviceId) return refuse(ws, null, "invalid_token");
    conn.viewerOf = deviceId;
    devices.get(deviceId).viewers.add(ws);
    hellos.push({ viewer: true, deviceId, lastSeq: m.lastSeq });
    say(ws, { type: "connection.ready" });
    changed();
  }

  function onViewer(conn, m) {
    const device = devices.get(conn.viewerOf);
    received.push({ viewerOf: conn.viewerOf, message: m });
    const session = sessions.get(m.sessionId);
    if (m.type === "connection.ping") {
      say(conn.ws, { type: "connection.pong" });
    } else if (m.type === "session.join" && session && session.deviceId === conn.viewerOf) {
      const events = session.published.filter((e) => e.seq > (m.lastSeq || 0) && passedOn(e));
      say(conn.ws, { type: "session.joined", sessionId: m.sessionId, seq: device.seq, events });
      // Everyone in the session hears who follows it.
      session.followers.add(conn.ws);
      const out = deliver(device, { type: "session.viewers", sessionId: m.sessionId, payload: { count: session.followers.size } });
      session.followers.forEach((ws) => say(ws, out));
    } else if (m.type === "session.join") {
      say(conn.ws, { type: "session.error", sessionId: m.sessionId, reason: "not_found" });
    } else if (session && session.deviceId === conn.viewerOf && typeof m.type === "string" && m.type !== "session.publish") {
      // The viewer's requests go to the computer, numbered as relay messages.
      deliver(device, { type: m.type, sessionId: m.sessionId, payload: m.payload });
    }
    changed();
  }

  function onHello(ws, conn, m) {
    if (typeof m.accessToken === "string") return onViewerHello(ws, conn, m);
    const device = typeof m.deviceId === "string" ? devices.get(m.deviceId) : undefined;
    if (m.v !== 1 || m.nonce !== conn.nonce || typeof m.signature !== "string") return refuse(ws, m.deviceId, "invalid_hello");
    if (!device) return refuse(ws, m.deviceId, "unknown_device");
    if (!helloSignatureValid(device.publicKey, m.nonce, m.signature)) return refuse(ws, m.deviceId, "invalid_signature");
    if (m.refreshToken !== device.refreshToken) return refuse(ws, m.deviceId, "invalid_token");
    if (device.reason) return refuse(ws, m.deviceId, device.reason);
    conn.deviceId = m.deviceId;
    device.sockets.add(ws);
    hellos.push({ deviceId: m.deviceId, lastSeq: m.lastSeq, desktopVersion: m.desktopVersion ?? null });
    const lastSeq = Number.isSafeInteger(m.lastSeq) ? m.lastSeq : 0;
    const missed = device.log.filter((e) => e.seq > lastSeq);
    if (lastSeq > 0 && missed.length) say(ws, { type: "connection.resumed", toSeq: device.seq, events: missed, truncated: false });
    else say(ws, { type: "connection.ready" });
    changed();
  }

  function onRelay(conn, m) {
    const device = devices.get(conn.deviceId);
    received.push({ deviceId: conn.deviceId, message: m });
    if (m.type === "connection.ping") {
      say(conn.ws, { type: "connection.pong" });
    } else if (m.type === "session.start") {
      const sessionId = `rs-${nextSession++}`;
      sessions.set(sessionId, { deviceId: conn.deviceId, events: [], published: [], followers: new Set(), ended: false, liveLanguage: m.liveLanguage ?? null });
      deliver(device, { type: "session.created", sessionId });
    } else if (m.type === "session.join" && sessions.has(m.sessionId)) {
      const events = device.log.filter((e) => e.sessionId === m.sessionId && e.seq > (m.lastSeq || 0) && e.type !== "session.created");
      say(conn.ws, { type: "session.joined", sessionId: m.sessionId, seq: device.seq, events });
    } else if (m.type === "session.join") {
      say(conn.ws, { type: "session.error", sessionId: m.sessionId, reason: "not_found" });
    } else if (m.type === "session.publish" && sessions.has(m.sessionId)) {
      const session = sessions.get(m.sessionId);
      session.events.push(m.event);
      // Followers hear it numbered in the device's order.
      device.seq += 1;
      const out = { type: m.event && m.event.type, payload: m.event && m.event.payload, sessionId: m.sessionId, seq: device.seq };
      if (m.correlationId) out.correlationId = m.correlationId;
      session.published.push(out);
      if (passedOn(out)) device.viewers.forEach((ws) => say(ws, out));
    } else if (m.type === "session.end" && sessions.has(m.sessionId)) {
      sessions.get(m.sessionId).ended = true;
      device.viewers.forEach((ws) => say(ws, { type: "session.ended", sessionId: m.sessionId }));
    }
    changed();
  }

  wss.on("connection", (ws) => {
    const conn = { ws, nonce: randomBytes(24).toString("base64url"), deviceId: null, viewerOf: null };
    sockets.add(ws);
    ws.on("message", (data, isBinary) => {
      if (isBinary) return;
      let m;
      try {
        m = JSON.parse(data.toString("utf8"));
      } catch {
        return;
      }
      if (!isRecord(m) || typeof m.type !== "string") return;
      if (m.type === "connection.hello") {
        if (!conn.deviceId && !conn.viewerOf) onHello(ws, conn, m);
      } else if (conn.deviceId) {
        onRelay(conn, m);
      } else if (conn.viewerOf) {
        onViewer(conn, m);
      }
    });
    ws.on("close", () => {
      sockets.delete(ws);
      devices.forEach((d) => {
        d.sockets.delete(ws);
        d.viewers.delete(ws);
      });
      sessions.forEach((session) => session.followers.delete(ws));
      changed();
    });
    ws.on("error", () => {});
    say(ws, { type: "connection.challenge", nonce: conn.nonce });
  });

  return {
    hellos,
    rejected,
    received,
    sessions,
    get openSockets() {
      return sockets.size;
    },
    registerDevice(deviceId, { publicKey, refreshToken }) {
      devices.set(deviceId, { publicKey, refreshToken, reason: null, sockets: new Set(), viewers: new Set(), log: [], seq: 0 });
    },
    registerViewer(accessToken, deviceId) {
      viewers.set(accessToken, deviceId);
    },
    // Published events of these types no longer reach followers, nor a replay.
    withhold(types) {
      types.forEach((t) => withheld.add(String(t)));
    },
    get withheld() {
      return [...withheld];
    },
    // The newest relay session that has not ended, or null.
    activeSession() {
      const open = [...sessions.entries()].filter(([, s]) => !s.ended);
      return open.length ? open[open.length - 1][0] : null;
    },
    // Later hellos of the device are answered with this error reason (null: accepted again).
    setReason(deviceId, reason) {
      devices.get(deviceId).reason = reason;
    },
    // A relay message to the device's open links, numbered as the relay numbers them.
    send(deviceId, message) {
      return deliver(devices.get(deviceId), message);
    },
    // Sends as is, without a number (remote start requests carry none).
    sendRaw(deviceId, message) {
      devices.get(deviceId).sockets.forEach((ws) => say(ws, message));
    },
    connectedDevice(deviceId) {
      return devices.has(deviceId) && devices.get(deviceId).sockets.size > 0;
    },
    dropAll() {
      sockets.forEach((ws) => ws.terminate());
    },
    handleUpgrade(req, socket, head) {
      if (new URL(req.url, "http://x").pathname !== REALTIME_PATH) return false;
      wss.handleUpgrade(req, socket, head, (ws) => wss.emit("connection", ws, req));
      return true;
    },
    waitFor(predicate, timeoutMs = 10000) {
      return new Promise((resolve, reject) => {
        const w = {
          check() {
            if (!predicate()) return;
            waiters.delete(w);
            clearTimeout(timer);
            resolve();
          },
        };
        const timer = setTimeout(() => {
          waiters.delete(w);
          reject(new Error("the fake relay never saw what the test waited for"));
        }, timeoutMs);
        waiters.add(w);
        w.check();
      });
    },
    close() {
      sockets.forEach((ws) => ws.terminate());
      wss.close();
    },
  };
}
