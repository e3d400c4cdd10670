import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { READ_LIMIT_MS, READ_LIMIT_PROMPT_MS, runSecureStorageStep, TEXTS, WAITING_AFTER_MS } from "./secureStorage.js";
import { clearSession, ENROLLMENT_KEY, GENERATION_KEY, readEnrollment, readSession, resetSessionForTests, saveEnrollment, saveSession, SESSION_KEY, SIGN_OUT_NOT_KEPT, takeSignInNotice } from "./session.js";
import { clearBrowserStorage } from "./deviceAccount.js";
import { deferred, installFakeBridge, removeFakeBridge } from "../testing/fakeBridge.js";
import { savedSignIn, SIGN_IN_RECORDS_ACCOUNT } from "./islands.js";
import { refreshSignInOnce } from "./live/accountCalls.js";

// A secret store whose token loads answer when the test says; the copy of
// the records answers at once with `records` (none: an older layout).
function fakeStore({ records = null } = {}) {
  const loads = [];
  const writes = [];
  return {
    loads,
    writes,
    load: vi.fn((account) => {
      if (account === SIGN_IN_RECORDS_ACCOUNT) return Promise.resolve(records);
      const d = deferred();
      loads.push({ account, ...d });
      return d.promise;
    }),
    store: vi.fn(async (token, account) => writes.push(["store", token, account])),
    clear: vi.fn(async (account) => writes.push(["clear", account])),
  };
}

function fakeKeychain({ needed = false, prompts = 0, refused = false } = {}) {
  return {
    calls: [],
    async headsUpNeeded(itemsHint) {
      this.calls.push(["needed", itemsHint]);
      return { needed, prompts };
    },
    async prepare() {
      this.calls.push(["prepare"]);
      return { refused };
    },
    async done() {
      this.calls.push(["done"]);
    },
  };
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

beforeEach(() => {
  vi.useFakeTimers();
  installFakeBridge({ session_token_store: null });
});

afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
  localStorage.clear();
  resetSessionForTests();
});

const session = { accessToken: "a", refreshToken: "", workspaceId: "ws" };

