import { afterEach, describe, expect, it, vi } from "vitest";
import { appVersion, errorText, invoke, isDesktop, listen, toBytes } from "./bridge.js";
import { compactState, compactWindow } from "./compactWindow.js";
import { createErrorGate, MAX_SHOWN } from "./backgroundErrors.js";
import { isEditable } from "./contextMenu.js";
import { resetSpeechModelWantForTests, wantSpeechModel } from "./bindings/transcriptionBridge.js";

function fakeShell() {
  const calls = [];
  const handlers = {};
  window.__bvShell = {
    invoke: async (...args) => {
      calls.push(args);
      if (args[0] === "fails") throw "denied: fails";
      return { ok: true };
    },
    listen: async (event, handler) => {
      handlers[event] = handler;
      return () => delete handlers[event];
    },
    version: async () => "0.11.1",
  };
  return { calls, handlers };
}

afterEach(() => {
  delete window.__bvShell;
});

describe("shell bridge", () => {
  it("calls outside the shell never reach a bridge", async () => {
    expect(isDesktop()).toBe(false);
    await expect(invoke("capture_session_start")).rejects.toThrow("only available in the Brisvander desktop app");
    expect(await appVersion()).toBeNull();
    const unlisten = await listen("live-compact-state", () => {});
    expect(unlisten()).toBeUndefined();
  });

  it("sends an empty object without arguments, raw bodies with their headers, and reads failures as text", async () => {
    const { calls } = fakeShell();
    await invoke("capture_session_start");
    const body = new Uint8Array([1, 2, 3]);
    await invoke("originals_put", body, { headers: { "x-name": "a.pdf" } });
    expect(calls[0]).toEqual(["capture_session_start", {}]);
    expect(calls[1]).toEqual(["originals_put", body, { "x-name": "a.pdf" }]);
    const failure = await invoke("fails").catch((e) => e);
    expect(errorText(failure)).toBe("denied: fails");
    expect(errorText(new Error("key_missing: x"))).toBe("key_missing: x");
    expect(errorText({ code: 3 })).toBe("");
  });

  it("listeners see only the payload", async () => {
    const { handlers } = fakeShell();
    const seen = [];
    const unlisten = await listen("live-compact-click-through", (p) => seen.push(p));
    handlers["live-compact-click-through"]({ event: "live-compact-click-through", id: 1, payload: true });
    expect(seen).toEqual([true]);
    unlisten();
    expect(handlers["live-compact-click-through"]).toBeUndefined();
  });

  it.each([
    [new Uint8Array([1, 2]), [1, 2]],
    [new Uint8Array([5, 6, 7]).buffer, [5, 6, 7]],
    [new DataView(new Uint8Array([9, 8, 7, 6]).buffer, 1, 2), [8, 7]],
    [[255, 0], [255, 0]],
  ])("byte results in any shape", (value, want) => {
    expect(Array.from(toBytes(value))).toEqual(want);
  });

  it("compact window commands carry their keys", async () => {
    const { calls } = fakeShell();
    await compactWindow.setOnTop(true);
    await compactWindow.setClickThrough(null);
    await compactWindow.update({ active: false });
    expect(calls).toEqual([
      ["live_compact_window_set_on_top", { onTop: true }],
      ["live_compact_window_set_click_through", { on: null }],
      ["live_compact_window_update", { update: { active: false } }],
    ]);
  });
});

describe("compact state", () => {
  it("keeps the newest ten answers, newest first, with the best text", () => {
    const answers = Array.from({ length: 12 }, (_, i) => ({
      id: `a${i}`,
      question: `q${i}`,
      fullText: i === 11 ? "" : i % 2 ? `full ${i}` : "",
      instantText: i === 10 ? "instant 10" : "",
      done: i < 11,
      chip: i === 11 ? "Notes" : undefined,
    }));
    const s = compactState(answers, { active: true, clickThroughKey: undefined, privateSession: false });
    expect(s.clickThroughKey).toBeNull();
    expect(s.answers.map((a) => a.id)).toEqual(["a11", "a10", "a9", "a8", "a7", "a6", "a5", "a4", "a3", "a2"]);
    expect(s.answers[0]).toEqual({ id: "a11", question: "q11", text: "", done: false, error: null, chip: "Notes" });
    expect(s.answers[1].text).toBe("instant 10");
    expect(s.answers[2].text).toBe("full 9");
    expect("chip" in s.answers[1]).toBe(false);
  });
});

describe("background error gate", () => {
  const own = "app://localhost";
  const err = (message, name = "Error", stack = `${name}: ${message}\n    at run (${own}/assets/main-x.js:1:1)`) => ({ name, message, stack });
  it.each([
    ["ResizeObserver loop completed with undelivered notifications", false],
    ["Script error", false],
    ["Failed to fetch", false],
    ["NetworkError when attempting to fetch resource.", false],
    ["Load failed", false],
    ["x is not a function", true],
  ])("%s shows: %s", (message, shown) => {
    expect(createErrorGate(own)(err(message))).toBe(shown);
  });
  it("ignores aborts and foreign stacks, shows each error once and at most five", () => {
    const gate = createErrorGate(own);
    expect(gate(err("The user aborted a request.", "AbortError"))).toBe(false);
    expect(gate({ name: "Error", message: "boom", stack: "at https://elsewhere.test/x.js:1:1" })).toBe(false);
    expect(gate(err("boom"))).toBe(true);
    expect(gate(err("boom\nsecond line differs"))).toBe(false);
    for (let i = 1; i < MAX_SHOWN; i++) expect(gate(err(`boom ${i}`))).toBe(true);
    expect(gate(err("one too many"))).toBe(false);
  });
});

describe("context menu policy", () => {
  it.each([
    ['<textarea></textarea>', true],
    ['<input>', true],
    ['<input type="EMAIL">', true],
    ['<input type="checkbox">', false],
    ['<div contenteditable="true"></div>', true],
    ["<p>text</p>", false],
  ])("%s editable: %s", (markup, want) => {
    const host = document.createElement("div");
    host.innerHTML = markup;
    expect(isEditable(host.firstElementChild)).toBe(want);
  });
});

describe("the speech model wanted by a start", () => {
  it("downloads now and again each time the computer is back online, until it is here", async () => {
    const target = new EventTarget();
    let status = "failed";
    const model = { download: vi.fn(async () => undefined), state: vi.fn(async () => ({ status })) };
    wantSpeechModel({ model, target });
    wantSpeechModel({ model, target });
    expect(model.download).toHaveBeenCalledTimes(2);
    target.dispatchEvent(new Event("online"));
    await vi.waitFor(() => expect(model.download).toHaveBeenCalledTimes(3));
    status = "ready";
    target.dispatchEvent(new Event("online"));
    await vi.waitFor(() => expect(model.state).toHaveBeenCalledTimes(2));
    target.dispatchEvent(new Event("online"));
    await Promise.resolve();
    expect(model.state).toHaveBeenCalledTimes(2);
    expect(model.download).toHaveBeenCalledTimes(3);
    resetSpeechModelWantForTests(target);
  });
});
