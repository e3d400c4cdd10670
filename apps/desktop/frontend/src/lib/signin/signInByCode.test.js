import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiError } from "../apiClient.js";
import { CODE_TEXTS, createSignatureCache, deviceDetails, startCodeSignIn } from "../deviceSignIn.js";
import { ENROLL_TEXTS, startEnrollment } from "../enrollment.js";
import { landingDestination, reasonText, REASONS, safeNext } from "../signinRules.js";

describe("sign-in page rules", () => {
  it.each([
    ["/live", "/live"],
    ["/settings/devices?code=AB12", "/settings/devices?code=AB12"],
    ["//evil.test/x", null],
    ["/\\evil.test", null],
    ["a://b", null],
    ["/x?u=https://evil.test", null],
    ["https://evil.test", null],
    ["live", null],
    ["", null],
    [null, null],
  ])("next %j is %j", (next, want) => {
    expect(safeNext(next)).toBe(want);
  });

  it("knows exactly the two reasons", () => {
    expect(reasonText("account_deleted")).toBe(REASONS.account_deleted);
    expect(reasonText("device_removed")).toBe(REASONS.device_removed);
    for (const hostile of ["toString", "__proto__", "<b>x</b>", ""]) expect(reasonText(hostile)).toBeNull();
  });

  it.each([
    [{ desktop: true, enrollment: { deviceId: "d" } }, null, "/live"],
    [{ desktop: true, enrollment: { deviceId: "" } }, null, "/home"],
    [{ desktop: true, enrollment: null }, null, "/home"],
    [{ desktop: false, phone: false }, null, "/home"],
    [{ desktop: false, phone: true }, { active: true }, "/live"],
    [{ desktop: false, phone: true }, { active: "yes" }, "/home"],
    [{ desktop: false, phone: true }, new ApiError("network_error", "x"), "/home"],
  ])("lands %o with the service answering %o at %s", async (where, answer, want) => {
    const request = vi.fn(async () => {
      if (answer instanceof Error) throw answer;
      return answer;
    });
    expect(await landingDestination({ ...where, accessToken: "tok", request })).toBe(want);
    if (where.phone) expect(request).toHaveBeenCalledWith("/realtime/sessions/active", { headers: { Authorization: "Bearer tok" } });
    else expect(request).not.toHaveBeenCalled();
  });
});

describe("device details", () => {
  it.each([
    ["linux", "linux"],
    ["windows", "windows"],
    ["macos", "macos"],
    [undefined, "macos"],
  ])("reports the platform %s as %s, the user agent when the system version is empty", async (os, platform) => {
    const d = await deviceDetails({
      keys: { ensureKeyPair: async () => ({ public_key: "pk", key_alg: "ES256", recovered: true }) },
      host: async () => "desk-1",
      info: async () => ({ os, version: "0.11.1", os_version: "" }),
      userAgent: "UA/1",
    });
    expect(d).toEqual({
      body: { platform, hostname: "desk-1", appVersion: "0.11.1", osVersion: "UA/1", publicKey: "pk", keyAlg: "ES256" },
      recovered: true,
    });
  });

  it("keeps the signatures of the last four codes", async () => {
    const sign = vi.fn(async (code) => `sig-${code}`);
    const cached = createSignatureCache(sign);
    for (const code of ["a", "b", "c", "d", "a", "e", "a", "b"]) await cached(code);
    // "b" fell out when "e" came in; "a" is still kept.
    expect(sign.mock.calls.map((c) => c[0])).toEqual(["a", "b", "c", "d", "e", "b"]);
  });
});

// A fake account service: start answers, then each poll takes the next
// answer of the script (an Error is thrown).
function service({ start, polls = [], approve }) {
  const calls = [];
  const request = vi.fn(async (path, options) => {
    calls.push([path, options && options.body]);
    if (path.endsWith("/start")) {
      if (start instanceof Error) throw start;
      return start;
    }
    if (path.endsWith("/approve")) {
      if (approve instanceof Error) throw approve;
      return {};
    }
    const next = polls.length ? polls.shift() : { status: "pending" };
    if (next instanceof Error) throw next;
    return next;
  });
  return { request, calls, polled: () => calls.filter((c) => c[0].endsWith("/poll")).length };
}

