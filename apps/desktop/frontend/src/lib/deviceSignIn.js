// Sign-in by a code approved on a phone or browser, and the pieces it shares
// with connecting this computer: the device details sent with a code
// request, the signatures of a code, the reading of key errors and the
// polling loop.
import { errorText } from "./bridge.js";
import { deviceKey, hostname, platformInfo } from "./islands.js";

export const SIGNATURES_KEPT = 4;

export const CODE_TEXTS = {
  getting: "Getting a code...",
  scan: "On a phone or in a browser where you're signed in to Brisvander, scan the code or open the link, check that it names this computer, and approve.",
  waiting: "Waiting for approval. The code works for 5 minutes.",
  denied: "This sign-in was not approved.",
  expired: "This code expired. Get a new one to try again.",
  newCode: "Get a new code",
  pollFailed: "Couldn't check the sign-in.",
  startFailed: "Couldn't get a sign-in code.",
  keyUnreadable: "This computer's saved key can't be read by this version of Brisvander. Reset it, then get a new code.",
  resetKey: "Reset this computer's key",
  keyDenied: "Unlock your login keyring so Brisvander can use this computer's key, then try again.",
  noSecureStore: "This computer has no secure key store, so it can't be connected to your Brisvander account.",
};

// {platform, hostname, appVersion, osVersion, publicKey, keyAlg} and whether
// the key had to be made anew. Key errors reject with the back end's text.
export async function deviceDetails({
  keys = deviceKey,
  host = hostname,
  info = platformInfo,
  userAgent = typeof navigator !== "undefined" ? navigator.userAgent : "",
} = {}) {
  const pair = await keys.ensureKeyPair();
  const [name, platform] = await Promise.all([host().catch(() => ""), info().catch(() => null)]);
  const os = platform && platform.os;
  return {
    body: {
      platform: os === "windows" || os === "linux" ? os : "macos",
      hostname: typeof name === "string" ? name : "",
      appVersion: (platform && platform.version) || "",
      osVersion: (platform && platform.os_version) || userAgent,
      publicKey: pair.public_key,
      keyAlg: pair.key_alg,
    },
    recovered: pair.recovered === true,
  };
}

// The device key's signature of a code, the last few kept by code so a
// poll every few seconds does not ask the secret store each time.
export function createSignatureCache(sign = deviceKey.sign, size = SIGNATURES_KEPT) {
  const kept = new Map();
  return async (code) => {
    if (kept.has(code)) {
      const known = kept.get(code);
      kept.delete(code);
      kept.set(code, known);
      return known;
    }
    const signature = await sign(code);
    kept.set(code, signature);
    while (kept.size > size) kept.delete(kept.keys().next().value);
    return signature;
  };
}

// How a device-key failure reads; null when it is no key error.
export function keyErrorView(failure) {
  const text = errorText(failure);
  if (text.startsWith("key_unreadable: ")) return { kind: "key_unreadable", message: CODE_TEXTS.keyUnreadable };
  if (text.startsWith("key_denied: ")) return { kind: "key_denied", message: CODE_TEXTS.keyDenied };
  if (text.startsWith("no_secure_store: ")) return { kind: "no_secure_store", message: CODE_TEXTS.noSecureStore };
  if (text.startsWith("key_missing: ")) return { kind: "key_missing", message: text.slice("key_missing: ".length) };
  return null;
}

export function failureMessage(failure, fallback) {
  return failure && typeof failure.message === "string" && failure.message ? failure.message : fallback;
}

// Calls tick every interval seconds until it returns true or expiresIn
// seconds have passed since the start, then onExpired. stop() ends it.
export function pollEvery({ interval, expiresIn, tick, onExpired, now = Date.now }) {
  const started = now();
  const every = Math.max(1, Number(interval) || 5) * 1000;
  const lifetime = Math.max(0, Number(expiresIn) || 0) * 1000;
  let timer = null;
  let stopped = false;
  const next = () => {
    if (stopped) return;
    timer = setTimeout(async () => {
      if (stopped) return;
      if (now() - started >= lifetime) {
        stopped = true;
        onExpired();
        return;
      }
      const done = await tick();
      if (done) stopped = true;
      else next();
    }, every);
  };
  next();
  return {
    stop() {
      stopped = true;
      clearTimeout(timer);
    },
  };
}