describe("secure-storage step", () => {
  it("reads the saved sign-in into memory; the waiting text shows only after 3 s", async () => {
    localStorage.setItem(SESSION_KEY, JSON.stringify(session));
    const store = fakeStore();
    const screens = [];
    const keychain = fakeKeychain();
    const step = runSecureStorageStep({ show: (s) => screens.push(s && s.kind), store, keychain });
    await flush();
    expect(keychain.calls).toEqual([["needed", true]]);
    await vi.advanceTimersByTimeAsync(WAITING_AFTER_MS - 1);
    expect(screens).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(screens).toEqual(["waiting"]);
    store.loads[0].resolve("refresh-1");
    store.loads[1].resolve("device-1");
    expect(await step).toBe("read");
    expect(readSession()).toEqual({ ...session, refreshToken: "refresh-1" });
    expect(takeSignInNotice()).toBeNull();
    // No heads-up was needed, so nothing is prepared.
    expect(keychain.calls).toEqual([["needed", true]]);
  });

  it("an unlock prompt left waiting says so with a Try again that asks once more, and the first read to answer goes on", async () => {
    localStorage.setItem(SESSION_KEY, JSON.stringify(session));
    const store = fakeStore();
    const keychain = { ...fakeKeychain(), tryAgain: vi.fn(async () => {}) };
    let screen = null;
    const step = runSecureStorageStep({ show: (s) => (screen = s), store, keychain });
    await flush();
    await vi.advanceTimersByTimeAsync(WAITING_AFTER_MS);
    expect(screen.kind).toBe("waiting");
    expect(TEXTS.waitingBody).toBe("Waiting for your login keyring to be unlocked");
    // Left for 40 s, the start still waits, as a state of its own.
    await vi.advanceTimersByTimeAsync(40_000);
    expect(screen.kind).toBe("waiting");
    screen.onRetry();
    await flush();
    expect(keychain.tryAgain).toHaveBeenCalledTimes(1);
    expect(screen.kind).toBe("waiting");
    expect(store.loads).toHaveLength(4);
    // The first prompt is unlocked after all: its read ends the wait.
    store.loads[0].resolve("refresh-1");
    store.loads[1].resolve(null);
    expect(await step).toBe("read");
    expect(readSession().refreshToken).toBe("refresh-1");
    expect(takeSignInNotice()).toBeNull();
  });

  it.each([
    ["taken for a copy", true, TEXTS.signInFolderCopied],
    ["its own", false, null],
  ])("a data folder %s without a sign-in of its own says why on the sign-in page, or nothing", async (_, folderCopied, notice) => {
    localStorage.setItem(SESSION_KEY, JSON.stringify(session));
    const store = fakeStore();
    const keychain = { ...fakeKeychain(), headsUpNeeded: async () => ({ needed: false, prompts: 0, folderCopied }) };
    const step = runSecureStorageStep({ store, keychain });
    await flush();
    store.loads[0].resolve(null);
    store.loads[1].resolve(null);
    expect(await step).toBe("read");
    expect(takeSignInNotice()).toBe(notice);
  });

  it("a locked keyring's Cancel is an answer: the screen says what needs it, and Try again asks once more and reads", async () => {
    localStorage.setItem(SESSION_KEY, JSON.stringify(session));
    const store = fakeStore();
    const keychain = { ...fakeKeychain(), tryAgain: vi.fn(async () => {}) };
    let screen = null;
    const step = runSecureStorageStep({ show: (s) => (screen = s), store, keychain });
    await flush();
    store.loads[0].reject("denied: the OS refused the saved sign-in");
    store.loads[1].reject("denied: the OS refused the saved sign-in");
    await flush();
    expect(screen.kind).toBe("keyring-locked");
    expect(TEXTS.keyringLocked).toBe("Unlock your login keyring to open your saved sign-in.");
    expect(keychain.tryAgain).not.toHaveBeenCalled();
    expect(store.loads).toHaveLength(2);
    screen.onRetry();
    await flush();
    expect(keychain.tryAgain).toHaveBeenCalledTimes(1);
    expect(store.loads).toHaveLength(4);
    store.loads[2].resolve("refresh-1");
    store.loads[3].resolve(null);
    expect(await step).toBe("read");
    expect(readSession().refreshToken).toBe("refresh-1");
    expect(takeSignInNotice()).toBeNull();
  });

  it.each([
    ["signed in, then Sign in again", true],
    ["after a sign-out", false],
  ])("a locked keyring's Cancel %s renders signed out without asking anyone to sign in again", async (_, signedIn) => {
    if (signedIn) localStorage.setItem(SESSION_KEY, JSON.stringify(session));
    localStorage.setItem(ENROLLMENT_KEY, JSON.stringify({ deviceId: "d1", workspaceId: "ws" }));
    const store = fakeStore();
    const screens = [];
    const step = runSecureStorageStep({ show: (s) => screens.push(s), store, keychain: fakeKeychain() });
    await flush();
    store.loads[0].reject("denied: the OS refused the saved sign-in");
    store.loads[1].reject("denied: the OS refused the saved sign-in");
    await flush();
    const locked = screens.filter((s) => s && s.kind === "keyring-locked");
    expect(locked).toHaveLength(signedIn ? 1 : 0);
    if (signedIn) locked[0].onSignInAgain();
    expect(await step).toBe("denied");
    expect(readSession()).toBeNull();
    expect(takeSignInNotice()).toBeNull();
  });

  it.each([["no_secure_store: none", "unavailable", TEXTS.signInUnavailable]])("a failure %s is %s and renders without a session", async (failure, outcome, notice) => {
    localStorage.setItem(SESSION_KEY, JSON.stringify(session));
    const store = fakeStore();
    const step = runSecureStorageStep({ store, keychain: fakeKeychain() });
    await flush();
    store.loads[0].reject(failure);
    store.loads[1].resolve(null);
    expect(await step).toBe(outcome);
    expect(readSession()).toBeNull();
    expect(takeSignInNotice()).toBe(notice);
  });

  it("times out after 90 s; Try again reads again, and a late first answer is still taken", async () => {
    localStorage.setItem(SESSION_KEY, JSON.stringify(session));
    const store = fakeStore();
    let screen = null;
    const step = runSecureStorageStep({ show: (s) => (screen = s), store, keychain: fakeKeychain() });
    await flush();
    await vi.advanceTimersByTimeAsync(READ_LIMIT_MS - 1);
    expect(screen.kind).toBe("waiting");
    await vi.advanceTimersByTimeAsync(1);
    expect(screen.kind).toBe("timed-out");
    screen.onRetry();
    await flush();
    expect(screen.kind).toBe("waiting");
    expect(store.loads).toHaveLength(4);
    store.loads[0].resolve("late-token");
    store.loads[1].resolve(null);
    expect(await step).toBe("read");
    expect(readSession().refreshToken).toBe("late-token");
  });

  it.each([
    ["restores the session", false, "late"],
    ["is dropped after a sign-in since", true, "fresh"],
  ])("Sign in again stops with the time-out notice; a late answer %s", async (_, signInSince, token) => {
    localStorage.setItem(SESSION_KEY, JSON.stringify(session));
    const store = fakeStore();
    let screen = null;
    const step = runSecureStorageStep({ show: (s) => (screen = s), store, keychain: fakeKeychain() });
    await flush();
    await vi.advanceTimersByTimeAsync(READ_LIMIT_MS);
    screen.onSignInAgain();
    expect(await step).toBe("timed_out");
    expect(screen).toBeNull();
    expect(takeSignInNotice()).toBe(TEXTS.signInTimedOut);
    expect(readSession()).toBeNull();
    if (signInSince) await saveSession({ accessToken: "new", refreshToken: "fresh", workspaceId: "ws" });
    store.loads[0].resolve("late");
    store.loads[1].resolve(null);
    await flush();
    expect(readSession().refreshToken).toBe(token);
  });

  it("an expected prompt waits 300 s without the waiting text; after the heads-up a read prepares and finishes the keychain", async () => {
    const store = fakeStore();
    const keychain = fakeKeychain({ needed: true, prompts: 2 });
    const screens = [];
    const step = runSecureStorageStep({ show: (s) => screens.push(s), store, keychain });
    await flush();
    expect(screens[0]).toMatchObject({ kind: "heads-up", prompts: 2 });
    expect(store.load).not.toHaveBeenCalled();
    screens[0].onContinue();
    await flush();
    await vi.advanceTimersByTimeAsync(READ_LIMIT_MS);
    expect(screens.filter((s) => s && s.kind !== "heads-up")).toEqual([]);
    await vi.advanceTimersByTimeAsync(READ_LIMIT_PROMPT_MS - READ_LIMIT_MS - 1);
    store.loads[0].resolve(null);
    store.loads[1].resolve(null);
    expect(await step).toBe("read");
    expect(keychain.calls).toEqual([["needed", false], ["prepare"], ["done"]]);
  });

  it("a refused preparation skips the done call", async () => {
    const store = fakeStore();
    const keychain = fakeKeychain({ needed: true, prompts: 0, refused: true });
    const step = runSecureStorageStep({ show: (s) => s && s.onContinue && s.onContinue(), store, keychain });
    await flush();
    store.loads[0].resolve(null);
    store.loads[1].resolve(null);
    await step;
    expect(keychain.calls.map((c) => c[0])).toEqual(["needed", "prepare"]);
  });

  // A program ended soon after a sign-in (or a sign-out) may have lost what
  // browser storage was still to write; the secret store's copy was kept at once.
  it.each([
    ["lost records come back", {}, { session: { accessToken: "a", workspaceId: "ws" }, enrollment: { deviceId: "dev", workspaceId: "ws" } }, { accessToken: "a", refreshToken: "refresh-1", workspaceId: "ws" }, { deviceId: "dev", workspaceId: "ws", refreshToken: "device-1" }],
    ["records signed out of stay out", { session, enrollment: { deviceId: "dev", workspaceId: "ws" } }, { session: null, enrollment: null }, null, null],
    ["a newer token replaces a stale one", { session: { ...session, accessToken: "old" } }, { session: { accessToken: "new", workspaceId: "ws" }, enrollment: null }, { accessToken: "new", refreshToken: "refresh-1", workspaceId: "ws" }, null],
    ["a sign-out of a later generation stays out", { session, generation: 4 }, { session: null, enrollment: null, generation: 5 }, null, null],
  ])("%s", async (_, stored, copy, signedIn, enrolled) => {
    if (stored.generation) localStorage.setItem(GENERATION_KEY, String(stored.generation));
    if (stored.session) localStorage.setItem(SESSION_KEY, JSON.stringify(stored.session));
    if (stored.enrollment) localStorage.setItem(ENROLLMENT_KEY, JSON.stringify(stored.enrollment));
    const store = fakeStore({ records: JSON.stringify(copy) });
    const step = runSecureStorageStep({ store, keychain: fakeKeychain() });
    await flush();
    store.loads[0].resolve(signedIn ? "refresh-1" : null);
    store.loads[1].resolve(enrolled ? "device-1" : null);
    expect(await step).toBe("read");
    expect(readSession()).toEqual(signedIn);
    expect(readEnrollment()).toEqual(enrolled);
    expect(store.writes).toEqual([]);
  });

  it.each([["not json"], ["[1]"], ['"text"']])("a copy that can't be read (%s) leaves browser storage as it is", async (copy) => {
    localStorage.setItem(SESSION_KEY, JSON.stringify(session));
    const store = fakeStore({ records: copy });
    const step = runSecureStorageStep({ store, keychain: fakeKeychain() });
    await flush();
    store.loads[0].resolve("refresh-1");
    store.loads[1].resolve(null);
    await step;
    expect(readSession()).toEqual({ ...session, refreshToken: "refresh-1" });
  });

  it("moves the tokens of an older layout out of browser storage into the secret store", async () => {
    localStorage.setItem(SESSION_KEY, JSON.stringify({ ...session, refreshToken: "old-refresh" }));
    localStorage.setItem(ENROLLMENT_KEY, JSON.stringify({ deviceId: "dev", workspaceId: "ws", refreshToken: "old-device" }));
    const store = fakeStore();
    const step = runSecureStorageStep({ store, keychain: fakeKeychain() });
    await flush();
    store.loads[0].resolve(null);
    store.loads[1].resolve(null);
    expect(await step).toBe("read");
    // The records are copied too, without a token.
    expect(store.writes).toEqual([
      ["store", JSON.stringify({ session: { accessToken: "a", workspaceId: "ws" }, enrollment: { deviceId: "dev", workspaceId: "ws" }, generation: 0 }), SIGN_IN_RECORDS_ACCOUNT],
      ["store", "old-refresh", undefined],
      ["store", "old-device", "device-refresh-token"],
    ]);
    expect(JSON.parse(localStorage.getItem(SESSION_KEY)).refreshToken).toBe("");
    expect(JSON.parse(localStorage.getItem(ENROLLMENT_KEY))).toEqual({ deviceId: "dev", workspaceId: "ws" });
    expect(readSession().refreshToken).toBe("old-refresh");
    expect(readEnrollment().refreshToken).toBe("old-device");
  });
});

