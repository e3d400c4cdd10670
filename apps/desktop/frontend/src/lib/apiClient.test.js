import { describe, expect, it, vi } from "vitest";
import { ApiError, createApiClient, MESSAGES } from "./apiClient.js";
import { createUpdateGate, DOWNLOAD_PAGE } from "./updateGate.js";

function response(status, body, headers = {}) {
  return {
    status,
    ok: status >= 200 && status < 300,
    headers: { get: (k) => headers[k.toLowerCase()] ?? null },
    text: async () => (typeof body === "string" ? body : JSON.stringify(body)),
  };
}

describe("account service client", () => {
  it("names the desktop version only when there is one", async () => {
    const fetchImpl = vi.fn(async () => response(200, { ok: 1 }));
    expect(await createApiClient({ fetchImpl, version: async () => "0.11.1" })("/v1/me")).toEqual({ ok: 1 });
    expect(fetchImpl.mock.calls[0][1].headers).toEqual({ "X-Brisvander-Desktop-Version": "0.11.1" });
    await createApiClient({ fetchImpl, version: async () => null })("/v1/me", { method: "POST", body: { a: 1 } });
    expect(fetchImpl.mock.calls[1][1].headers).toEqual({ "Content-Type": "application/json" });
    expect(fetchImpl.mock.calls[1][1].body).toBe('{"a":1}');
  });

  it.each([
    [response(429, { error: { code: "x", message: "y" } }), "rate_limited", MESSAGES.rate_limited],
    [response(500, "<html>oops</html>"), "unknown_error", MESSAGES.unknown_error],
    [response(400, { message: "no error object" }), "unknown_error", MESSAGES.unknown_error],
    [response(403, { error: { code: "forbidden", message: "Not yours." } }), "forbidden", "Not yours."],
  ])("failure %#", async (res, code, message) => {
    const request = createApiClient({ fetchImpl: async () => res, version: async () => null });
    const err = await request("/v1/x").catch((e) => e);
    expect(err).toBeInstanceOf(ApiError);
    expect([err.code, err.message]).toEqual([code, message]);
  });

  it("tells a dropped connection from a timeout", async () => {
    const down = createApiClient({ fetchImpl: async () => { throw new TypeError("Failed to fetch"); }, version: async () => null });
    expect((await down("/v1/x").catch((e) => e)).code).toBe("network_error");
    vi.useFakeTimers();
    const hang = (_, { signal }) => new Promise((_, reject) => signal.addEventListener("abort", () => reject(new Error("aborted"))));
    const slow = createApiClient({ fetchImpl: hang, version: async () => null, timeoutMs: 1000 });
    const pending = slow("/v1/x").catch((e) => e);
    await vi.advanceTimersByTimeAsync(1000);
    const err = await pending;
    vi.useRealTimers();
    expect([err.code, err.message]).toEqual(["timeout", MESSAGES.timeout]);
  });

  it("raises the update gate from headers and the upgrade code", async () => {
    const gate = createUpdateGate();
    const due = createApiClient({ fetchImpl: async () => response(200, {}, { "x-brisvander-update-due": "2027-01-31" }), version: async () => null, gate });
    await due("/v1/x");
    expect(gate.state.due).toBe("2027-01-31");
    const upgrade = createApiClient({
      fetchImpl: async () => response(426, { error: { code: "client_update_required", message: "Update." }, downloadUrl: "https://dl.test/b" }),
      version: async () => null,
      gate,
    });
    expect((await upgrade("/v1/x").catch((e) => e)).code).toBe("client_update_required");
    expect(gate.state).toEqual({ required: { downloadUrl: "https://dl.test/b" }, due: null });
  });
});

describe("update gate", () => {
  it("ignores due dates that do not parse, arrive while required, or were dismissed", () => {
    const gate = createUpdateGate();
    gate.raiseDue("not a date");
    expect(gate.state.due).toBeNull();
    gate.raiseDue("2027-02-01");
    gate.dismissDue();
    gate.raiseDue("2027-02-01");
    expect(gate.state.due).toBeNull();
    gate.raiseDue("2027-03-01");
    expect(gate.state.due).toBe("2027-03-01");
    gate.raiseRequired(null);
    expect(gate.state.required.downloadUrl).toBe(DOWNLOAD_PAGE);
    gate.raiseDue("2027-04-01");
    expect(gate.state.due).toBeNull();
  });
});
