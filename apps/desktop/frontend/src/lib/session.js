// The session and this computer's enrollment. On the desktop both refresh
// tokens live in the secret store and, once read, in page memory only: the
// browser-storage records hold an empty refreshToken (session) or no token at
// all (enrollment).
import { account } from "./bindings/signedIn.js";
import { isDesktop } from "./bridge.js";
import { DEVICE_TOKEN_ACCOUNT, savedSignIn } from "./islands.js";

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
  return record.refreshToken ? savedSignIn.store(record.refreshToken) : Promise.resolve();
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
  return savedSignIn.clear().catch(() => undefined);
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
  return memory.deviceToken ? savedSignIn.store(memory.deviceToken, DEVICE_TOKEN_ACCOUNT) : Promise.resolve();
}

export function dropEnrollment() {
  remove(ENROLLMENT_KEY);
  memory.deviceToken = null;
  changed();
  return isDesktop() ? savedSignIn.clear(DEVICE_TOKEN_ACCOUNT).catch(() => undefined) : Promise.resolve();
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
