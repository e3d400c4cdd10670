// What the browser tests share: the built pages served on 127.0.0.1 and
// Debian's Chromium on a fresh profile.
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

// The build hands in its own output folder; by hand the default folder is used.
export const dist = process.env.BV_FRONTEND_DIST || new URL("../dist/", import.meta.url).pathname;
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

// Any path that names no file gets the start page, as the program serves it.
export function serveDist() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname)).replace(/^(\.\.[/\\])+/, "");
    let file = join(dist, path);
    if (!existsSync(file) || statSync(file).isDirectory()) file = join(dist, "index.html");
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] || "application/octet-stream" });
    res.end(readFileSync(file));
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

// Debian's Chromium on a fresh profile folder, which also holds its home and
// runtime folder: the sound server's client and the crash reporter write
// there, not into the user's home or the tests' temporary folder, and go with it.
export function launchBrowser(profile, args) {
  const runtime = join(profile, "runtime");
  mkdirSync(runtime, { mode: 0o700 });
  return chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", ...args],
    env: { ...process.env, HOME: profile, XDG_RUNTIME_DIR: runtime },
  });
}

// Runs fn({browser, origin}) with the pages served (by serveDist, or by
// the server that `serve` starts) and a browser open, and always closes both.
export async function withBrowser(fn, { serve = serveDist } = {}) {
  const server = await serve();
  const profile = mkdtempSync(join(tmpdir(), "bv-chromium-"));
  let browser;
  try {
    // A fresh profile each run: no state from an earlier run or a user.
    browser = await launchBrowser(profile, ["--disable-background-networking", "--disable-component-update", "--disable-sync"]);
    await fn({ browser, origin: `http://127.0.0.1:${server.address().port}` });
  } finally {
    // A browser that failed to start leaves its profile too.
    await browser?.close();
    server.close();
    rmSync(profile, { recursive: true, force: true });
  }
}

export const artifactDir = () => process.env.BV_ARTIFACT_DIR || tmpdir();

// A back end that lives in the test, for a fake shell bridge to call through
// an exposed function: each command answers from the table (a function of
// the arguments; a missing command or an undefined answer is null), and
// every call is kept.
export function scriptedBackEnd(commands) {
  const calls = [];
  return {
    calls,
    names: () => calls.map((c) => c[0]),
    invoke(command, args) {
      calls.push([command, args]);
      const fn = commands[command];
      return fn ? fn(args || {}) ?? null : null;
    },
  };
}

// An init script for page.addInitScript (it runs in the page, so it uses
// nothing from this file): a fake shell whose invoke goes to the test's
// exposed __bvBackEnd (raw bodies as plain lists of numbers, with their
// headers) and whose events come from window.__bvEmit; with `session`
// ({accessToken, workspaceId, ownsAccountData}) the page is signed in on a
// connected computer whose guide was seen.
export function installShellBridge(session) {
  const handlers = new Map();
  window.__bvEmit = (event, payload) => (handlers.get(event) || []).forEach((h) => h({ event, id: 0, payload }));
  const plain = (v) => (v instanceof ArrayBuffer ? [...new Uint8Array(v)] : ArrayBuffer.isView(v) ? [...new Uint8Array(v.buffer, v.byteOffset, v.byteLength)] : v);
  window.__bvShell = {
    invoke: (command, args, headers) => window.__bvBackEnd(command, plain(args ?? {}), headers ?? null),
    listen: async (event, handler) => {
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(handler);
      return () => handlers.set(event, handlers.get(event).filter((h) => h !== handler));
    },
    version: async () => "0.11.1",
  };
  if (!session) return;
  const { accessToken = "", workspaceId = "ws-1", ownsAccountData = false } = session;
  localStorage.setItem("brisvander.session", JSON.stringify({ accessToken, refreshToken: "", workspaceId }));
  localStorage.setItem("brisvander.deviceEnrollment", JSON.stringify({ deviceId: "d1", workspaceId }));
  localStorage.setItem("brisvander.guide.seen." + workspaceId, "1");
  if (ownsAccountData) localStorage.setItem("brisvander.accountDataOwner", workspaceId);
}
