import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { invoke } from "../../lib/bridge.js";
import { KeptOcrIpc } from "./keptOcrIpc.js";
import { readKeptFile, runKeptOcrLoop } from "./keptFolderOcr.js";
import { ENGINE_ID } from "./recognitionEngine.js";

afterEach(() => removeFakeBridge());

const LABEL = "tesseract.js/7.0.0+eng/4.0.0_best_int+rule/2";
const png = (page) => [137, 80, 78, 71, 13, 10, 26, 10, page];
const FILE = { source_id: "s1", relative_path: "scans/a.pdf", content_hash: "h1", has_text: false, image_file: false };
const REF = { sourceId: "s1", relativePath: "scans/a.pdf", contentHash: "h1" };
const imagePages = (n) => Array.from({ length: n }, (_, i) => ({ kind: "image", page: i + 1, image: { figure: false, index: i } }));

// An engine that reads every picture as "page <n>" at confidence 90.
function fakeEngine(log = []) {
  return {
    engineId: ENGINE_ID,
    closed: false,
    async recognize(picture, options) {
      log.push({ last: picture.bytes[picture.bytes.length - 1], format: picture.format, ...options });
      return { ok: true, value: { text: `page ${picture.bytes[picture.bytes.length - 1]} has clear text`, confidence: 90, lines: [] } };
    },
    async close() {
      this.closed = true;
    },
  };
}

function clockAndWake() {
  const c = { now: 0, waits: [] };
  c.wake = async (ms) => {
    c.waits.push(ms);
    c.now += ms;
  };
  return c;
}

const base = (over = {}) => ({
  live_session_runs: false,
  power_low_battery: false,
  kept_ocr_page_layout: false,
  kept_ocr_prepared_page: [],
  kept_ocr_finish: null,
  kept_ocr_page_image: ({ image }) => png(image.index + 1),
  ...over,
});

describe("the reader's hold", () => {
  // The session's one answer holds the reader, also where only the
  // transcription still runs (the capture stops first when someone objects).
  it.each([
    ["a session runs", { live_session_runs: true }, true],
    ["a low battery", { power_low_battery: true }, true],
    ["neither", {}, false],
    ["an answer of another shape", { live_session_runs: "yes" }, false],
  ])("%s", async (_, over, held) => {
    const bridge = installFakeBridge(base(over));
    expect(await new KeptOcrIpc(invoke).held()).toBe(held);
    expect(bridge.called("live_session_runs")).toEqual([{}]);
  });
});

