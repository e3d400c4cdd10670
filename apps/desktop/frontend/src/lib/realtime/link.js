// This computer's link to the account service's live relay: one WebSocket
// per enrollment (address, device id and refresh token), shared by every
// user of it in the page, that closes when its last user leaves.
//
// How to use it:
//   const link = openLink({
//     address,        // the account service's base, as `account_service_address` gives it
//     deviceId, refreshToken,      // the enrollment
//     sign,           // (nonce) => Promise<signature text>, the `device_sign` command
//     accessToken,    // instead of the three above, in a signed-in browser:
//                     // its hello carries the session's token, unsigned
//     onState,        // (state) => {}: told at once and on every change
//     onMessage,      // (message) => {}: the service's messages other than connection.*
//     onAccountReason, // (reason) => {}: "account_deleted", "revoked" or "unknown_device"
//   });
//   link.send({ type: "session.start", v: 1 });   // throws while the link is not open
//   link.close();                                  // this user leaves
//
// States: {state: "connecting"}, {state: "reconnecting", attempt},
// {state: "connected", resumeGap}, {state: "error", reason},
// {state: "auth_failed", reason}, {state: "needs_reconnect", cause}.
// "auth_failed", "needs_reconnect" and an "error" without a following
// "reconnecting" are final: the link no longer reconnects.
//
// onAccountReason fires only when the service answers this computer's own
// signed hello on this socket with one of the three reasons; an
// "auth_failed" state alone (three errors in a row, an error before any
// hello) must never wipe or remove anything.
import { appVersion, errorText, invoke } from "../bridge.js";
import { updateGate } from "../updateGate.js";
import { createEgressTally, reportEgress } from "../apiClient.js";

export const PATH = "/realtime/ws";
export const TICK_MS = 2500;
export const PING_EVERY_MS = 15000;
export const SILENCE_MS = 40000;
export const SLEEP_GAP_MS = 30000;
export const NETWORK_RECONNECT_MS = 10000;
export const BACKOFF_BASE_MS = 250;
export const BACKOFF_MAX_MS = 30000;
export const BACKOFF_JITTER = 0.2;
// A resumed message may carry many missed events; anything larger than this
// is not a message of the relay.
export const MAX_MESSAGE_CHARS = 4 * 1024 * 1024;
const MAX_NONCE_CHARS = 1024;
const MAX_REASON_CHARS = 200;

export const ACCOUNT_REASONS = new Set(["account_deleted", "revoked", "unknown_device"]);
const KEY_ERRORS = [
  ["key_missing: ", "missing"],
  ["key_unreadable: ", "unreadable"],
  ["key_denied: ", "denied"],
];
const ERRORS_IN_A_ROW = 3;

