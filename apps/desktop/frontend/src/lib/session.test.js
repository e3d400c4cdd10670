import { afterEach, describe, expect, it, vi } from "vitest";
import { createSavedSignIn } from "./islands.js";
import { beforeSignOut, clearSession, dropEnrollment, enrolledDuringThisPage, ENROLLMENT_KEY, readEnrollment, readSession, resetSessionForTests, saveEnrollment, saveSession, SESSION_KEY, signOut, SIGN_OUT_WAIT_MS, tokenMemory } from "./session.js";
import { deferred, installFakeBridge, removeFakeBridge } from "../testing/fakeBridge.js";

afterEach(() => {
  removeFakeBridge();
  localStorage.clear();
  resetSessionForTests();
});

// The saved sign-in commands, each answering nothing.
const SIGN_IN = { session_token_store: null, session_token_clear: null, retrieval_set_account: null };

const record = { accessToken: "access-1", refreshToken: "refresh-1", workspaceId: "ws-1" };

describe("session rules", () => {
  it("on the desktop an empty stored token with none in memory is no session once the store answered", () => {
    installFakeBridge(SIGN_IN);
    localStorage.setItem(SESSION_KEY, JSON.stringify({ ...record, refreshToken: "" }));
    tokenMemory.settle();
    expect(readSession()).toBeNull();
    tokenMemory.setToken("refresh-9");
    expect(readSession()).toEqual({ ...record, refreshToken: "refresh-9" });
  });

  it("in a browser the stored record is the session, token and all", async () => {
    await saveSession(record);
    expect(JSON.parse(localStorage.getItem(SESSION_KEY))).toEqual(record);
    expect(readSession()).toEqual(record);
    await clearSession();
    expect(readSession()).toBeNull();
  });

  it("saving on the desktop keeps the token out of browser storage and in the secret store; signing out clears both", async () => {
    const shell = installFakeBridge(SIGN_IN);
    await saveSession(record);
    expect(JSON.parse(localStorage.getItem(SESSION_KEY))).toEqual({ ...record, refreshToken: "" });
    expect(readSession()).toEqual(record);
    await clearSession();
    expect(localStorage.getItem(SESSION_KEY)).toBeNull();
    expect(readSession()).toBeNull();
    const records = (session, generation) => ["session_token_store", { token: JSON.stringify({ session, enrollment: null, generation }), account: "sign-in-records" }];
    expect(shell.calls).toEqual([
      ["session_token_store", { token: "refresh-1" }],
      records({ accessToken: "access-1", workspaceId: "ws-1" }, 1),
      ["retrieval_set_account", { userId: null }],
      records(null, 2),
      ["session_token_clear", {}],
    ]);
  });

  it("the enrollment record holds the device and workspace only; its token goes to its own secret-store account", async () => {
    const shell = installFakeBridge(SIGN_IN);
    await saveEnrollment({ deviceId: "dev-1", workspaceId: "ws-1", refreshToken: "device-token" });
    expect(JSON.parse(localStorage.getItem(ENROLLMENT_KEY))).toEqual({ deviceId: "dev-1", workspaceId: "ws-1" });
    expect(readEnrollment()).toEqual({ deviceId: "dev-1", workspaceId: "ws-1", refreshToken: "device-token" });
    expect([enrolledDuringThisPage("dev-1"), enrolledDuringThisPage("dev-0")]).toEqual([true, false]);
    await dropEnrollment();
    expect(readEnrollment()).toBeNull();
    expect(shell.calls).toEqual([
      ["session_token_store", { token: "device-token", account: "device-refresh-token" }],
      ["session_token_store", { token: JSON.stringify({ session: null, enrollment: { deviceId: "dev-1", workspaceId: "ws-1" }, generation: 1 }), account: "sign-in-records" }],
      ["session_token_store", { token: JSON.stringify({ session: null, enrollment: null, generation: 2 }), account: "sign-in-records" }],
      ["session_token_clear", { account: "device-refresh-token" }],
    ]);
  });

  it("store and clear run one after another in call order, after a failure too; loads are not queued", async () => {
    const started = [];
    const pending = {};
    const saved = createSavedSignIn((command, args) => {
      started.push(args.token ? `${command} ${args.token}` : command);
      const d = deferred();
      pending[started[started.length - 1]] = d;
      return d.promise;
    });
    const flush = () => new Promise((r) => setTimeout(r, 0));
    const first = saved.store("a");
    const second = saved.clear();
    const third = saved.store("b");
    saved.load();
    await flush();
    expect(started.sort()).toEqual(["session_token_load", "session_token_store a"]);
    pending["session_token_store a"].reject("failed");
    await expect(first).rejects.toBe("failed");
    await flush();
    expect(started).toContain("session_token_clear");
    expect(started).not.toContain("session_token_store b");
    pending.session_token_clear.resolve(null);
    await second;
    await flush();
    expect(started[started.length - 1]).toBe("session_token_store b");
    pending["session_token_store b"].resolve(null);
    await third;
  });

  it.each([["not json"], ["[1,2]"], ["null"], ['"text"']])("a stored record %s is no session", (text) => {
    localStorage.setItem(SESSION_KEY, text);
    expect(readSession()).toBeNull();
  });
});

describe("the user's sign-out", () => {
  it("runs its steps while still signed in, one that fails too, and then signs out", async () => {
    await saveSession(record);
    const seen = [];
    beforeSignOut(async () => {
      await Promise.resolve();
      seen.push(readSession());
    });
    beforeSignOut(() => {
      throw new Error("could not");
    });
    await signOut();
    expect(seen).toEqual([record]);
    expect(readSession()).toBeNull();
  });

  it("a step that never finishes holds it only until the limit", async () => {
    vi.useFakeTimers();
    try {
      await saveSession(record);
      beforeSignOut(() => new Promise(() => {}));
      let done = false;
      const leaving = signOut().then(() => (done = true));
      await vi.advanceTimersByTimeAsync(SIGN_OUT_WAIT_MS - 1);
      expect([done, readSession()]).toEqual([false, record]);
      await vi.advanceTimersByTimeAsync(1);
      await leaving;
      expect(readSession()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});
