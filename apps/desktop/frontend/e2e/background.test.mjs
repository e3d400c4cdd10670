// The desktop's background work in Debian's Chromium: the hidden reader page
// reads a printed scan with the real recognition engine (its worker, core
// and language data served from the build), and a signed-in page syncs a
// knowledge base from the fake account service and object storage, keeps
// its originals, reports the bytes it moved and sends health metrics.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { installShellBridge, scriptedBackEnd, withBrowser } from "./browser.mjs";
import { startFakeAccountServer } from "./fakeAccountServer.mjs";

function printedPage(text) {
  return [...execFileSync("convert", ["-size", "1200x300", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "48", "-fill", "black", "-annotate", "+40+170", text, "png:-"])];
}

async function until(check, what, ms = 90000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const v = check();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`gave up waiting for ${what}`);
}

test("the reader page recognises a printed scan with the real engine and stops when idle", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const png = printedPage("Brisvander reads scanned pages");
    let offered = false;
    const backEnd = scriptedBackEnd({
      kept_ocr_next: () => {
        if (offered) return null;
        offered = true;
        return { source_id: "s1", relative_path: "scan.png", content_hash: "h1", has_text: [], image_file: true, pages: [{ kind: "image", page: 1, image: { figure: false, index: 0 } }] };
      },
      kept_ocr_idle: () => true,
      live_session_runs: () => false,
      power_low_battery: () => false,
      kept_ocr_page_image: () => png,
      kept_ocr_page_layout: () => false,
      kept_ocr_prepared_page: () => [],
      kept_ocr_finish: () => "indexed",
    });
    const page = await browser.newPage();
    const warnings = [];
    page.on("console", (m) => m.type() === "warning" && warnings.push(m.text()));
    await page.exposeFunction("__bvBackEnd", (command, args) => backEnd.invoke(command, args));
    await page.addInitScript(installShellBridge, null);
    await page.goto(`${origin}/ocr-reader.html`);
    assert.equal(await page.title(), "Brisvander: reading scans");
    const finish = await until(() => backEnd.calls.find((c) => c[0] === "kept_ocr_finish"), "the reader's finish");
    const { result } = finish[1];
    assert.equal(result.engine, "tesseract.js/7.0.0+eng/4.0.0_best_int+rule/2");
    assert.deepEqual(result.file, { sourceId: "s1", relativePath: "scan.png", contentHash: "h1" });
    assert.match(result.pages[0], /Brisvander reads scanned pages/);
    // Four words on a lone picture: kept as a figure.
    assert.deepEqual(result.hardPages, [{ page: 1, reason: "figure" }]);
    await until(() => backEnd.names().includes("kept_ocr_idle"), "the idle question");
    assert.deepEqual(warnings, []);
  });
});

test("the reader page outside the shell asks nothing", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const page = await browser.newPage();
    const requests = [];
    page.on("request", (r) => requests.push(new URL(r.url()).pathname));
    await page.goto(`${origin}/ocr-reader.html`);
    await page.waitForTimeout(500);
    assert.deepEqual(requests, ["/ocr-reader.html", "/ocr/reader.js"]);
  });
});

test("a signed-in page syncs a base, keeps its originals, reports its bytes and sends metrics", async () => {
  const fake = await startFakeAccountServer({});
  try {
    await withBrowser(async ({ browser, origin }) => {
      const session = fake.phoneSession("ws-1");
      const puts = [];
      const backEnd = scriptedBackEnd({
        account_service_address: () => fake.url,
        keychain_heads_up_needed: () => ({ needed: false, prompts: 0 }),
        session_token_load: ({ account }) => (account ? null : "refresh-1"),
        models_state: () => ({ models: [{ id: "embedder", status: "ready" }, { id: "reranker", status: "ready" }] }),
        folder_grant_list: () => [],
        note_list: () => [],
        index_bundle_synced_list: () => ["kb-old"],
        index_bundle_begin: ({ manifestJson }) => JSON.parse(manifestJson).parts,
        desktop_platform_info: () => ({ os: "linux", version: "0.11.1", os_version: "Debian", weak_machine: false }),
        desktop_take_webview_teardowns: () => 2,
        originals_pinned: () => ["kb-handbook"],
        originals_cached: () => [],
        live_session_runs: () => false,
        power_low_battery: () => false,
        originals_put: ({ bytes, headers }) => (puts.push({ text: Buffer.from(bytes).toString(), headers }), { kept: "kept", evicted: [] }),
        originals_cached_bytes: () => 68,
      });
      const page = await browser.newPage();
      await page.clock.install();
      // A raw-body call reaches the script as {bytes, headers}.
      await page.exposeFunction("__bvBackEnd", (command, args, headers) => backEnd.invoke(command, headers ? { bytes: args, headers } : args));
      await page.addInitScript(installShellBridge, { ...session, ownsAccountData: true });
      await page.goto(`${origin}/home`);
      await page.getByRole("heading", { name: "Home", level: 1 }).waitFor();
      await page.clock.runFor(1000);
      await until(() => backEnd.names().includes("index_bundle_finish"), "the bundle's finish", 30000);
      const calls = (name) => backEnd.calls.filter((c) => c[0] === name).map((c) => c[1]);
      assert.deepEqual(calls("index_bundle_part").map((p) => [p.ordinal, JSON.parse(p.partJson).ordinal]), [[0, 0], [1, 1]]);
      assert.deepEqual(calls("index_bundle_finish"), [{ knowledgeBaseId: "kb-handbook", displayPath: "Handbook" }]);
      assert.deepEqual(calls("index_bundle_forget"), [{ knowledgeBaseId: "kb-old" }]);
      await until(() => puts.length === 2, "both originals kept", 30000);
      assert.equal(puts[0].text, "The handbook's first original.");
      assert.deepEqual(Object.keys(puts[0].headers).sort(), ["x-bytes", "x-document-id", "x-file-sha256", "x-knowledge-base-id", "x-workspace-id"]);
      assert.equal(puts[0].headers["x-bytes"], String(Buffer.byteLength("The handbook's first original.")));
      const egress = calls("record_egress_event");
      const storage = egress.filter((e) => e.destination === "object-storage");
      assert.ok(storage.some((e) => e.direction === "inbound" && e.byteCount === Buffer.byteLength(fake.areas.background.objects["/__objects/kb-handbook/manifest.json"])));
      assert.ok(egress.some((e) => e.destination === "api" && e.direction === "outbound"));

      // The cache's size is recorded when its answer reaches the page after
      // the fill, which on a busy machine can be after a report went: the
      // metrics may come in more than one report, each 30 s apart.
      const wanted = ["desktop.platform", "desktop.webview_teardowns", "desktop.originals_cached_bytes"];
      const names = () => fake.areas.background.telemetry.map((m) => m.name);
      const end = Date.now() + 60000;
      while (!wanted.every((n) => names().includes(n)) && Date.now() < end) {
        await page.clock.runFor(31000);
        await new Promise((r) => setTimeout(r, 250));
      }
      for (const n of wanted) assert.ok(names().includes(n), `${n} in ${names()}`);
    });
  } finally {
    await fake.close();
  }
});