// The relay socket of an account-service base: https to wss, http to ws; any
// other base (the app's own scheme) has no socket, and neither has the account
// on this computer, which the program answers under the page's own origin
// (where that origin is a web address too, as in a browser's test of the pages).
export function relaySocketUrl(base) {
  let url;
  try {
    url = new URL(String(base));
  } catch {
    return null;
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") return null;
  if (typeof location !== "undefined" && url.origin === location.origin && url.pathname.replace(/\/+$/, "") === "/__account") return null;
  if (url.username || url.password) return null;
  url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
  url.pathname = url.pathname.replace(/\/+$/, "") + PATH;
  url.search = "";
  url.hash = "";
  return url.toString();
}

// The wait after the n-th failure in a row: doubled each time from 250 ms,
// capped at 30 s, then varied by up to 20 per cent either way so that many
// computers dropped together do not come back together.
export function backoffDelay(n, random = Math.random) {
  const base = Math.min(BACKOFF_MAX_MS, BACKOFF_BASE_MS * 2 ** n);
  return Math.round(base * (1 + BACKOFF_JITTER * (2 * random() - 1)));
}

function isRecord(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

function seqOf(message) {
  return Number.isSafeInteger(message.seq) && message.seq >= 0 ? message.seq : null;
}

// The marks of a message the relay passes on from a session.
function relayed(message) {
  return message.sessionId !== undefined || message.seq !== undefined;
}

function keyErrorCause(text) {
  const hit = KEY_ERRORS.find(([prefix]) => text.startsWith(prefix));
  return hit ? hit[1] : null;
}

function browserEvents() {
  if (typeof window === "undefined" || typeof document === "undefined") return null;
  return {
    onVisible(fn) {
      const on = () => document.visibilityState === "visible" && fn();
      document.addEventListener("visibilitychange", on);
      return () => document.removeEventListener("visibilitychange", on);
    },
    onNetwork(fn) {
      window.addEventListener("online", fn);
      return () => window.removeEventListener("online", fn);
    },
  };
}

function createCore(options) {
  const {
    address,
    deviceId,
    refreshToken,
    // A signed-in browser has no device key: its hello carries the
    // session's access token instead of a signature.
    accessToken = null,
    sign = (message) => invoke("device_sign", { message }),
    version = appVersion,
    gate = updateGate,
    WebSocketImpl = globalThis.WebSocket,
    report = reportEgress,
    random = Math.random,
    now = () => Date.now(),
    events = browserEvents(),
  } = options;
  const users = new Set();
  let state = { state: "connecting" };
  let accountReason = null;
  let final = false;
  let socket = null;
  let generation = 0;
  let failures = 0;
  let errorsInRow = 0;
  let signFailuresInRow = 0;
  let helloSent = false;
  let challenged = false;
  let signing = false;
  let pongSeen = false;
  let lastHeard = 0;
  let lastPing = 0;
  let lastTick = now();
  let lastNetworkReconnect = -Infinity;
  let lastSeq = 0;
  let retryTimer = null;
  let tickTimer = null;
  const unsubscribe = [];
  const tally = createEgressTally({ destination: "relay", purpose: "WebSocket /realtime/ws", category: "encrypted", report });

  const tell = (fn) => users.forEach((u) => {
    try {
      fn(u);
    } catch {
      // One user's fault must not keep the others from hearing.
    }
  });
  const setState = (next) => {
    if (JSON.stringify(next) === JSON.stringify(state)) return;
    state = next;
    tell((u) => u.onState && u.onState(state));
  };

  function dropSocket() {
    generation++;
    const s = socket;
    socket = null;
    if (s) {
      try {
        s.close();
      } catch {
        // Already closing.
      }
    }
  }

  function stop(next) {
    final = true;
    dropSocket();
    clearTimeout(retryTimer);
    retryTimer = null;
    clearInterval(tickTimer);
    tickTimer = null;
    unsubscribe.splice(0).forEach((fn) => fn());
    tally.close();
    setState(next);
  }

  function scheduleReconnect() {
    if (final) return;
    dropSocket();
    failures++;
    clearTimeout(retryTimer);
    retryTimer = setTimeout(connect, backoffDelay(failures, random));
    setState({ state: "reconnecting", attempt: failures });
  }

  function connect() {
    clearTimeout(retryTimer);
    retryTimer = null;
    if (final) return;
    const url = relaySocketUrl(address);
    if (!url || typeof WebSocketImpl !== "function") {
      stop({ state: "error", reason: "no_relay_address" });
      return;
    }
    dropSocket();
    setState({ state: "connecting" });
    const g = generation;
    helloSent = false;
    challenged = false;
    signing = false;
    pongSeen = false;
    lastHeard = now();
    lastPing = lastHeard;
    let s;
    try {
      s = new WebSocketImpl(url);
    } catch {
      scheduleReconnect();
      return;
    }
    socket = s;
    const send = s.send;
    s.send = (data) => {
      send.call(s, data);
      tally.add("outbound", data);
    };
    s.onmessage = (e) => {
      tally.add("inbound", e.data);
      if (g === generation) receive(e.data, g);
    };
    s.onclose = () => g === generation && scheduleReconnect();
    s.onerror = () => {};
  }

  function connected(resumeGap) {
    failures = 0;
    errorsInRow = 0;
    signFailuresInRow = 0;
    lastPing = now();
    setState({ state: "connected", resumeGap });
  }

  function sendHello(hello) {
    try {
      socket.send(JSON.stringify(hello));
      helloSent = true;
      // The wait for the service's answer starts now.
      lastHeard = now();
    } catch {
      scheduleReconnect();
    }
  }

  async function answerChallenge(nonce, g) {
    if (accessToken) {
      sendHello({ type: "connection.hello", v: 1, accessToken, nonce, lastSeq });
      return;
    }
    let signature;
    signing = true;
    try {
      signature = await sign(nonce);
    } catch (err) {
      if (g === generation) signFailed(errorText(err));
      return;
    } finally {
      if (g === generation) signing = false;
    }
    // No version is no reason to fail the hello.
    const desktopVersion = await (async () => version())().catch(() => null);
    if (g !== generation) return;
    if (typeof signature !== "string" || signature === "") {
      signFailed("");
      return;
    }
    signFailuresInRow = 0;
    const hello = { type: "connection.hello", v: 1, deviceId, refreshToken, nonce, signature, lastSeq };
    if (typeof desktopVersion === "string" && desktopVersion) hello.desktopVersion = desktopVersion;
    sendHello(hello);
  }

  function signFailed(text) {
    const cause = keyErrorCause(text);
    if (cause) return stop({ state: "needs_reconnect", cause });
    signFailuresInRow++;
    if (signFailuresInRow >= ERRORS_IN_A_ROW) return stop({ state: "needs_reconnect", cause: "unknown" });
    scheduleReconnect();
  }

  function serviceError(message) {
    const reason = typeof message.reason === "string" && message.reason ? message.reason.slice(0, MAX_REASON_CHARS) : "unknown";
    if (reason === "client_update_required") {
      const url = typeof message.downloadUrl === "string" ? message.downloadUrl : null;
      gate.raiseRequired(url);
      return stop({ state: "error", reason });
    }
    // Only an answer to our own signed hello speaks for the account.
    if (ACCOUNT_REASONS.has(reason) && helloSent) {
      accountReason = reason;
      stop({ state: "auth_failed", reason });
      tell((u) => u.onAccountReason && u.onAccountReason(reason));
      return;
    }
    errorsInRow++;
    if (errorsInRow >= ERRORS_IN_A_ROW) return stop({ state: "auth_failed", reason });
    setState({ state: "error", reason });
    scheduleReconnect();
  }

  function receive(data, g) {
    lastHeard = now();
    if (typeof data !== "string" || data.length > MAX_MESSAGE_CHARS) return;
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (!isRecord(message) || typeof message.type !== "string") return;
    // The service speaks for itself only in connection.* messages that are
    // not relayed: one that carries a relay session or a number came from
    // a session's other side, which may not speak as the service.
    if (message.type.startsWith("connection.") && relayed(message)) return;
    switch (message.type) {
      case "connection.challenge":
        if (challenged || typeof message.nonce !== "string" || !message.nonce || message.nonce.length > MAX_NONCE_CHARS) return;
        challenged = true;
        answerChallenge(message.nonce, g);
        return;
      case "connection.ready":
        if (helloSent && state.state !== "connected") connected(false);
        return;
      case "connection.resumed": {
        if (!helloSent || state.state === "connected") return;
        const missed = Array.isArray(message.events) ? message.events.filter((e) => isRecord(e) && !String(e.type).startsWith("connection.")) : [];
        if (Number.isSafeInteger(message.toSeq) && message.toSeq > lastSeq) lastSeq = message.toSeq;
        connected(message.truncated === true);
        missed.forEach((event) => g === generation && deliver(event));
        return;
      }
      case "connection.pong":
        pongSeen = true;
        return;
      case "connection.error":
        serviceError(message);
        return;
      default:
        if (state.state === "connected" && !message.type.startsWith("connection.")) deliver(message);
    }
  }

  function deliver(message) {
    const seq = seqOf(message);
    if (seq !== null && seq > lastSeq) lastSeq = seq;
    tell((u) => u.onMessage && u.onMessage(message));
  }

  function tick() {
    const t = now();
    // A tick long after the previous one means the computer slept: the
    // sleep is not silence of the service.
    if (t - lastTick > SLEEP_GAP_MS) lastHeard = t;
    lastTick = t;
    if (!socket) return;
    // A socket that never gets through its handshake is a hang, not a
    // link; a signature may wait as long as the user takes to unlock.
    if (state.state === "connecting") {
      if (!signing && t - lastHeard >= SILENCE_MS) scheduleReconnect();
      return;
    }
    if (state.state !== "connected") return;
    if (pongSeen && t - lastHeard >= SILENCE_MS) {
      scheduleReconnect();
      return;
    }
    if (t - lastPing >= PING_EVERY_MS) {
      lastPing = t;
      try {
        socket.send(JSON.stringify({ type: "connection.ping", v: 1 }));
      } catch {
        scheduleReconnect();
      }
    }
  }

  function reconnectNow() {
    if (final) return;
    connect();
  }

  return {
    get state() {
      return state;
    },
    start() {
      tickTimer = setInterval(tick, TICK_MS);
      if (events) {
        unsubscribe.push(
          events.onVisible(() => {
            if (retryTimer !== null) reconnectNow();
          }),
          events.onNetwork(() => {
            const t = now();
            if (t - lastNetworkReconnect < NETWORK_RECONNECT_MS) return;
            lastNetworkReconnect = t;
            reconnectNow();
          }),
        );
      }
      connect();
    },
    add(user) {
      users.add(user);
      if (user.onState) user.onState(state);
      if (accountReason && user.onAccountReason) user.onAccountReason(accountReason);
    },
    remove(user) {
      users.delete(user);
      return users.size === 0;
    },
    shutdown() {
      final = true;
      dropSocket();
      clearTimeout(retryTimer);
      clearInterval(tickTimer);
      unsubscribe.splice(0).forEach((fn) => fn());
      tally.close();
    },
    send(message) {
      if (state.state !== "connected" || !socket) throw new Error("the live link is not open");
      socket.send(JSON.stringify(message));
    },
  };
}

const links = new Map();

export function openLink(options) {
  const { address, deviceId, refreshToken, accessToken, onState, onMessage, onAccountReason } = options;
  const key = JSON.stringify(accessToken ? [String(address), "viewer", String(accessToken)] : [String(address), String(deviceId), String(refreshToken)]);
  let core = links.get(key);
  const fresh = !core;
  if (fresh) {
    core = createCore(options);
    links.set(key, core);
  }
  const user = { onState, onMessage, onAccountReason };
  core.add(user);
  if (fresh) core.start();
  let open = true;
  return {
    get state() {
      return core.state;
    },
    send(message) {
      if (!open) throw new Error("the live link is not open");
      core.send(message);
    },
    close() {
      if (!open) return;
      open = false;
      if (core.remove(user)) {
        core.shutdown();
        if (links.get(key) === core) links.delete(key);
      }
    },
  };
}