// A code asked of the service, then polled with the device key's signature
// until it completes, is denied, expires or fails. onState sees {phase,
// recovered, ...}: "starting"; "waiting" with what waiting(start) gave;
// "completed" with what completed(answer) gave; "denied"; "expired";
// "failed" with message; "key" with the key error's view. Returns {stop}.
export function codeFlow({
  request,
  startPath,
  pollPath,
  headers = {},
  details = deviceDetails,
  signature = createSignatureCache(),
  validStart,
  waiting,
  completed,
  texts,
  onState,
  now = Date.now,
}) {
  let poller = null;
  let stopped = false;
  let recovered = false;
  const set = (s) => {
    if (!stopped) onState({ recovered, ...s });
  };
  const finish = (s) => {
    set(s);
    stopped = true;
    if (poller) poller.stop();
  };
  const failed = (failure, fallback) => {
    const key = keyErrorView(failure);
    if (key) finish({ phase: "key", ...key });
    else finish({ phase: "failed", message: failureMessage(failure, fallback) });
  };
  set({ phase: "starting" });
  (async () => {
    let start;
    try {
      const d = await details();
      recovered = d.recovered;
      start = await request(startPath, { method: "POST", body: d.body, headers });
    } catch (failure) {
      return failed(failure, texts.startFailed);
    }
    if (!start || typeof start.deviceCode !== "string" || !validStart(start)) {
      return finish({ phase: "failed", message: texts.startFailed });
    }
    const shown = await waiting(start);
    set({ phase: "waiting", ...shown });
    poller = pollEvery({
      interval: start.interval,
      expiresIn: start.expiresIn,
      now,
      onExpired: () => finish({ phase: "expired" }),
      tick: async () => {
        if (stopped) return true;
        try {
          const sig = await signature(start.deviceCode);
          const answer = await request(pollPath, { method: "POST", body: { deviceCode: start.deviceCode, signature: sig }, headers });
          const status = answer && answer.status;
          const done = status === "completed" ? completed(answer) : null;
          if (done) finish({ phase: "completed", ...done });
          else if (status === "denied") finish({ phase: "denied" });
          return stopped;
        } catch (failure) {
          if (failure && failure.code === "device.enrollment_not_found") finish({ phase: "expired" });
          else failed(failure, texts.pollFailed);
          return true;
        }
      },
    });
  })();
  return {
    stop() {
      stopped = true;
      if (poller) poller.stop();
    },
  };
}

// One sign-in by code; "waiting" carries uri and userCode, "completed" the
// poll's answer.
export function startCodeSignIn(options) {
  return codeFlow({
    ...options,
    startPath: "/auth/device/start",
    pollPath: "/auth/device/poll",
    texts: CODE_TEXTS,
    validStart: (start) => typeof start.verificationUriComplete === "string",
    waiting: async (start) => ({ uri: start.verificationUriComplete, userCode: start.userCode }),
    completed: (answer) => (answer.session && typeof answer.session === "object" ? { answer } : null),
  });
}

// A completed poll's answer as what is saved: the session, and the
// enrollment with its own token.
export function completedRecords(answer) {
  const s = (answer && answer.session) || {};
  const str = (v) => (typeof v === "string" ? v : "");
  return {
    session: { accessToken: str(s.accessToken), refreshToken: str(s.refreshToken), workspaceId: str(s.workspaceId || answer.workspaceId) },
    enrollment: answer.deviceId
      ? { deviceId: str(answer.deviceId), workspaceId: str(answer.workspaceId), refreshToken: str(answer.deviceRefreshToken) }
      : null,
  };
}