describe("reading one kept file", () => {
  it("reads every image page and finishes with the summary and the engine label", async () => {
    const bridge = installFakeBridge(base());
    const log = [];
    const c = clockAndWake();
    const out = await readKeptFile({ ...FILE, pages: imagePages(2) }, { ipc: new KeptOcrIpc(invoke), engine: fakeEngine(log), wake: c.wake, now: () => c.now });
    expect(out).toBe("finished");
    expect(bridge.called("kept_ocr_page_image")[0]).toEqual({ file: REF, hasText: false, image: { figure: false, index: 0 } });
    expect(bridge.called("kept_ocr_finish")).toEqual([
      { result: { file: REF, pages: ["page 1 has clear text\n", "page 2 has clear text\n"], engine: LABEL, hardPages: [], lowConfidencePages: 0, skippedPages: 0 } },
    ]);
    expect(log.map((l) => [l.last, l.format, l.timeoutMs, l.layout])).toEqual([[1, "png", 180000, "auto"], [2, "png", 180000, "auto"]]);
  });

  it("\"changed\" on page 5 of 9 ends the file without finish", async () => {
    const bridge = installFakeBridge(
      base({ kept_ocr_page_image: ({ image }) => { if (image.index === 4) throw "changed"; return png(image.index + 1); } }),
    );
    const c = clockAndWake();
    const out = await readKeptFile({ ...FILE, pages: imagePages(9) }, { ipc: new KeptOcrIpc(invoke), engine: fakeEngine(), wake: c.wake, now: () => c.now });
    expect(out).toBe("changed");
    expect(bridge.called("kept_ocr_finish")).toEqual([]);
    expect(bridge.called("kept_ocr_page_image").length).toBe(5);
  });

  it("other fetch failures and bytes of no known signature are skipped pages, never sent to the engine", async () => {
    const answers = [() => { throw "gone"; }, () => [1, 2, 3, 4, 5, 6, 7, 8], () => [137, 80, 78, 71, 0, 0, 0, 0, 3]];
    installFakeBridge(base({ kept_ocr_page_image: ({ image }) => answers[image.index]() }));
    const log = [];
    const c = clockAndWake();
    await readKeptFile({ ...FILE, pages: imagePages(3) }, { ipc: new KeptOcrIpc(invoke), engine: fakeEngine(log), wake: c.wake, now: () => c.now });
    // The third has the short PNG mark, so it reaches the engine, whose own check refuses it.
    expect(log.map((l) => l.last)).toEqual([3]);
  });

  it("a four-minute hold uses up the budget: the rest count as skipped and the file still finishes", async () => {
    const c = clockAndWake();
    const bridge = installFakeBridge(base({ live_session_runs: () => c.now >= 10000 && c.now < 250000 }));
    const engine = fakeEngine();
    const first = engine.recognize.bind(engine);
    engine.recognize = async (p, o) => {
      c.now += 10000;
      return first(p, o);
    };
    await readKeptFile({ ...FILE, pages: imagePages(4) }, { ipc: new KeptOcrIpc(invoke), engine, wake: c.wake, now: () => c.now });
    const [{ result }] = bridge.called("kept_ocr_finish");
    expect(result.pages).toEqual(["page 1 has clear text\n", "", "", ""]);
    expect(result.skippedPages).toBe(3);
    expect(c.waits.every((w) => w === 5000)).toBe(true);
    // While held the battery is not asked: the session already holds.
    expect(bridge.called("power_low_battery").length).toBe(bridge.called("live_session_runs").length - c.waits.length);
  });

  it("prepared pages and the ruled-page check go as raw bodies with their headers", async () => {
    const bridge = installFakeBridge(base({ kept_ocr_page_layout: true, kept_ocr_prepared_page: new Uint8Array([80, 53, 9]).buffer }));
    const c = clockAndWake();
    const log = [];
    await readKeptFile({ ...FILE, pages: imagePages(1) }, { ipc: new KeptOcrIpc(invoke), engine: fakeEngine(log), wake: c.wake, now: () => c.now });
    const raw = bridge.calls.filter((x) => x[0] === "kept_ocr_page_layout" || x[0] === "kept_ocr_prepared_page");
    expect(raw.map((x) => [x[0], [...x[1]], x[2]])).toEqual([
      ["kept_ocr_page_layout", png(1), {}],
      ["kept_ocr_prepared_page", png(1), { "x-strip-lines": "1", "x-quarter-turns": "0" }],
    ]);
    expect(log.map((l) => [l.format, l.layout])).toEqual([["png", "auto"], ["pgm", "sparse"]]);
    expect(bridge.called("kept_ocr_finish")[0].result.hardPages).toEqual([{ page: 1, reason: "table" }]);
  });
});

describe("the reading loop", () => {
  it("idle false asks next again at once; idle true stops and closes the engine", async () => {
    const idle = [false, true];
    const bridge = installFakeBridge(base({ kept_ocr_next: null, kept_ocr_idle: () => idle.shift() }));
    const c = clockAndWake();
    const engines = [];
    await runKeptOcrLoop({ ipc: new KeptOcrIpc(invoke), makeEngine: () => (engines.push(fakeEngine()), engines.at(-1)), wake: c.wake, now: () => c.now });
    expect(bridge.called("kept_ocr_next")).toEqual([{ engine: LABEL }, { engine: LABEL }]);
    expect(c.waits).toEqual([]);
    expect(engines.length).toBe(1);
    expect(engines[0].closed).toBe(true);
  });

  it.each([
    ["finish refused", { kept_ocr_finish: () => { throw "too much text for one file"; } }],
    ["the battery probe fails", { power_low_battery: () => { throw "no battery service"; } }],
    ["a next file of the wrong shape", { kept_ocr_next_shape: true }],
  ])("%s: pauses 60 s, forgets the engine and offers the file again", async (_, over) => {
    const files = [{ ...FILE, pages: imagePages(1) }, null];
    if (over.kept_ocr_next_shape) files[0] = { source_id: 7, pages: "all" };
    delete over.kept_ocr_next_shape;
    const bridge = installFakeBridge(base({ kept_ocr_next: () => files.shift() ?? null, kept_ocr_idle: true, ...over }));
    const c = clockAndWake();
    const errors = [];
    const engines = [];
    await runKeptOcrLoop({
      ipc: new KeptOcrIpc(invoke),
      makeEngine: () => (engines.push(fakeEngine()), engines.at(-1)),
      wake: c.wake,
      now: () => c.now,
      onError: (e) => errors.push(e),
    });
    expect(errors.length).toBe(1);
    expect(c.waits).toEqual([60000]);
    expect(engines.length).toBe(2);
    expect([engines[0].closed, engines[1].closed]).toEqual([false, true]);
    expect(bridge.called("kept_ocr_next").length).toBe(2);
  });
});

describe("the reader page", () => {
  it("outside the shell starts nothing", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { startReader } = await import("../reader.js");
    expect(startReader()).toBeNull();
    expect(warn).not.toHaveBeenCalled();
    warn.mockRestore();
  });
});