// The secret store as the saved-sign-in commands reach it, kept across
// starts; while `refusing`, every store and clear fails as a locked keyring's
// dismissed prompt does.
function keyringBridge() {
  const items = new Map();
  const keyring = { items, refusing: false };
  const change = (apply) => (args) => {
    if (keyring.refusing) throw "could not keep the sign-in: the keyring was not unlocked for this app";
    apply(args.account || "refresh-token", args.token);
    return null;
  };
  installFakeBridge({
    session_token_load: ({ account }) => items.get(account || "refresh-token") ?? null,
    session_token_store: change((account, token) => items.set(account, token)),
    session_token_clear: change((account) => items.delete(account)),
    retrieval_set_account: null,
  });
  return keyring;
}

// The next start: a new page's memory over the same browser storage and keyring.
async function nextStart() {
  resetSessionForTests();
  expect(await runSecureStorageStep({ keychain: fakeKeychain() })).toBe("read");
}

describe("a change the secret store refused", () => {
  it.each([
    ["a sign-out", () => clearSession(), SIGN_OUT_NOT_KEPT],
    ["clearing the page's storage", () => clearBrowserStorage(), null],
  ])("%s still holds at the next start", async (_, change, notice) => {
    const keyring = keyringBridge();
    await saveEnrollment({ deviceId: "dev", workspaceId: "ws", refreshToken: "device-1" });
    await saveSession({ accessToken: "a", refreshToken: "refresh-1", workspaceId: "ws" });
    keyring.refusing = true;
    await change();
    expect(takeSignInNotice()).toBe(notice);
    // The keyring still holds the signed-in copy and the token.
    expect(keyring.items.get("refresh-token")).toBe("refresh-1");

    keyring.refusing = false;
    await nextStart();
    expect(readSession()).toBeNull();
    // What the refused change left is gone once the keyring lets it go.
    await savedSignIn.settled();
    expect(keyring.items.has("refresh-token")).toBe(false);
    expect(JSON.parse(keyring.items.get(SIGN_IN_RECORDS_ACCOUNT)).session).toBeNull();
    await nextStart();
    expect(readSession()).toBeNull();
  });
});

