// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { openLink } from "./link.js";
import { fakePageEvents, fakeSockets, settle } from "./fakeSocket.js";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const utf8 = (s) => new TextEncoder().encode(s).byteLength;

describe("the relay link's bytes in the egress ledger", () => {
  it("sums each direction, reports once a minute and when the link closes", async () => {
    const net = fakeSockets();
    const report = vi.fn();
    const handle = openLink({
      address: "https://account.test",
      deviceId: "dev-é",
      refreshToken: "rt-1",
      sign: async () => "sig",
      version: async () => "0.11.1",
      gate: { raiseRequired: vi.fn() },
      WebSocketImpl: net.WebSocketImpl,
      random: () => 0.5,
      events: fakePageEvents(),
      report,
    });
    const challenge = JSON.stringify({ type: "connection.challenge", nonce: "n" });
    net.current.say(challenge);
    await settle();
    const ready = JSON.stringify({ type: "connection.ready" });
    net.current.say(ready);
    expect(report).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(60000);
    // The hello and the pings of the minute.
    const outbound = net.current.sent.reduce((n, m) => n + utf8(JSON.stringify(m)), 0);
    expect(net.current.sent[0].type).toBe("connection.hello");
    const first = report.mock.calls.map((c) => c[0]);
    expect(first).toEqual([
      { destination: "relay", direction: "outbound", byteCount: outbound, purpose: "WebSocket /realtime/ws", category: "encrypted" },
      { destination: "relay", direction: "inbound", byteCount: utf8(challenge) + utf8(ready), purpose: "WebSocket /realtime/ws", category: "encrypted" },
    ]);
    report.mockClear();
    const event = JSON.stringify({ type: "session.created", sessionId: "s", seq: 1 });
    net.current.say(event);
    handle.close();
    expect(report.mock.calls.map((c) => [c[0].direction, c[0].byteCount])).toEqual([["inbound", utf8(event)]]);
    report.mockClear();
    await vi.advanceTimersByTimeAsync(120000);
    expect(report).not.toHaveBeenCalled();
  });
});
