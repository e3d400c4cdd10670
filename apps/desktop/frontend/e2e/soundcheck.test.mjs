// The sound check and the session files picker in Debian's Chromium: both
// mounted on a page of their own, built for this test from the front end's
// sources, with a fake shell bridge answering from scripted reads and the
// fake account service for the account's store.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import { artifactDir, launchBrowser } from "./browser.mjs";
import { startFakeAccountServer } from "./fakeAccountServer.mjs";

const root = new URL("..", import.meta.url).pathname;
const ENTRY = "\0bv-soundfiles-harness";

// ?view=soundcheck | picker-local | picker-account (with &api= and &token=).
const HARNESS = `
import { createElement as h } from "react";
import { createRoot } from "react-dom/client";
import { SoundCheckPanel } from "/src/components/soundCheck/SoundCheckPanel.jsx";
import { SessionFilesPicker } from "/src/components/sessionFiles/SessionFilesPicker.jsx";
import { createLocalSessionFileStore } from "/src/lib/sessionFiles/localStore.js";
import { createAccountSessionFileStore } from "/src/lib/sessionFiles/accountStore.js";
const q = new URLSearchParams(location.search);
const view = q.get("view");
let el;
if (view === "soundcheck") el = h(SoundCheckPanel, { onStartAnyway: () => (window.__bvStarted = true) });
else {
  const store = view === "picker-local"
    ? createLocalSessionFileStore({ workspaceId: "ws-1" })
    : createAccountSessionFileStore({ workspaceId: "ws-1", session: { accessToken: q.get("token") }, origin: async () => q.get("api"), version: async () => null,
        request: async (path, init) => {
          const res = await fetch(q.get("api") + path, { method: init.method || "GET", headers: { ...init.headers, ...(init.body ? { "Content-Type": "application/json" } : {}) }, body: init.body ? JSON.stringify(init.body) : undefined });
          const data = await res.json();
          if (!res.ok) throw Object.assign(new Error(data.error.message), { code: data.error.code, status: res.status });
          return data;
        } });
  el = h(SessionFilesPicker, { store, context: "mock_interview", onChange: (c) => (window.__bvChosen = c) });
}
createRoot(document.getElementById("root")).render(el);
document.documentElement.setAttribute("data-harness-up", "");
`;

let outDir;
let server;
let origin;
let browser;
let profile;
let fake;