const details = async () => ({ body: { platform: "linux", publicKey: "pk", keyAlg: "ES256" }, recovered: false });
const codeStart = { deviceCode: "dc-1", userCode: "ABCD-EFGH", verificationUriComplete: "https://x.test/connect?code=ABCDEFGH", expiresIn: 300, interval: 5 };

describe("sign-in by code", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function run(svc, extra = {}) {
    const states = [];
    const sign = vi.fn(async (code) => `sig(${code})`);
    const flow = startCodeSignIn({ request: svc.request, details, signature: createSignatureCache(sign), onState: (s) => states.push(s), ...extra });
    return { states, sign, flow, last: () => states[states.length - 1] };
  }

  it("shows the code, polls every interval with the code's signature, and completes", async () => {
    const answer = { status: "completed", session: { accessToken: "a", refreshToken: "r", workspaceId: "w" }, deviceId: "d", workspaceId: "w", deviceRefreshToken: "dr" };
    const svc = service({ start: codeStart, polls: [{ status: "pending" }, answer] });
    const r = run(svc);
    await vi.advanceTimersByTimeAsync(0);
    expect(r.states.map((s) => s.phase)).toEqual(["starting", "waiting"]);
    expect(r.last().uri).toBe(codeStart.verificationUriComplete);
    expect(svc.calls[0]).toEqual(["/auth/device/start", { platform: "linux", publicKey: "pk", keyAlg: "ES256" }]);
    await vi.advanceTimersByTimeAsync(4999);
    expect(svc.polled()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(svc.calls[1]).toEqual(["/auth/device/poll", { deviceCode: "dc-1", signature: "sig(dc-1)" }]);
    await vi.advanceTimersByTimeAsync(5000);
    expect(r.last()).toMatchObject({ phase: "completed", answer });
    expect(r.sign).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(60000);
    expect(svc.polled()).toBe(2);
  });

  it.each([
    ["a denial", [{ status: "denied" }], { phase: "denied" }],
    ["an unknown code", [new ApiError("device.enrollment_not_found", "gone")], { phase: "expired" }],
    ["a failure with a message", [new ApiError("server", "The service is down.")], { phase: "failed", message: "The service is down." }],
    ["a failure without one", [new Error("")], { phase: "failed", message: CODE_TEXTS.pollFailed }],
    ["an unreadable key", [], { phase: "key", kind: "key_unreadable", message: CODE_TEXTS.keyUnreadable }, "key_unreadable: bad"],
    ["a refused key", [], { phase: "key", kind: "key_denied", message: CODE_TEXTS.keyDenied }, "key_denied: no"],
  ])("ends on %s and polls no more", async (_, polls, want, signFailure) => {
    const svc = service({ start: codeStart, polls });
    const sign = signFailure ? async () => { throw signFailure; } : async () => "s";
    const states = [];
    startCodeSignIn({ request: svc.request, details, signature: sign, onState: (s) => states.push(s) });
    await vi.advanceTimersByTimeAsync(5000);
    expect(states[states.length - 1]).toMatchObject(want);
    const polled = svc.polled();
    await vi.advanceTimersByTimeAsync(60000);
    expect(svc.polled()).toBe(polled);
  });

  it("a code that outlives expiresIn shows the expired text and polls no more", async () => {
    const svc = service({ start: { ...codeStart, expiresIn: 12 } });
    const r = run(svc);
    await vi.advanceTimersByTimeAsync(15000);
    expect(r.last().phase).toBe("expired");
    expect(svc.polled()).toBe(2);
    await vi.advanceTimersByTimeAsync(60000);
    expect(svc.polled()).toBe(2);
  });

  it("a key error while gathering the details offers the reset before any request", async () => {
    const svc = service({ start: codeStart });
    const states = [];
    startCodeSignIn({
      request: svc.request,
      details: async () => { throw "key_unreadable: the key was made by another version"; },
      onState: (s) => states.push(s),
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(states[states.length - 1]).toMatchObject({ phase: "key", kind: "key_unreadable" });
    expect(svc.calls).toEqual([]);
  });

  it("a start answer without a code fails plainly; stop ends the polling", async () => {
    const bad = run(service({ start: { verificationUriComplete: 7 } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(bad.last()).toEqual({ phase: "failed", message: CODE_TEXTS.startFailed, recovered: false });
    const svc = service({ start: codeStart });
    const r = run(svc);
    await vi.advanceTimersByTimeAsync(5000);
    r.flow.stop();
    await vi.advanceTimersByTimeAsync(60000);
    expect(svc.polled()).toBe(1);
  });
});

describe("connecting this computer", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());
  const session = { accessToken: "acc", workspaceId: "ws-1" };

  function run(svc, recovered = false) {
    const states = [];
    startEnrollment({
      request: svc.request,
      session,
      details: async () => ({ body: { platform: "linux" }, recovered }),
      signature: async (c) => `sig(${c})`,
      onState: (s) => states.push(s),
    });
    return { states, last: () => states[states.length - 1] };
  }

  it("approves its own code with the session and stores the enrollment once polled", async () => {
    const svc = service({ start: codeStart, polls: [{ status: "completed", deviceId: "dev-9", workspaceId: "ws-1", refreshToken: "dev-tok" }] });
    const r = run(svc, true);
    await vi.advanceTimersByTimeAsync(0);
    expect(svc.calls[1]).toEqual(["/devices/enroll/approve", { userCode: "ABCD-EFGH", workspaceId: "ws-1", self: true }]);
    expect(svc.request.mock.calls[1][1].headers).toEqual({ Authorization: "Bearer acc" });
    expect(r.last()).toMatchObject({ phase: "waiting", otherWays: null, recovered: true });
    await vi.advanceTimersByTimeAsync(5000);
    expect(svc.calls[2]).toEqual(["/devices/enroll/poll", { deviceCode: "dc-1", signature: "sig(dc-1)" }]);
    expect(r.last()).toMatchObject({ phase: "completed", enrollment: { deviceId: "dev-9", workspaceId: "ws-1", refreshToken: "dev-tok" } });
  });

  it.each([
    [new ApiError("device.self_connect_paused", "Paused."), null],
    [new ApiError("forbidden", "Only owners can connect computers."), "Only owners can connect computers."],
  ])("a refused self-approval shows the other ways to connect (%s)", async (failure, message) => {
    const r = run(service({ start: codeStart, approve: failure }));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.last().otherWays).toEqual({ userCode: "ABCD-EFGH", uri: codeStart.verificationUriComplete, message });
  });

  it.each([
    [new ApiError("x", "No codes now."), "No codes now."],
    [new Error(""), ENROLL_TEXTS.startFailed],
  ])("a failed start shows its message or the fallback", async (failure, message) => {
    const r = run(service({ start: failure }));
    await vi.advanceTimersByTimeAsync(0);
    expect(r.last()).toMatchObject({ phase: "failed", message });
  });

  it("an expired code stops polling; a denial and other failures read as theirs", async () => {
    const svc = service({ start: { ...codeStart, expiresIn: 7 } });
    const r = run(svc);
    await vi.advanceTimersByTimeAsync(30000);
    expect(r.last().phase).toBe("expired");
    expect(svc.polled()).toBe(1);
    const denied = run(service({ start: codeStart, polls: [{ status: "denied" }] }));
    const failed = run(service({ start: codeStart, polls: [new Error("")] }));
    await vi.advanceTimersByTimeAsync(5000);
    expect(denied.last().phase).toBe("denied");
    expect(failed.last()).toMatchObject({ phase: "failed", message: ENROLL_TEXTS.pollFailed });
  });
});
