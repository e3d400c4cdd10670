import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ACCOUNT_CHECK_LIMIT_MS, claimAccountCheck, resetAccountCheckForTests, runAccountCheck } from "../accountCheck.js";
import { OWNER_KEY, settleAccountData, SYNC_RECORDS_PREFIX } from "../deviceAccount.js";
import { ENROLLMENT_KEY, GENERATION_KEY, readEnrollment, resetSessionForTests, saveEnrollment } from "../session.js";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";

// A link that the test drives: states and account reasons in the order the
// relay link tells them.
function fakeLink() {
  const opened = [];
  const open = (options) => {
    const link = { options, closed: false, close: () => (link.closed = true) };
    opened.push(link);
    return link;
  };
  return {
    open,
    opened,
    state: (s) => opened[0].options.onState(s),
    reason: (r) => {
      opened[0].options.onState({ state: "auth_failed", reason: r });
      opened[0].options.onAccountReason(r);
    },
  };
}

function actions() {
  const done = [];
  return {
    done,
    act: {
      wipe: vi.fn(async () => done.push("wipe")),
      removeAccountData: vi.fn(async () => done.push("remove")),
      dropEnrollment: vi.fn(async () => done.push("drop")),
      clearSession: vi.fn(async () => done.push("clear")),
      replace: vi.fn((to) => done.push(`replace ${to}`)),
    },
  };
}

const enrollment = { deviceId: "dev-1", workspaceId: "ws-1", refreshToken: "dev-tok" };
const session = { accessToken: "a", refreshToken: "r", workspaceId: "ws-1" };

function check(link, act, extra = {}) {
  return runAccountCheck({ openLink: link.open, address: "http://127.0.0.1:1", enrollment, session, enrolledNow: false, act, sign: async () => "s", ...extra });
}

describe("account check", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    localStorage.clear();
    sessionStorage.clear();
  });
  afterEach(() => {
    vi.useRealTimers();
    resetAccountCheckForTests();
    resetSessionForTests();
  });

  it("opens this computer's link with its enrollment and ends quietly once connected", async () => {
    const link = fakeLink();
    const { act, done } = actions();
    const result = check(link, act);
    expect(link.opened[0].options).toMatchObject({ address: "http://127.0.0.1:1", deviceId: "dev-1", refreshToken: "dev-tok" });
    link.state({ state: "connecting" });
    link.state({ state: "connected", resumeGap: false });
    expect(await result).toBe("connected");
    expect(done).toEqual([]);
    expect(link.opened[0].closed).toBe(true);
  });

  it("an account deleted wipes, clears the app's browser storage and goes to the sign-in page", async () => {
    localStorage.setItem("brisvander.session", "{}");
    localStorage.setItem("brisvander.remoteStartAllowed", "on");
    localStorage.setItem("other-app", "kept");
    sessionStorage.setItem("brisvander-inbox", "[]");
    sessionStorage.setItem("brisvander.bootReloads", "1");
    const shell = installFakeBridge({ session_token_store: null });
    const link = fakeLink();
    const { act, done } = actions();
    const result = check(link, act);
    link.reason("account_deleted");
    expect(await result).toBe("wiped");
    expect(done).toEqual(["wipe", "replace /signin?reason=account_deleted"]);
    // Only the count of sign-in changes stays, one up.
    expect(Object.keys(localStorage).sort()).toEqual([GENERATION_KEY, "other-app"]);
    expect(localStorage.getItem(GENERATION_KEY)).toBe("1");
    expect(sessionStorage.length).toBe(0);
    // The secret store's copy of the records is cleared before the page goes, so
    // a wipe the back end could not finish does not sign the next start in.
    expect(shell.called("session_token_store")).toEqual([{ token: JSON.stringify({ session: null, enrollment: null, generation: 1 }), account: "sign-in-records" }]);
    removeFakeBridge();
  });

  it.each([
    ["revoked", {}, "removed", ["remove", "drop", "clear", "replace /signin?reason=device_removed"]],
    ["unknown_device", {}, "removed", ["remove", "drop", "clear", "replace /signin?reason=device_removed"]],
    ["revoked", { enrolledNow: true }, "disconnected", ["drop"]],
    ["unknown_device", { enrollment: { ...enrollment, workspaceId: "ws-other" } }, "disconnected", ["drop"]],
  ])("%s (%o) ends %s", async (reason, extra, outcome, want) => {
    const link = fakeLink();
    const { act, done } = actions();
    const result = check(link, act, extra);
    link.reason(reason);
    expect(await result).toBe(outcome);
    expect(done).toEqual(want);
    if (outcome === "removed") expect(act.removeAccountData).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["a key problem", (l) => l.state({ state: "needs_reconnect", cause: "unreadable" })],
    ["an authentication failure with another reason", (l) => l.reason("expired_token")],
    ["an authentication failure without a hello's answer", (l) => l.state({ state: "auth_failed", reason: "revoked" })],
    ["a link with no relay address", (l) => l.state({ state: "error", reason: "no_relay_address" })],
    ["a link stopped for an update", (l) => l.state({ state: "error", reason: "client_update_required" })],
  ])("%s ends the check with no action", async (_, drive) => {
    const link = fakeLink();
    const { act, done } = actions();
    const result = check(link, act);
    drive(link);
    expect(await result).toBe("ended");
    // A reason told after the check ended changes nothing.
    link.opened[0].options.onAccountReason("account_deleted");
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toEqual([]);
  });

  it("a service that never answers ends the check after 15 s", async () => {
    const link = fakeLink();
    const { act, done } = actions();
    let outcome = null;
    check(link, act).then((o) => (outcome = o));
    link.state({ state: "reconnecting", attempt: 1 });
    await vi.advanceTimersByTimeAsync(ACCOUNT_CHECK_LIMIT_MS - 1);
    expect(outcome).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(outcome).toBe("ended");
    expect(link.opened[0].closed).toBe(true);
    expect(done).toEqual([]);
  });

  it("a removal that fails keeps the session and enrollment", async () => {
    const link = fakeLink();
    const { act, done } = actions();
    act.removeAccountData = async () => {
      throw "could not remove";
    };
    const result = check(link, act);
    link.reason("revoked");
    expect(await result).toBe("ended");
    expect(done).toEqual([]);
  });

  it("runs once per page life", () => {
    expect(claimAccountCheck()).toBe(true);
    expect(claimAccountCheck()).toBe(false);
  });
});

