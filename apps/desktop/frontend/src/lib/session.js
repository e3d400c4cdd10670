// The session and this computer's enrollment. On the desktop both refresh
// tokens live in the secret store and, once read, in page memory only: the
// browser-storage records hold an empty refreshToken (session) or no token at
// all (enrollment).
import { account } from "./bindings/signedIn.js";
import { isDesktop } from "./bridge.js";
import { DEVICE_TOKEN_ACCOUNT, DROPPED, savedSignIn, SIGN_IN_RECORDS_ACCOUNT } from "./islands.js";

export const SESSION_KEY = "brisvander.session";
export const ENROLLMENT_KEY = "brisvander.deviceEnrollment";
// How many times the records changed here; the secret store's copy carries
// the count it was written at.
export const GENERATION_KEY = "brisvander.signInGeneration";
// Set while the secret store may still hold the token of a sign-out it
// refused to remove: that token is no one's, and the next start clears it
// before it pairs a token with any record.
export const TOKEN_LEFT_KEY = "brisvander.signInTokenLeft";

export const SIGN_OUT_NOT_KEPT =
  "You're signed out. Unlock your login keyring so Brisvander can remove the saved sign-in there; it won't be used again either way.";

// epoch: moved by every change of who is signed in (a sign-in, a sign-out);
// what began under an earlier one (a refresh's answer, a token write, the
// copy of the records) is dropped, never applied.
const memory = { token: null, deviceToken: null, storeSettled: false, epoch: 0, generation: 0 };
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

