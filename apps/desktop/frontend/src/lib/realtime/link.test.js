// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { backoffDelay, MAX_MESSAGE_CHARS, openLink, relaySocketUrl } from "./link.js";
import { fakePageEvents, fakeSockets, settle } from "./fakeSocket.js";

let net;
let page;
let opened;
let gate;

function open(extra = {}) {
  const states = [];
  const messages = [];
  const reasons = [];
  const handle = openLink({
    address: "https://account.test",
    deviceId: "dev-1",
    refreshToken: "rt-1",
    sign: async (nonce) => `sig:${nonce}`,
    version: async () => "0.11.1",
    gate,
    WebSocketImpl: net.WebSocketImpl,
    random: () => 0.5,
    events: page,
    onState: (s) => states.push(s),
    onMessage: (m) => messages.push(m),
    onAccountReason: (r) => reasons.push(r),
    ...extra,
  });
  opened.push(handle);
  return { handle, states, messages, reasons, last: () => states[states.length - 1] };
}

// The service's challenge and the page's hello, then the given answer.
async function handshake(socket, answer = { type: "connection.ready" }, nonce = "n-1") {
  socket.say({ type: "connection.challenge", nonce });
  await settle();
  if (answer) socket.say(answer);
  return socket.last("connection.hello");
}

beforeEach(() => {
  vi.useFakeTimers();
  net = fakeSockets();
  page = fakePageEvents();
  opened = [];
  gate = { raiseRequired: vi.fn() };
});

afterEach(() => {
  opened.forEach((h) => h.close());
  vi.useRealTimers();
});

