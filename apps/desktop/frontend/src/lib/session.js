// The session and this computer's enrollment. On the desktop both refresh
// tokens live in the secret store and, once read, in page memory only: the
// browser-storage records hold an empty refreshToken (session) or no token at
// all (enrollment).
import { account } from "./bindings/signedIn.js";
import { isDesktop } from "./bridge.js";
import { DEVICE_TOKEN_ACCOUNT, savedSignIn, SIGN_IN_RECORDS_ACCOUNT } from "./islands.js";

export const SESSION_KEY = "brisvander.session";
export const ENROLLMENT_KEY = "brisvander.deviceEnrollment";

const memory = { token: null, deviceToken: null, storeSettled: false, epoch: 0 };
const listeners = new Set();
const enrolledThisLife = new Set();
let notice = null;

function readJson(key) {
  try {
    const text = localStorage.getItem(key);
    if (text === null) return null;
    const value = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

function writeJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // Storage refused (private mode, quota): the page memory still holds it.
  }
}

function remove(key) {
  try {
    localStorage.removeItem(key);
  } catch {
    // Nothing to remove where storage is refused.
  }
}

function str(v) {
  return typeof v === "string" ? v : "";
}

function changed() {
  listeners.forEach((fn) => fn());
}

// The web engine writes browser storage later, in another process: a program
// ended soon after a sign-in (Quit, a log-out) can lose the records. So the
// desktop also keeps them, without the refresh tokens, in the secret store,
// which has them at once; the secure-storage step of the next start puts back
// what browser storage lost.
function keptRecords() {
  const session = readJson(SESSION_KEY);
  const enrollment = readJson(ENROLLMENT_KEY);
  return {
    session: session ? { accessToken: str(session.accessToken), workspaceId: str(session.workspaceId) } : null,
    enrollment: enrollment && str(enrollment.deviceId) ? { deviceId: enrollment.deviceId, workspaceId: str(enrollment.workspaceId) } : null,
  };
}

// Queued behind the token calls of the same change; a copy that can't be kept
// leaves browser storage as the only record, as before.
function keepRecords(store = savedSignIn) {
  if (!isDesktop()) return Promise.resolve();
  return store.store(JSON.stringify(keptRecords()), SIGN_IN_RECORDS_ACCOUNT).then(
    () => undefined,
    () => undefined,
  );
}

// After browser storage was cleared by hand (a wipe): the copy says so too.
export function forgetKeptRecords() {
  return keepRecords();
}

// The secret store's copy as the secure-storage step read it: each record it
// holds is put back into browser storage, one it says is gone is removed
// there; with no copy yet (an older layout) browser storage's records are kept.
function takeKeptRecords(text, store = savedSignIn) {
  if (typeof text !== "string" || !text) return keepRecords(store);
  let kept;
  try {
    kept = JSON.parse(text);
  } catch {
    return keepRecords(store);
  }
  if (!kept || typeof kept !== "object" || Array.isArray(kept)) return keepRecords(store);
  const session = kept.session && typeof kept.session === "object" ? kept.session : null;
  const enrollment = kept.enrollment && typeof kept.enrollment === "object" && str(kept.enrollment.deviceId) ? kept.enrollment : null;
  if (session) {
    const stored = readJson(SESSION_KEY);
    writeJson(SESSION_KEY, { accessToken: str(session.accessToken), refreshToken: stored ? str(stored.refreshToken) : "", workspaceId: str(session.workspaceId) });
  } else remove(SESSION_KEY);
  if (enrollment) {
    const { refreshToken: _, ...stored } = readJson(ENROLLMENT_KEY) || {};
    writeJson(ENROLLMENT_KEY, { ...stored, deviceId: enrollment.deviceId, workspaceId: str(enrollment.workspaceId) });
  } else remove(ENROLLMENT_KEY);
  changed();
  return Promise.resolve();
}

