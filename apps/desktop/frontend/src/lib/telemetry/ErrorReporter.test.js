import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { takeCrashReports } from "../islands.js";
import { ERRORS_PATH, startErrorReporter } from "./ErrorReporter.js";

const ORIGIN = "brisvander://localhost";
const session = { workspaceId: "ws1", accessToken: "tok" };
let reporter = null;

afterEach(() => {
  if (reporter) reporter.stop();
  reporter = null;
  removeFakeBridge();
});

function start({ crashes = [], sessionNow = () => session, request } = {}) {
  installFakeBridge({ desktop_take_crash_reports: crashes });
  const sent = [];
  reporter = startErrorReporter({
    request: request ?? (async (path, options) => sent.push({ path, ...options })),
    session: sessionNow,
    ownOrigin: ORIGIN,
    path: () => "/knowledge",
  });
  return sent;
}

const ownError = (message, name = "TypeError") => Object.assign(new Error(message), { name, stack: `${name}: ${message}\n    at f (${ORIGIN}/assets/index.js:1:2)` });
const fire = (error) => window.dispatchEvent(new ErrorEvent("error", { error, message: error.message }));

describe("error reports", () => {
  it("each crash report of the back end is sent on once, as its own report, under the signed-in workspace", async () => {
    const crash = { file: "apps/desktop/live/src/bridge.cpp", line: 88, os: "linux", arch: "x86_64" };
    const sent = start({ crashes: [crash, { file: "x.cpp", line: -1, os: "linux", arch: "x86_64" }, "junk", { ...crash, line: 90 }] });
    await reporter.crashesSent;
    expect(sent.map((s) => s.body.report)).toEqual([{ kind: "crash", ...crash }, { kind: "crash", ...crash, line: 90 }]);
    expect(sent[0]).toMatchObject({ path: ERRORS_PATH, method: "POST", body: { workspaceId: "ws1" }, headers: { Authorization: "Bearer tok" } });
  });

  it.each([
    ["a failure", () => Promise.reject("no crash store")],
    ["not a list", { file: "a.cpp" }],
  ])("crash reports: %s reads as none", async (_, answer) => {
    installFakeBridge({ desktop_take_crash_reports: answer });
    expect(await takeCrashReports()).toEqual([]);
  });

  it("the page's own uncaught errors are sent once each, reduced, and the browser's noise is not", async () => {
    const sent = start();
    await reporter.crashesSent;
    const e = ownError("Cannot read https://api.example.test/kb?token=secret#frag of undefined\nsecond line");
    fire(e);
    fire(e);
    fire(Object.assign(new Error("from elsewhere"), { stack: "Error: from elsewhere\n at https://other.test/x.js:1:1" }));
    fire(ownError("ResizeObserver loop completed with undelivered notifications", "Error"));
    window.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: ownError("rejected", "RangeError") }));
    await Promise.resolve();
    expect(sent.map((s) => s.body.report)).toEqual([
      { kind: "page_error", name: "TypeError", message: "Cannot read https://api.example.test/kb of undefined", path: "/knowledge" },
      { kind: "page_error", name: "RangeError", message: "rejected", path: "/knowledge" },
    ]);
  });

  it("without a session nothing is sent, and a failed send is not repeated or thrown", async () => {
    const none = start({ crashes: [{ file: "a.cpp", line: 1, os: "linux", arch: "x86_64" }], sessionNow: () => null });
    await reporter.crashesSent;
    expect(none).toEqual([]);
    reporter.stop();
    let tries = 0;
    start({
      crashes: [{ file: "a.cpp", line: 1, os: "linux", arch: "x86_64" }],
      request: async () => {
        tries += 1;
        throw new Error("network_error");
      },
    });
    await expect(reporter.crashesSent).resolves.toBeDefined();
    expect(tries).toBe(1);
  });
});