before(async () => {
  outDir = mkdtempSync(join(tmpdir(), "bv-soundfiles-"));
  await build({
    root,
    configFile: false,
    logLevel: "error",
    publicDir: join(root, "public"),
    plugins: [react(), { name: "harness", resolveId: (id) => (id === ENTRY ? ENTRY : null), load: (id) => (id === ENTRY ? HARNESS : null) }],
    build: { outDir, emptyOutDir: true, rollupOptions: { input: { harness: ENTRY }, output: { entryFileNames: "harness.js" } } },
  });
  server = createServer((req, res) => {
    const path = new URL(req.url, "http://x").pathname;
    if (path === "/harness.js" || path.startsWith("/assets/") || path.startsWith("/audio/")) {
      try {
        const body = readFileSync(join(outDir, path));
        res.writeHead(200, { "Content-Type": path.endsWith(".js") ? "text/javascript" : path.endsWith(".wav") ? "audio/wav" : "application/octet-stream" });
        return res.end(body);
      } catch {
        res.writeHead(404);
        return res.end();
      }
    }
    res.writeHead(200, { "Content-Type": "text/html" });
    res.end('<!doctype html><html><body><div id="root"></div><script type="module" src="/harness.js"></script></body></html>');
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  origin = `http://127.0.0.1:${server.address().port}`;
  profile = mkdtempSync(join(tmpdir(), "bv-chromium-"));
  browser = await launchBrowser(profile, ["--autoplay-policy=no-user-gesture-required",
    // The check reads on a 200 ms timer, which a page taken for hidden gets only once a second.
    "--disable-background-timer-throttling", "--disable-renderer-backgrounding", "--disable-backgrounding-occluded-windows"]);
  fake = await startFakeAccountServer();
});

after(async () => {
  await browser?.close();
  server?.close();
  await fake?.close();
  rmSync(outDir, { recursive: true, force: true });
  rmSync(profile, { recursive: true, force: true });
});

// The fake shell: reads come from the script in order (the last repeats);
// other commands answer from the table; every call is kept.
function fakeShell({ reads, table }) {
  const calls = [];
  let n = 0;
  window.__bvCalls = calls;
  window.__bvShell = {
    invoke: async (cmd, args) => {
      calls.push([cmd, args]);
      if (cmd === "sound_probe_read") return reads[Math.min(n++, reads.length - 1)];
      if (cmd in table) {
        const v = table[cmd];
        if (v && v.__throw) throw v.__throw;
        return v;
      }
      return null;
    },
    listen: async () => () => {},
    version: async () => "0.11.1",
  };
}

const stats = (samples, nonzero, peak) => ({ samples, nonzero, peak, rms: peak / 2 });
const read = (f) => ({ mic: null, loopback: null, micFailure: null, loopbackFailure: null, expired: false, soundServerFix: null, ...f });

async function rows(page) {
  return page.$$eval(".sound-check-row", (els) => els.map((e) => e.innerText.replace(/\s+/g, " ").trim()));
}

test("the sound check's rows from scripted probe reads", async () => {
  const page = await browser.newPage();
  const quiet = read({ mic: stats(3200, 40, 0.02), loopback: stats(3200, 3200, 0.001) });
  const tone = read({ mic: stats(3200, 40, 0.02), loopback: stats(3200, 3200, 0.06) });
  await page.addInitScript(fakeShell, { reads: [quiet, quiet, quiet, quiet, tone], table: { capture_permission_status: { microphone: "unknown", system_audio: "unknown" } } });
  await page.goto(`${origin}/?view=soundcheck`);
  await page.getByRole("heading", { name: "Check sound before you start" }).waitFor();
  await page.getByText("Brisvander plays a short, quiet tone to check it can hear this computer's sound. Nobody needs to speak.").waitFor();
  await page.waitForFunction(() => [...document.querySelectorAll(".sound-check-state")].every((s) => s.textContent === "Ready"));
  await page.waitForFunction(() => window.__bvCalls.some((c) => c[0] === "sound_probe_stop"));
  assert.deepEqual(await rows(page), ["Your microphone Ready", "The other side Ready"]);
  // Both ready: the page's own Start is the one Start, none here.
  assert.equal(await page.getByRole("button", { name: /^Start/ }).count(), 0);
  await page.screenshot({ path: join(artifactDir(), "sound-check-ready.png") });
  await page.close();
});

test("a silent microphone and no sound server, with the command to copy; Check again runs again", async () => {
  const page = await browser.newPage();
  const bad = read({ mic: stats(4800, 0, 0), loopbackFailure: "no sound server", soundServerFix: "sudo apt install pipewire-pulse" });
  await page.addInitScript(fakeShell, { reads: [bad], table: { capture_permission_status: { microphone: "unknown", system_audio: "unknown" } } });
  await page.goto(`${origin}/?view=soundcheck`);
  await page.getByText("Brisvander gets no sound from your microphone.").waitFor();
  await page.getByText("This computer has no sound server, so Brisvander can't hear the other side.").waitFor();
  await page.getByText("Copy this command, paste it into a Terminal and press Enter. Then restart the computer and choose Check again.").waitFor();
  assert.equal(await page.locator("code").innerText(), "sudo apt install pipewire-pulse");
  await page.getByRole("button", { name: "Copy command" }).waitFor();
  await page.waitForFunction(() => window.__bvCalls.some((c) => c[0] === "sound_probe_stop"));
  await page.getByRole("button", { name: "Start anyway" }).click();
  assert.equal(await page.evaluate(() => window.__bvStarted), true);
  await page.getByRole("button", { name: "Check again" }).click();
  await page.waitForFunction(() => window.__bvCalls.filter((c) => c[0] === "sound_probe_start").length === 2);
  await page.screenshot({ path: join(artifactDir(), "sound-check-fixes.png") });
  await page.close();
});

test("the picker on this computer: a pasted text and a read file, a 6 MB file refused without a call, keeping, recent files and removing one", async () => {
  const page = await browser.newPage();
  await page.addInitScript(fakeShell, { reads: [], table: { session_file_read: { text: "Senior engineer role. Go and Kafka.", pagesTotal: 3, pagesUsed: 3 } } });
  await page.goto(`${origin}/?view=picker-local`);
  await page.getByText("Add your CV, a job description or notes. They stay on this computer.").waitFor();
  await page.getByRole("button", { name: "Add files" }).click();
  await page.getByText("Files are read on this computer and kept only here. Nothing is uploaded.", { exact: false }).waitFor();

  const cv = page.getByRole("group", { name: "Your CV or resume" });
  await cv.getByRole("button", { name: "Paste text" }).click();
  await cv.getByRole("textbox").fill("Will Hope\nwill@example.com | +44 20 7946 0958\nI will hope to lead.");
  await cv.getByRole("button", { name: "Save text" }).click();
  await page.getByText("Keep these files for next time?").waitFor();
  await page.getByRole("button", { name: "Keep for next time" }).click();
  await cv.getByText("Pasted text").waitFor();
  await cv.getByRole("button", { name: "View text" }).click();
  assert.equal(await cv.locator("pre").innerText(), "[removed] [removed]\n[removed] | [removed]\nI will hope to lead.");

  const jd = page.getByRole("group", { name: "Job description" });
  await jd.locator("input[type=file]").setInputFiles({ name: "big.pdf", mimeType: "application/pdf", buffer: Buffer.alloc(6 * 1024 * 1024) });
  await jd.getByText("This file is over 5 MB. Export it again without images, or paste the text.").waitFor();
  assert.equal((await page.evaluate(() => window.__bvCalls)).filter((c) => c[0] === "session_file_read").length, 0);
  await jd.locator("input[type=file]").setInputFiles({ name: "jd.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.4 job") });
  await jd.getByText("jd.pdf").waitFor();
  await jd.getByText("3 pages").waitFor();
  const reads = (await page.evaluate(() => window.__bvCalls)).filter((c) => c[0] === "session_file_read");
  assert.deepEqual(reads, [["session_file_read", { fileName: "jd.pdf", bytesBase64: Buffer.from("%PDF-1.4 job").toString("base64") }]]);
  await page.getByRole("button", { name: "Done" }).click();
  await page.getByText("jd.pdf (3 pages)").waitFor();

  // The next session: both files are kept and ready; the CV is removed from it and listed as recent.
  await page.reload();
  await page.getByRole("button", { name: "Change" }).click();
  const cv2 = page.getByRole("group", { name: "Your CV or resume" });
  await cv2.getByRole("button", { name: "Remove" }).click();
  await cv2.getByRole("heading", { name: "Recent" }).waitFor();
  assert.equal(await cv2.locator(".session-file-recent li").count(), 1);
  const chosen = await page.evaluate(() => window.__bvChosen.files.map((f) => f.fileName));
  assert.deepEqual(chosen, ["jd.pdf"]);
  await page.screenshot({ path: join(artifactDir(), "session-files-local.png") });
  await page.close();
});

test("the picker on the account service: an upload with its keys and a refused one", async () => {
  const session = fake.phoneSession("ws-1");
  const page = await browser.newPage();
  await page.goto(`${origin}/?view=picker-account&api=${encodeURIComponent(fake.url)}&token=${session.accessToken}`);
  await page.getByText("Add your CV, a job description, an agenda or notes. Answers then fit you and the session.").waitFor();
  await page.getByRole("button", { name: "Add files" }).click();
  const jd = page.getByRole("group", { name: "Job description" });
  await jd.locator("input[type=file]").setInputFiles({ name: "jd.md", mimeType: "text/markdown", buffer: Buffer.from("# Staff engineer\nKafka") });
  await page.getByRole("button", { name: "Just this session" }).click();
  await jd.getByText("jd.md").waitFor();
  await jd.getByText("Deleted when this session ends.").waitFor();
  await jd.getByRole("button", { name: "View text" }).click();
  assert.equal(await jd.locator("pre").innerText(), "# Staff engineer\nKafka");
  const stored = fake.areas.sessionFiles.workspaces["ws-1"].files;
  assert.deepEqual(stored.map((f) => [f.fileName, f.purpose, f.slot, f.keep]), [["jd.md", "job_interview", 2, false]]);

  fake.areas.sessionFiles.script.uploadStatus = 429;
  const cv = page.getByRole("group", { name: "Your CV or resume" });
  await cv.locator("input[type=file]").setInputFiles({ name: "cv.md", mimeType: "text/markdown", buffer: Buffer.from("CV") });
  await cv.getByText("Too many uploads. Wait a moment and try again.").waitFor();
  fake.areas.sessionFiles.script.uploadStatus = null;
  await jd.getByRole("button", { name: "Remove" }).click();
  await page.waitForFunction(() => window.__bvChosen.files.length === 0);
  assert.equal(fake.areas.sessionFiles.workspaces["ws-1"].files.length, 0);
  await page.close();
});