export function subscribeSession(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

// What every guard uses.
export function readSession() {
  const record = readJson(SESSION_KEY);
  if (!record) return null;
  const session = { accessToken: str(record.accessToken), refreshToken: str(record.refreshToken), workspaceId: str(record.workspaceId) };
  if (!isDesktop()) return session;
  if (memory.token) return { ...session, refreshToken: memory.token };
  return memory.storeSettled ? null : session;
}

export function hasSession() {
  return readSession() !== null;
}

// Resolves once the token is in the secret store (desktop) or the record is
// written (browser); the page memory has the token at once either way.
export function saveSession(session) {
  memory.epoch++;
  const record = { accessToken: str(session.accessToken), refreshToken: str(session.refreshToken), workspaceId: str(session.workspaceId) };
  if (!isDesktop()) {
    writeJson(SESSION_KEY, record);
    changed();
    return Promise.resolve();
  }
  memory.token = record.refreshToken || null;
  writeJson(SESSION_KEY, { ...record, refreshToken: "" });
  changed();
  const token = record.refreshToken ? savedSignIn.store(record.refreshToken) : Promise.resolve();
  const records = keepRecords();
  return token.then(() => records);
}

// Resolves once what the sign-in changes asked of the secret store is kept,
// or after `limitMs`, so a keyring that never answers never holds the page.
export function signInKept(limitMs = 10_000) {
  if (!isDesktop()) return Promise.resolve();
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  return Promise.race([savedSignIn.settled(), limit]).finally(() => clearTimeout(timer));
}

export function clearSession() {
  memory.epoch++;
  remove(SESSION_KEY);
  if (!isDesktop()) {
    changed();
    return Promise.resolve();
  }
  memory.token = null;
  changed();
  account.setRetrievalAccount(null).catch(() => undefined);
  const records = keepRecords();
  return savedSignIn
    .clear()
    .catch(() => undefined)
    .then(() => records);
}

// Enrollment: {deviceId, workspaceId, refreshToken} with the token from
// memory, or null when this computer is not connected.
export function readEnrollment() {
  const record = readJson(ENROLLMENT_KEY);
  if (!record || !str(record.deviceId)) return null;
  return { deviceId: record.deviceId, workspaceId: str(record.workspaceId), refreshToken: memory.deviceToken || "" };
}

export function saveEnrollment({ deviceId, workspaceId, refreshToken }) {
  writeJson(ENROLLMENT_KEY, { deviceId: str(deviceId), workspaceId: str(workspaceId) });
  memory.deviceToken = str(refreshToken) || null;
  enrolledThisLife.add(str(deviceId));
  changed();
  const token = memory.deviceToken ? savedSignIn.store(memory.deviceToken, DEVICE_TOKEN_ACCOUNT) : Promise.resolve();
  const records = keepRecords();
  return token.then(() => records);
}

export function dropEnrollment() {
  remove(ENROLLMENT_KEY);
  memory.deviceToken = null;
  changed();
  if (!isDesktop()) return Promise.resolve();
  const records = keepRecords();
  return savedSignIn
    .clear(DEVICE_TOKEN_ACCOUNT)
    .catch(() => undefined)
    .then(() => records);
}

export function enrolledDuringThisPage(deviceId) {
  return enrolledThisLife.has(deviceId);
}

// The secure-storage step's side of the memory.
export const tokenMemory = {
  get epoch() {
    return memory.epoch;
  },
  hasToken() {
    return memory.token !== null;
  },
  setToken(token) {
    memory.token = token || null;
    changed();
  },
  setDeviceToken(token) {
    memory.deviceToken = token || null;
    changed();
  },
  settle() {
    memory.storeSettled = true;
    changed();
  },
  rawRecord: readJson,
  writeRecord: writeJson,
  takeKeptRecords,
};

// One message the sign-in page shows once (why the saved sign-in was lost).
export function setSignInNotice(text) {
  notice = text;
}

export function takeSignInNotice() {
  const t = notice;
  notice = null;
  return t;
}

export function resetSessionForTests() {
  memory.token = null;
  memory.deviceToken = null;
  memory.storeSettled = false;
  memory.epoch = 0;
  enrolledThisLife.clear();
  notice = null;
}
