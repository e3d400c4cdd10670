// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import {
  createRemoteStartHandler, desktopRemoteStart, listenForRemoteStarts, readRemoteStart, REMOTE_START_KEY, takeRemoteStarts,
} from "./remoteStart.js";

const valid = {
  v: 1,
  type: "remote.start_requested",
  requestId: "req_0123456789abc",
  consentId: "consent-1",
  sessionType: "ai_permitted_session",
  answerSource: "local_first_cloud",
  saveToAccount: false,
};

function memoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial));
  return {
    getItem: (k) => (items.has(k) ? items.get(k) : null),
    setItem: (k, v) => items.set(k, String(v)),
    items,
  };
}

function handler({ storage = memoryStorage({ [REMOTE_START_KEY]: "on" }), ask = async () => true, starter } = {}) {
  const sent = [];
  const handle = createRemoteStartHandler({ send: (m) => sent.push(m), ask, storage, starter: () => starter });
  return { handle, sent, storage };
}

const refused = (reason) => ({ v: 1, type: "remote.start_result", requestId: valid.requestId, outcome: "refused", reason });

describe("reading a remote start request", () => {
  it.each([
    ["the required keys", valid, true],
    ["keepForNotes", { ...valid, keepForNotes: true }, true],
    ["a 16-character requestId", { ...valid, requestId: "a".repeat(16) }, true],
    ["a 64-character requestId", { ...valid, requestId: "A-_9".repeat(16) }, true],
    ["a 128-character consentId", { ...valid, consentId: "c".repeat(128) }, true],
    ["every session type and answer source", { ...valid, sessionType: "mock_interview", answerSource: "always_cloud" }, true],
    ["accessibility and private", { ...valid, sessionType: "accessibility_supported", answerSource: "private" }, true],
    ["a 15-character requestId", { ...valid, requestId: "a".repeat(15) }, false],
    ["a 65-character requestId", { ...valid, requestId: "a".repeat(65) }, false],
    ["a requestId with a dot", { ...valid, requestId: "req.0123456789abc" }, false],
    ["an empty consentId", { ...valid, consentId: "" }, false],
    ["a 129-character consentId", { ...valid, consentId: "c".repeat(129) }, false],
    ["version 2", { ...valid, v: 2 }, false],
    ["version as text", { ...valid, v: "1" }, false],
    ["another type", { ...valid, type: "remote.ask_requested" }, false],
    ["another session type", { ...valid, sessionType: "meeting" }, false],
    ["another answer source", { ...valid, answerSource: "cloud" }, false],
    ["saveToAccount as text", { ...valid, saveToAccount: "false" }, false],
    ["keepForNotes as a number", { ...valid, keepForNotes: 1 }, false],
    ["an extra key", { ...valid, seq: 4 }, false],
    ["a missing saveToAccount", (({ saveToAccount, ...rest }) => rest)(valid), false],
    ["an array", [valid], false],
    ["null", null, false],
  ])("%s", (_, message, ok) => {
    const request = readRemoteStart(message);
    if (!ok) return expect(request).toBeNull();
    expect(request).not.toBeNull();
    expect(request.requestId).toBe(message.requestId);
    expect(request.keepForNotes).toBe(message.keepForNotes);
  });

  it("gets no answer when invalid", async () => {
    const starter = vi.fn();
    const { handle, sent } = handler({ starter });
    await handle({ ...valid, requestId: "a".repeat(15) });
    expect(sent).toEqual([]);
    expect(starter).not.toHaveBeenCalled();
  });
});