describe("account data owner", () => {
  afterEach(() => {
    removeFakeBridge();
    localStorage.clear();
    resetSessionForTests();
  });

  it("another workspace's enrollment is dropped and its data removed before the owner changes", async () => {
    const shell = installFakeBridge({ session_token_store: null, session_token_clear: null, desktop_remove_account_data: null });
    await saveEnrollment({ deviceId: "dev", workspaceId: "ws-old", refreshToken: "t" });
    localStorage.setItem(OWNER_KEY, "ws-old");
    shell.calls.length = 0;
    expect(await settleAccountData({ workspaceId: "ws-new" })).toBe("removed");
    expect(readEnrollment()).toBeNull();
    expect(shell.calls).toEqual([
      ["session_token_store", { token: JSON.stringify({ session: null, enrollment: null, generation: 2 }), account: "sign-in-records" }],
      ["session_token_clear", { account: "device-refresh-token" }],
      ["desktop_remove_account_data", { alsoThisComputer: false }],
    ]);
    expect(localStorage.getItem(OWNER_KEY)).toBe("ws-new");
  });

  it("with no owner, synced copies without this workspace's sync record are forgotten", async () => {
    const shell = installFakeBridge({ index_bundle_synced_list: ["kb-mine", "kb-stray", 7], index_bundle_forget: null });
    localStorage.setItem(SYNC_RECORDS_PREFIX + "ws-1", JSON.stringify(["kb-mine"]));
    expect(await settleAccountData({ workspaceId: "ws-1" })).toBe("claimed");
    expect(shell.calls).toEqual([
      ["index_bundle_synced_list", {}],
      ["index_bundle_forget", { knowledgeBaseId: "kb-stray" }],
    ]);
    expect(localStorage.getItem(OWNER_KEY)).toBe("ws-1");
  });

  it("the same owner changes nothing; a failed removal keeps the old owner", async () => {
    const shell = installFakeBridge({
      desktop_remove_account_data: () => {
        throw "busy";
      },
    });
    localStorage.setItem(ENROLLMENT_KEY, JSON.stringify({ deviceId: "d", workspaceId: "ws-1" }));
    localStorage.setItem(OWNER_KEY, "ws-1");
    expect(await settleAccountData({ workspaceId: "ws-1" })).toBe("kept");
    expect(shell.calls).toEqual([]);
    await expect(settleAccountData({ workspaceId: "ws-2" })).rejects.toBe("busy");
    expect(localStorage.getItem(OWNER_KEY)).toBe("ws-1");
  });
});