// What began under one sign-in never lands under the next: a refresh the
// sign-out outlived, and a token the secret store kept for someone who has
// since signed out.
describe("the sign-in a write began under", () => {
  it("a refresh answered after the sign-out leaves the user signed out, also at the next start", async () => {
    const keyring = keyringBridge();
    await saveSession({ accessToken: "a", refreshToken: "refresh-1", workspaceId: "ws" });
    const answer = deferred();
    const refreshing = refreshSignInOnce(() => answer.promise);
    await clearSession();
    answer.resolve({ accessToken: "a-2", refreshToken: "refresh-2", workspaceId: "ws" });
    await refreshing.catch(() => undefined);
    await savedSignIn.settled();
    expect(readSession()).toBeNull();
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
    expect(keyring.items.has("refresh-token")).toBe(false);
    expect(JSON.parse(keyring.items.get(SIGN_IN_RECORDS_ACCOUNT)).session).toBeNull();
    await nextStart();
    expect(readSession()).toBeNull();
  });

  it("a refresh answered before the sign-out keeps the new token for the same sign-in", async () => {
    const keyring = keyringBridge();
    await saveSession({ accessToken: "a", refreshToken: "refresh-1", workspaceId: "ws" });
    await refreshSignInOnce(async () => ({ accessToken: "a-2", refreshToken: "refresh-2" }));
    expect(readSession()).toEqual({ accessToken: "a-2", refreshToken: "refresh-2", workspaceId: "ws" });
    await savedSignIn.settled();
    expect(keyring.items.get("refresh-token")).toBe("refresh-2");
    await nextStart();
    expect(readSession()).toEqual({ accessToken: "a-2", refreshToken: "refresh-2", workspaceId: "ws" });
  });

  it.each([
    ["refused too, signs no one in with the earlier token", true, null],
    ["kept, signs the next account in with its own", false, { accessToken: "b", refreshToken: "refresh-b", workspaceId: "ws-b" }],
  ])("after a sign-out the secret store refused, the next account's token write %s", async (_, refusedAgain, next) => {
    const keyring = keyringBridge();
    await saveSession({ accessToken: "a", refreshToken: "refresh-a", workspaceId: "ws-a" });
    keyring.refusing = true;
    await clearSession();
    expect(takeSignInNotice()).toBe(SIGN_OUT_NOT_KEPT);
    keyring.refusing = refusedAgain;
    await saveSession({ accessToken: "b", refreshToken: "refresh-b", workspaceId: "ws-b" }).catch(() => undefined);
    keyring.refusing = false;
    await nextStart();
    expect(readSession()).toEqual(next);
    await savedSignIn.settled();
    expect(keyring.items.get("refresh-token")).toBe(refusedAgain ? undefined : "refresh-b");
    // And at every start after.
    await nextStart();
    expect(readSession()).toEqual(next);
  });
});