describe("answering a remote start", () => {
  it("starts through the live page and answers started", async () => {
    const starter = vi.fn(async () => ({ outcome: "started" }));
    const { handle, sent } = handler({ starter });
    await handle({ ...valid, keepForNotes: true });
    expect(starter).toHaveBeenCalledWith({
      requestId: valid.requestId, consentId: "consent-1", sessionType: "ai_permitted_session",
      answerSource: "local_first_cloud", saveToAccount: false, keepForNotes: true,
    });
    expect(sent).toEqual([{ v: 1, type: "remote.start_result", requestId: valid.requestId, outcome: "started" }]);
  });

  it.each([
    ["no live page is open", undefined, "start_failed"],
    ["models download", async () => ({ outcome: "refused", reason: "models_downloading" }), "models_downloading"],
    ["a session runs", async () => ({ outcome: "refused", reason: "busy" }), "busy"],
    ["memory is at its floor", async () => ({ outcome: "refused", reason: "low_memory" }), "low_memory"],
    ["the start fails with a kind", async () => ({ outcome: "refused", reason: "capture_failed" }), "capture_failed"],
    ["the start throws its kind", async () => { throw Object.assign(new Error("x"), { kind: "mic_denied" }); }, "mic_denied"],
    ["the start throws without a kind", async () => { throw new Error("boom"); }, "start_failed"],
    ["the reason is not a code", async () => ({ outcome: "refused", reason: "<b>Nope</b>" }), "start_failed"],
    ["the answer is empty", async () => undefined, "start_failed"],
  ])("refuses when %s", async (_, starter, reason) => {
    const { handle, sent } = handler({ starter });
    await handle(valid);
    expect(sent).toEqual([refused(reason)]);
  });

  it("refuses when remote starts are off, without asking", async () => {
    const ask = vi.fn(async () => true);
    const starter = vi.fn(async () => ({ outcome: "started" }));
    const { handle, sent } = handler({ storage: memoryStorage({ [REMOTE_START_KEY]: "off" }), ask, starter });
    await handle(valid);
    expect(sent).toEqual([refused("not_allowed")]);
    expect(ask).not.toHaveBeenCalled();
    expect(starter).not.toHaveBeenCalled();
  });

  it("asks the first time; Allow is kept, Not now is not", async () => {
    const starter = vi.fn(async () => ({ outcome: "started" }));
    const answers = [false, true];
    const ask = vi.fn(async () => answers.shift());
    const { handle, sent, storage } = handler({ storage: memoryStorage(), ask, starter });
    await handle(valid);
    expect(sent).toEqual([refused("not_allowed")]);
    expect(storage.items.has(REMOTE_START_KEY)).toBe(false);
    await handle({ ...valid, requestId: "req_second_request" });
    expect(storage.items.get(REMOTE_START_KEY)).toBe("on");
    expect(sent[1].outcome).toBe("started");
    await handle({ ...valid, requestId: "req_third_request" });
    expect(ask).toHaveBeenCalledTimes(2);
    expect(starter).toHaveBeenCalledTimes(2);
  });

  it("refuses a second request as busy while the user is being asked", async () => {
    let allow;
    const ask = () => new Promise((r) => { allow = r; });
    const starter = async () => ({ outcome: "started" });
    const { handle, sent } = handler({ storage: memoryStorage(), ask, starter });
    const first = handle(valid);
    await handle({ ...valid, requestId: "req_while_asking_1" });
    expect(sent).toEqual([{ ...refused("busy"), requestId: "req_while_asking_1" }]);
    allow(true);
    await first;
    expect(sent[1]).toEqual({ v: 1, type: "remote.start_result", requestId: valid.requestId, outcome: "started" });
  });

  it("answers a repeated request again without a second start", async () => {
    const starter = vi.fn(async () => ({ outcome: "started" }));
    const { handle, sent } = handler({ starter });
    await Promise.all([handle(valid), handle(valid)]);
    await handle(valid);
    expect(starter).toHaveBeenCalledTimes(1);
    expect(sent).toHaveLength(2);
    expect(sent[1]).toEqual(sent[0]);
  });
});

describe("the live page's hook and the link", () => {
  it("answers start_failed until a live page takes the starts, and again after it leaves", async () => {
    const sent = [];
    let onMessage;
    const open = (options) => {
      onMessage = options.onMessage;
      return { send: (m) => sent.push(m), close: vi.fn(), state: { state: "connected" } };
    };
    const stop = listenForRemoteStarts({ link: { deviceId: "d" }, open, ask: async () => true, storage: memoryStorage({ [REMOTE_START_KEY]: "on" }) });
    const settle = () => new Promise((r) => setTimeout(r, 0));
    onMessage(valid);
    await settle();
    const release = takeRemoteStarts(async () => ({ outcome: "started" }));
    onMessage({ ...valid, requestId: "req_with_live_page" });
    await settle();
    release();
    onMessage({ ...valid, requestId: "req_after_live_page" });
    onMessage({ type: "session.viewers", viewers: [] });
    await settle();
    expect(sent.map((m) => [m.requestId, m.outcome, m.reason])).toEqual([
      [valid.requestId, "refused", "start_failed"],
      ["req_with_live_page", "started", undefined],
      ["req_after_live_page", "refused", "start_failed"],
    ]);
    stop();
  });
});

describe("the shell's side", () => {
  it("calls the notice and the ready flag with their arguments", async () => {
    const calls = [];
    globalThis.window = { __bvShell: { invoke: async (command, args) => calls.push([command, args]) } };
    try {
      await desktopRemoteStart.notify();
      await desktopRemoteStart.setReady(true);
      await desktopRemoteStart.setReady("yes");
    } finally {
      delete globalThis.window;
    }
    expect(calls).toEqual([
      ["desktop_notify_remote_start", {}],
      ["desktop_set_remote_start_ready", { ready: true }],
      ["desktop_set_remote_start_ready", { ready: false }],
    ]);
  });
});