describe("the link's address", () => {
  it.each([
    ["https://account.test", "wss://account.test/realtime/ws"],
    ["http://127.0.0.1:8123/", "ws://127.0.0.1:8123/realtime/ws"],
    ["https://account.test/base/", "wss://account.test/base/realtime/ws"],
    ["app://localhost", null],
    ["not an address", null],
    ["https://user:pw@account.test", null],
  ])("%s", (base, url) => expect(relaySocketUrl(base)).toBe(url));

  it("has none for the account on this computer, whatever scheme the page is served on", () => {
    vi.stubGlobal("location", new URL("http://127.0.0.1:4173/live"));
    try {
      expect(relaySocketUrl("http://127.0.0.1:4173/__account")).toBeNull();
      expect(relaySocketUrl("http://127.0.0.1:4173/__account/")).toBeNull();
      // Another origin's path of that name is a remote service's.
      expect(relaySocketUrl("http://127.0.0.1:9/__account")).toBe("ws://127.0.0.1:9/__account/realtime/ws");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("fails at once and for good without a socket address", () => {
    const u = open({ address: "app://localhost" });
    expect(net.sockets).toHaveLength(0);
    expect(u.last()).toEqual({ state: "error", reason: "no_relay_address" });
    vi.advanceTimersByTime(120000);
    expect(net.sockets).toHaveLength(0);
  });
});

describe("handshake", () => {
  it("answers the challenge with a signed hello and tells every user", async () => {
    const a = open();
    const b = open({ sign: async () => "unused" });
    expect(net.sockets).toHaveLength(1);
    expect(net.current.url).toBe("wss://account.test/realtime/ws");
    const hello = await handshake(net.current);
    expect(hello).toEqual({
      type: "connection.hello", v: 1, deviceId: "dev-1", refreshToken: "rt-1",
      nonce: "n-1", signature: "sig:n-1", lastSeq: 0, desktopVersion: "0.11.1",
    });
    expect(a.last()).toEqual({ state: "connected", resumeGap: false });
    expect(b.last()).toEqual({ state: "connected", resumeGap: false });
    const late = open();
    expect(late.states).toEqual([{ state: "connected", resumeGap: false }]);
    net.current.say({ type: "session.created", sessionId: "s1", seq: 4 });
    expect(a.messages).toEqual([{ type: "session.created", sessionId: "s1", seq: 4 }]);
    expect(b.messages).toHaveLength(1);
  });

  it("leaves out the version when it cannot be read and signs only the first challenge", async () => {
    const sign = vi.fn(async () => "sig");
    open({ sign, version: () => { throw new Error("no shell"); } });
    net.current.say({ type: "connection.challenge", nonce: "a" });
    net.current.say({ type: "connection.challenge", nonce: "b" });
    await settle();
    expect(sign).toHaveBeenCalledTimes(1);
    expect(net.current.last("connection.hello").desktopVersion).toBeUndefined();
  });

  it("closes the socket only when its last user leaves", async () => {
    const a = open();
    const b = open();
    await handshake(net.current);
    a.handle.close();
    expect(net.current.closed).toBe(false);
    b.handle.send({ type: "session.start", v: 1 });
    expect(net.current.last("session.start")).toEqual({ type: "session.start", v: 1 });
    expect(() => a.handle.send({ type: "x" })).toThrow("not open");
    b.handle.close();
    expect(net.current.closed).toBe(true);
    expect(page.listeners).toBe(0);
    open();
    expect(net.sockets).toHaveLength(2);
  });

  it("keeps one socket per enrollment", () => {
    open();
    open({ deviceId: "dev-2" });
    open({ refreshToken: "rt-2" });
    expect(net.sockets).toHaveLength(3);
  });

  it("refuses to send before it is connected", () => {
    const u = open();
    expect(() => u.handle.send({ type: "session.start", v: 1 })).toThrow("not open");
  });
});

describe("reconnection", () => {
  it.each([
    [1, 400, 600],
    [2, 800, 1200],
    [5, 6400, 9600],
    [7, 24000, 36000],
    [20, 24000, 36000],
  ])("after failure %i waits between %i and %i ms", (n, low, high) => {
    expect(backoffDelay(n, () => 0)).toBe(low);
    expect(backoffDelay(n, () => 0.999999)).toBe(high);
    for (let i = 0; i < 50; i++) {
      const d = backoffDelay(n);
      expect(d).toBeGreaterThanOrEqual(low);
      expect(d).toBeLessThanOrEqual(high);
    }
  });

  it("backs off after each drop and starts again from the bottom once connected", async () => {
    const u = open();
    net.current.drop();
    expect(u.last()).toEqual({ state: "reconnecting", attempt: 1 });
    vi.advanceTimersByTime(499);
    expect(net.sockets).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(net.sockets).toHaveLength(2);
    expect(u.last()).toEqual({ state: "connecting" });
    net.current.drop();
    expect(u.last()).toEqual({ state: "reconnecting", attempt: 2 });
    vi.advanceTimersByTime(1000);
    await handshake(net.current);
    net.current.drop();
    expect(u.last()).toEqual({ state: "reconnecting", attempt: 1 });
  });

  it("reconnects at once on becoming visible, and on a network change at most every 10 s", async () => {
    open();
    net.current.drop();
    page.becomeVisible();
    expect(net.sockets).toHaveLength(2);
    page.becomeVisible();
    expect(net.sockets).toHaveLength(2);
    await handshake(net.current);
    page.networkChanged();
    expect(net.sockets).toHaveLength(3);
    expect(net.sockets[1].closed).toBe(true);
    vi.advanceTimersByTime(9000);
    page.networkChanged();
    expect(net.sockets).toHaveLength(3);
    vi.advanceTimersByTime(1000);
    page.networkChanged();
    expect(net.sockets).toHaveLength(4);
  });

  it("reports a resume with lost events as a gap and hands the missed events over in order", async () => {
    const u = open();
    await handshake(net.current, {
      type: "connection.resumed", toSeq: 9, truncated: true,
      events: [{ type: "session.joined", seq: 7 }, "junk", { type: "remote.start_requested", seq: 9 }],
    });
    expect(u.last()).toEqual({ state: "connected", resumeGap: true });
    expect(u.messages.map((m) => m.seq)).toEqual([7, 9]);
    net.current.say({ type: "session.viewers", seq: 12 });
    net.current.drop();
    vi.advanceTimersByTime(600);
    const hello = await handshake(net.current, { type: "connection.resumed", toSeq: 12, truncated: false, events: [] });
    expect(hello.lastSeq).toBe(12);
    expect(u.last()).toEqual({ state: "connected", resumeGap: false });
  });
});

describe("keep-alive", () => {
  it("pings every 15 s and reopens a link silent for 40 s once the service has answered a ping", async () => {
    const u = open();
    await handshake(net.current);
    vi.advanceTimersByTime(15000);
    expect(net.current.sent.filter((m) => m.type === "connection.ping")).toEqual([{ type: "connection.ping", v: 1 }]);
    net.current.say({ type: "connection.pong" });
    vi.advanceTimersByTime(37500);
    expect(net.sockets).toHaveLength(1);
    vi.advanceTimersByTime(2500);
    expect(net.sockets[0].closed).toBe(true);
    expect(u.last()).toEqual({ state: "reconnecting", attempt: 1 });
  });

  it("never calls a service that has not answered a ping silent", async () => {
    open();
    await handshake(net.current);
    vi.advanceTimersByTime(120000);
    expect(net.sockets).toHaveLength(1);
    expect(net.current.sent.filter((m) => m.type === "connection.ping")).toHaveLength(8);
  });

  it("gives up on a handshake the service never finishes, but waits for a signature however long", async () => {
    let release;
    const u = open({ sign: () => new Promise((r) => { release = r; }) });
    vi.advanceTimersByTime(37500);
    expect(net.sockets).toHaveLength(1);
    vi.advanceTimersByTime(2500);
    expect(u.last()).toEqual({ state: "reconnecting", attempt: 1 });
    vi.advanceTimersByTime(500);
    net.current.say({ type: "connection.challenge", nonce: "n" });
    vi.advanceTimersByTime(120000);
    expect(net.sockets).toHaveLength(2);
    release("sig");
    await settle();
    expect(net.current.last("connection.hello").signature).toBe("sig");
    vi.advanceTimersByTime(37500);
    expect(u.last()).toEqual({ state: "connecting" });
    // The next tick after 40 s without an answer.
    vi.advanceTimersByTime(5000);
    expect(u.last()).toEqual({ state: "reconnecting", attempt: 2 });
  });

  it("does not count a sleep of the computer as silence", async () => {
    open();
    await handshake(net.current);
    net.current.say({ type: "connection.pong" });
    vi.advanceTimersByTime(10000);
    // The computer sleeps for a minute: no tick runs meanwhile.
    vi.setSystemTime(Date.now() + 60000);
    vi.advanceTimersByTime(2500);
    expect(net.sockets).toHaveLength(1);
    vi.advanceTimersByTime(35000);
    expect(net.current.closed).toBe(false);
    vi.advanceTimersByTime(5000);
    expect(net.current.closed).toBe(true);
  });
});

describe("service errors", () => {
  it("stops after three errors in a row, counting again after a connect", async () => {
    const u = open();
    await handshake(net.current, { type: "connection.error", reason: "busy" });
    expect(u.states.slice(-2)).toEqual([{ state: "error", reason: "busy" }, { state: "reconnecting", attempt: 1 }]);
    vi.advanceTimersByTime(600);
    await handshake(net.current, { type: "connection.error", reason: "busy" });
    vi.advanceTimersByTime(1200);
    await handshake(net.current);
    net.current.say({ type: "connection.error", reason: "busy" });
    vi.advanceTimersByTime(600);
    await handshake(net.current, { type: "connection.error", reason: "busy" });
    vi.advanceTimersByTime(1200);
    expect(u.last().state).toBe("connecting");
    await handshake(net.current, { type: "connection.error", reason: "busy" });
    expect(u.last()).toEqual({ state: "auth_failed", reason: "busy" });
    vi.advanceTimersByTime(120000);
    expect(net.sockets).toHaveLength(5);
    expect(u.reasons).toEqual([]);
  });

  it.each(["account_deleted", "revoked", "unknown_device"])("%s in answer to the hello is an account reason", async (reason) => {
    const u = open();
    await handshake(net.current, { type: "connection.error", reason });
    expect(u.last()).toEqual({ state: "auth_failed", reason });
    expect(u.reasons).toEqual([reason]);
    expect(net.current.closed).toBe(true);
    expect(open().reasons).toEqual([reason]);
    vi.advanceTimersByTime(120000);
    expect(net.sockets).toHaveLength(1);
  });

  it("takes an account reason sent before the hello as an ordinary error", () => {
    const u = open();
    net.current.say({ type: "connection.error", reason: "account_deleted" });
    expect(u.reasons).toEqual([]);
    expect(u.last()).toEqual({ state: "reconnecting", attempt: 1 });
  });

  it("raises the update gate and stops when the service requires an update", async () => {
    const u = open();
    await handshake(net.current, { type: "connection.error", reason: "client_update_required" });
    expect(gate.raiseRequired).toHaveBeenCalledWith(null);
    expect(u.last()).toEqual({ state: "error", reason: "client_update_required" });
    vi.advanceTimersByTime(120000);
    expect(net.sockets).toHaveLength(1);
  });
});

describe("messages relayed from a session", () => {
  // What the other side of a session sends comes with the relay's marks: a
  // relay session, a number, or both. None of it speaks as the service.
  it.each([
    [{ type: "connection.error", reason: "revoked", sessionId: "rs-1", seq: 4 }],
    [{ type: "connection.error", reason: "client_update_required", downloadUrl: "https://elsewhere.test/get", seq: 5 }],
    [{ type: "connection.error", reason: "busy", sessionId: "rs-1" }],
  ])("%j leaves the link as it was and reaches no user", async (forged) => {
    const u = open();
    await handshake(net.current);
    const sent = net.current.sent.length;
    net.current.say(forged);
    // The session's own messages still reach the link's users.
    net.current.say({ type: "session.viewers", sessionId: "rs-1", seq: 9, payload: { count: 1 } });
    await settle();
    vi.advanceTimersByTime(120000);
    expect(u.last()).toEqual({ state: "connected", resumeGap: false });
    expect(u.reasons).toEqual([]);
    expect(gate.raiseRequired).not.toHaveBeenCalled();
    expect(net.sockets).toHaveLength(1);
    expect(net.current.sent.slice(sent).filter((m) => m.type !== "connection.ping")).toEqual([]);
    expect(u.messages).toEqual([{ type: "session.viewers", sessionId: "rs-1", seq: 9, payload: { count: 1 } }]);
  });

  it("a resume hands on no connection.* among its missed events", async () => {
    const u = open();
    await handshake(net.current, {
      type: "connection.resumed",
      toSeq: 3,
      truncated: false,
      events: [
        { type: "connection.error", reason: "revoked", sessionId: "rs-1", seq: 2 },
        { type: "session.end_requested", sessionId: "rs-1", seq: 3 },
      ],
    });
    expect(u.last()).toEqual({ state: "connected", resumeGap: false });
    expect(u.messages).toEqual([{ type: "session.end_requested", sessionId: "rs-1", seq: 3 }]);
    expect(u.reasons).toEqual([]);
  });
});

describe("signing failures", () => {
  it.each([
    ["key_missing: no device key", "missing"],
    ["key_unreadable: bad item", "unreadable"],
    ["key_denied: locked", "denied"],
  ])("%s stops with a cause", async (text, cause) => {
    const u = open({ sign: async () => { throw text; } });
    await handshake(net.current, null);
    expect(u.last()).toEqual({ state: "needs_reconnect", cause });
    vi.advanceTimersByTime(120000);
    expect(net.sockets).toHaveLength(1);
  });

  it("retries other failures and stops after three in a row", async () => {
    const u = open({ sign: async () => { throw new Error("no_secure_store: gone"); } });
    await handshake(net.current, null);
    expect(u.last()).toEqual({ state: "reconnecting", attempt: 1 });
    vi.advanceTimersByTime(600);
    await handshake(net.current, null);
    vi.advanceTimersByTime(1200);
    await handshake(net.current, null);
    expect(u.last()).toEqual({ state: "needs_reconnect", cause: "unknown" });
  });

  it("drops a signature that comes back after its socket was gone", async () => {
    let release;
    open({ sign: () => new Promise((r) => { release = r; }) });
    net.current.say({ type: "connection.challenge", nonce: "n" });
    const first = net.current;
    first.drop();
    release("late");
    await settle();
    expect(first.sent).toEqual([]);
  });
});

describe("unreadable messages", () => {
  it.each([
    ["not json", "{nope"],
    ["huge", JSON.stringify({ type: "session.viewers", pad: "x".repeat(MAX_MESSAGE_CHARS) })],
    ["no type", JSON.stringify({ reason: "account_deleted" })],
    ["an array", "[1,2]"],
    ["a challenge without a nonce", JSON.stringify({ type: "connection.challenge" })],
    ["a ready before any hello", JSON.stringify({ type: "connection.ready" })],
  ])("ignores %s", (_, text) => {
    const u = open();
    net.current.say(text);
    expect(u.states).toEqual([{ state: "connecting" }]);
    expect(u.messages).toEqual([]);
    expect(net.current.sent).toEqual([]);
  });
});

describe("a signed-in browser's link", () => {
  it("says hello with the session's access token, signs nothing, and is a link of its own beside the computer's", async () => {
    const sign = vi.fn(async () => "never");
    const viewer = open({ deviceId: undefined, refreshToken: undefined, accessToken: "at-1", sign });
    const hello = await handshake(net.current);
    expect(hello).toEqual({ type: "connection.hello", v: 1, accessToken: "at-1", nonce: "n-1", lastSeq: 0 });
    expect(sign).not.toHaveBeenCalled();
    expect(viewer.last()).toEqual({ state: "connected", resumeGap: false });
    open();
    expect(net.sockets).toHaveLength(2);
  });
});