function generationOf(value) {
  return Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

function storedGeneration() {
  try {
    return generationOf(Number(localStorage.getItem(GENERATION_KEY)));
  } catch {
    return 0;
  }
}

function setGeneration(n) {
  memory.generation = n;
  try {
    localStorage.setItem(GENERATION_KEY, String(n));
  } catch {
    // Storage refused: the page memory still counts.
  }
}

function records() {
  const session = readJson(SESSION_KEY);
  const enrollment = readJson(ENROLLMENT_KEY);
  return {
    session: session ? { accessToken: str(session.accessToken), workspaceId: str(session.workspaceId) } : null,
    enrollment: enrollment && str(enrollment.deviceId) ? { deviceId: enrollment.deviceId, workspaceId: str(enrollment.workspaceId) } : null,
  };
}

// The web engine writes browser storage later, in another process: a program
// ended soon after a sign-in (Quit, a log-out) can lose the records. So the
// desktop also keeps them, without the refresh tokens, in the secret store,
// which has them at once; the secure-storage step of the next start puts back
// what browser storage lost. The copy names its generation, so a copy that
// could not be written since (a refused keyring) never undoes a later change.
function keptRecords() {
  return { ...records(), generation: Math.max(storedGeneration(), memory.generation) };
}

// The records as browser storage holds them, in the layout of the copy an
// earlier version kept for the whole login: what this folder vouches for when
// it takes that copy as its own. Null when there are none.
function earlierRecords() {
  const held = records();
  return held.session || held.enrollment ? JSON.stringify(held) : null;
}

// Whether the sign-in of `epoch` is still the one signed in.
const underEpoch = (epoch) => () => memory.epoch === epoch;

// Queued behind the token calls of the same change; resolves to whether the
// copy was kept. A copy overtaken by a sign-in or sign-out before its turn
// is not written: the later change's own copy follows it.
function keepRecords(store = savedSignIn) {
  if (!isDesktop()) return Promise.resolve(true);
  return store.store(JSON.stringify(keptRecords()), SIGN_IN_RECORDS_ACCOUNT, underEpoch(memory.epoch)).then(
    () => true,
    () => false,
  );
}

// The token the secret store holds is the records' own again (stored or
// removed since the refused sign-out), or may not be (a refused removal).
function tokenLeft(left) {
  if (left) writeText(TOKEN_LEFT_KEY, "1");
  else remove(TOKEN_LEFT_KEY);
}

function writeText(key, text) {
  try {
    localStorage.setItem(key, text);
  } catch {
    // Storage refused: the next start reads what the secret store holds.
  }
}

function hasTokenLeft() {
  try {
    return localStorage.getItem(TOKEN_LEFT_KEY) !== null;
  } catch {
    return false;
  }
}

// A change of the records: a generation up, in browser storage with the
// change itself, then the copy.
function recordsChanged(store = savedSignIn) {
  if (!isDesktop()) return Promise.resolve(true);
  setGeneration(Math.max(storedGeneration(), memory.generation) + 1);
  return keepRecords(store);
}

// After browser storage was cleared by hand (a wipe): the copy says so too.
export function forgetKeptRecords() {
  return recordsChanged();
}

// The secret store's copy as the secure-storage step read it. A copy of an
// earlier generation than browser storage's missed a later change and is
// written again from browser storage. Otherwise each record it holds is put
// back into browser storage and one it says is gone is removed there. With no
// copy yet (an older layout) browser storage's records are kept.
function takeKeptRecords(text, store = savedSignIn) {
  if (typeof text !== "string" || !text) return keepRecords(store);
  let kept;
  try {
    kept = JSON.parse(text);
  } catch {
    return keepRecords(store);
  }
  if (!kept || typeof kept !== "object" || Array.isArray(kept)) return keepRecords(store);
  const generation = generationOf(kept.generation);
  const counted = storedGeneration();
  if (generation < counted) {
    memory.generation = counted;
    return keepRecords(store);
  }
  setGeneration(generation);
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
  return Promise.resolve(true);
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

// The sign-in's epoch now: a step that waits (a refresh) carries it and
// hands it back with what it brings.
export function signInEpoch() {
  return memory.epoch;
}

function writeSession(session) {
  const record = { accessToken: str(session.accessToken), refreshToken: str(session.refreshToken), workspaceId: str(session.workspaceId) };
  if (!isDesktop()) {
    writeJson(SESSION_KEY, record);
    changed();
    return Promise.resolve();
  }
  memory.token = record.refreshToken || null;
  writeJson(SESSION_KEY, { ...record, refreshToken: "" });
  changed();
  const token = record.refreshToken
    ? savedSignIn.store(record.refreshToken, undefined, underEpoch(memory.epoch)).then((r) => {
        if (r !== DROPPED) tokenLeft(false);
      })
    : Promise.resolve();
  const copy = recordsChanged();
  return token.then(() => copy);
}

// A sign-in. Resolves once the token is in the secret store (desktop) or the
// record is written (browser); the page memory has the token at once either way.
export function saveSession(session) {
  memory.epoch++;
  return writeSession(session);
}

// A refresh's answer, taken only while the sign-in it was asked under is
// still the one signed in: one answered after a sign-out (or a new sign-in)
// signs no one in. Resolves to whether it was taken.
export async function saveRefreshedSession(session, epoch) {
  if (epoch !== memory.epoch || !hasSession()) return false;
  await writeSession(session);
  return true;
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

// A sign-out the secret store refused (its token or copy left there) holds
// all the same, and the sign-in page says what was left.
export async function clearSession() {
  memory.epoch++;
  remove(SESSION_KEY);
  if (!isDesktop()) {
    changed();
    return;
  }
  memory.token = null;
  const copy = recordsChanged();
  changed();
  account.setRetrievalAccount(null).catch(() => undefined);
  // Marked as it answers, in the queue's order: a later sign-in's token
  // write answers after it and takes the mark away.
  const cleared = await savedSignIn.clear().then(
    () => (tokenLeft(false), true),
    () => (tokenLeft(true), false),
  );
  if (!(await copy) || !cleared) setSignInNotice(SIGN_OUT_NOT_KEPT);
}

// The sign-out's keyring steps once more, on the user's Try again: the
// records' copy and the token's removal, dropped if a sign-in came since.
// Resolves to whether both were done.
export async function retrySignOut() {
  if (!isDesktop() || memory.token) return true;
  const current = underEpoch(memory.epoch);
  const copy = keepRecords();
  const cleared = await savedSignIn.clear(undefined, current).then(
    (r) => {
      if (r !== DROPPED) tokenLeft(false);
      return true;
    },
    () => {
      tokenLeft(true);
      return false;
    },
  );
  const done = (await copy) && cleared;
  if (!done && current()) setSignInNotice(SIGN_OUT_NOT_KEPT);
  return done;
}

// What must be done while the sign-in is still there before the user's own
// sign-out lets it go: the live page ends its session and carries out the
// deletes its summary still owes, which need the account.
const beforeSignOutSteps = new Set();
export const SIGN_OUT_WAIT_MS = 10_000;

export function beforeSignOut(step) {
  beforeSignOutSteps.add(step);
  return () => beforeSignOutSteps.delete(step);
}

// Asked once the steps are done, before the sign-in goes: each resolves to
// whether the sign-out goes on (false: the user chose to stay signed in, as
// what the sign-out would lose was put to them). Not bounded: the user answers.
const signOutQuestions = new Set();

export function askBeforeSignOut(ask) {
  signOutQuestions.add(ask);
  return () => signOutQuestions.delete(ask);
}

// The sign-out the user asks for: every step first, waited on for at most
// `limitMs` so one that hangs never holds it, then each question, then the
// sign-in goes. Resolves to false where the user stayed signed in.
export async function signOut(limitMs = SIGN_OUT_WAIT_MS) {
  let timer;
  const limit = new Promise((resolve) => {
    timer = setTimeout(resolve, limitMs);
  });
  const steps = Promise.allSettled([...beforeSignOutSteps].map((step) => Promise.resolve().then(step)));
  await Promise.race([steps, limit]).finally(() => clearTimeout(timer));
  for (const ask of [...signOutQuestions]) {
    const goOn = await Promise.resolve()
      .then(ask)
      .catch(() => true);
    if (goOn === false) return false;
  }
  await clearSession();
  return true;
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
  const copy = recordsChanged();
  return token.then(() => copy);
}

export function dropEnrollment() {
  remove(ENROLLMENT_KEY);
  memory.deviceToken = null;
  const copy = recordsChanged();
  changed();
  if (!isDesktop()) return Promise.resolve();
  return savedSignIn
    .clear(DEVICE_TOKEN_ACCOUNT)
    .catch(() => undefined)
    .then(() => copy);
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
  // Whether the saved token may be a refused sign-out's, and that it is gone.
  hasTokenLeft,
  tokenCleared: () => tokenLeft(false),
  takeKeptRecords,
  earlierRecords,
};

// One message the sign-in page shows once (why the saved sign-in was lost, or
// what a sign-out left); the page takes one that comes while it shows.
export function setSignInNotice(text) {
  notice = text;
  changed();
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
  memory.generation = 0;
  enrolledThisLife.clear();
  beforeSignOutSteps.clear();
  signOutQuestions.clear();
  notice = null;
}
