import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BrowserRecognitionEngine, FOREIGN_BASE, RecognitionEngine, TIMED_OUT, UNREADABLE } from "./recognitionEngine.js";

const PNG = { bytes: new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10, 1]), format: "png" };
const PGM = { bytes: new Uint8Array([80, 53, 1]), format: "pgm" };

// A worker whose reads answer from a list of texts (or promises, or errors).
function fakeWorkerFactory(texts) {
  const log = [];
  const workers = [];
  const start = async () => {
    const id = workers.length;
    const w = {
      terminated: false,
      async setParameters(p) {
        log.push(`${id} set ${p.tessedit_pageseg_mode}${p.debug_file ? " " + p.debug_file : ""}`);
      },
      async recognize(image, opts, output) {
        log.push(`${id} read ${output.text && output.blocks ? "text+blocks" : "?"}`);
        const next = texts.shift();
        if (next instanceof Error) throw next;
        const text = await next;
        return {
          data: {
            text,
            confidence: 77,
            blocks: [{ paragraphs: [{ lines: [{ text: ` ${text} `, rowAttributes: { rowHeight: 21 } }, { text: "  ", rowAttributes: { rowHeight: 3 } }] }] }],
          },
        };
      },
      async terminate() {
        w.terminated = true;
        log.push(`${id} terminate`);
      },
    };
    workers.push(w);
    return w;
  };
  return { start, log, workers };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("recognition engine", () => {
  it("modes: 3 after creation, 11 around a sparse read, 6 for a blank read, always back to 3", async () => {
    const f = fakeWorkerFactory(["Hello", "", "again", "", ""]);
    const engine = new RecognitionEngine({ startWorker: f.start });
    expect(await engine.recognize(PNG, { timeoutMs: 1000 })).toEqual({ ok: true, value: { text: "Hello", confidence: 77, lines: [{ text: "Hello", height: 21 }] } });
    expect((await engine.recognize(PGM, { timeoutMs: 1000, layout: "sparse" })).value.text).toBe("again");
    expect(await engine.recognize(PNG, { timeoutMs: 1000 })).toEqual({ ok: true, value: { text: "", confidence: 0, lines: [] } });
    expect(f.log).toEqual([
      "0 set 3 /dev/null",
      "0 read text+blocks",
      "0 set 11",
      "0 read text+blocks",
      "0 set 3",
      "0 set 6",
      "0 read text+blocks",
      "0 set 3",
      "0 read text+blocks",
      "0 set 6",
      "0 read text+blocks",
      "0 set 3",
    ]);
  });

  it("bytes without their format's full signature fail at once and leave the worker alone", async () => {
    const f = fakeWorkerFactory(["one"]);
    const engine = new RecognitionEngine({ startWorker: f.start, idleMs: 1000 });
    await engine.recognize(PNG, { timeoutMs: 100 });
    await vi.advanceTimersByTimeAsync(600);
    const short = { bytes: new Uint8Array([137, 80, 78, 71, 0, 0, 0, 0]), format: "png" };
    expect(await engine.recognize(short, { timeoutMs: 100 })).toEqual({ ok: false, error: UNREADABLE });
    expect(await engine.recognize({ bytes: new Uint8Array([80, 54]), format: "pgm" }, { timeoutMs: 100 })).toEqual({ ok: false, error: UNREADABLE });
    // The idle timer armed by the first read still fires on time.
    await vi.advanceTimersByTimeAsync(400);
    expect(f.workers[0].terminated).toBe(true);
  });

  it("stops the worker 30 s after the last read and starts a new one for the next", async () => {
    const f = fakeWorkerFactory(["a", "b"]);
    const engine = new RecognitionEngine({ startWorker: f.start });
    await engine.recognize(PNG, { timeoutMs: 1000 });
    await vi.advanceTimersByTimeAsync(29999);
    expect(f.workers[0].terminated).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(f.workers[0].terminated).toBe(true);
    await engine.recognize(PNG, { timeoutMs: 1000 });
    expect(f.workers.length).toBe(2);
  });

  it("a read that outlasts its time stops the worker; its late answer is ignored", async () => {
    let release;
    const f = fakeWorkerFactory([new Promise((r) => (release = r)), "next"]);
    const engine = new RecognitionEngine({ startWorker: f.start });
    const slow = engine.recognize(PNG, { timeoutMs: 5000 });
    const after = engine.recognize(PNG, { timeoutMs: 5000 });
    await vi.advanceTimersByTimeAsync(5000);
    expect(await slow).toEqual({ ok: false, error: TIMED_OUT });
    expect(f.workers[0].terminated).toBe(true);
    release("too late");
    expect((await after).value.text).toBe("next");
    expect(f.workers.length).toBe(2);
  });

  it("a failed read or worker creation fails that call only, in call order", async () => {
    const f = fakeWorkerFactory([new Error("core failed"), "fine"]);
    const engine = new RecognitionEngine({ startWorker: f.start });
    const order = [];
    const a = engine.recognize(PNG, { timeoutMs: 1000 }).then((r) => (order.push("a"), r));
    const b = engine.recognize(PNG, { timeoutMs: 1000 }).then((r) => (order.push("b"), r));
    expect(await a).toEqual({ ok: false, error: UNREADABLE });
    expect((await b).ok).toBe(true);
    expect(order).toEqual(["a", "b"]);
    expect(f.workers[0].terminated).toBe(true);
    let fails = true;
    const broken = new RecognitionEngine({ startWorker: async () => { if (fails) { fails = false; throw new Error("no wasm"); } return f.start(); } });
    expect(await broken.recognize(PNG, { timeoutMs: 1000 })).toEqual({ ok: false, error: UNREADABLE });
    // The failed creation is forgotten: the next read starts a worker of its own.
    expect((await broken.recognize(PNG, { timeoutMs: 1000 })).ok).toBe(true);
    expect(f.workers.length).toBe(3);
  });

  it("close waits for the queued reads, then stops the worker", async () => {
    const f = fakeWorkerFactory(["a", "b"]);
    const engine = new RecognitionEngine({ startWorker: f.start });
    const reads = [engine.recognize(PNG, { timeoutMs: 1000 }), engine.recognize(PNG, { timeoutMs: 1000 })];
    await engine.close();
    expect((await Promise.all(reads)).map((r) => r.value.text)).toEqual(["a", "b"]);
    await vi.advanceTimersByTimeAsync(0);
    expect(f.workers[0].terminated).toBe(true);
  });
});

describe("the library's engine", () => {
  it.each(["https://cdn.example/ocr", "//cdn.example/ocr", "blob:x", "file:/ocr", "a+b.c-d:/x"])("refuses the asset base %s", (assetBase) => {
    expect(() => new BrowserRecognitionEngine({ assetBase })).toThrow(FOREIGN_BASE);
  });

  it("creates the worker from the app's own files with no language-data cache", async () => {
    const calls = [];
    const f = fakeWorkerFactory(["x"]);
    const engine = new BrowserRecognitionEngine({ assetBase: "/ocr/", create: (...a) => (calls.push(a), f.start()) });
    expect(engine.engineId).toBe("tesseract.js/7.0.0+eng/4.0.0_best_int");
    await engine.recognize(PNG, { timeoutMs: 1000 });
    const [lang, oem, options] = calls[0];
    expect([lang, oem]).toEqual(["eng", 1]);
    expect(options).toMatchObject({ workerPath: "/ocr/worker.min.js", corePath: "/ocr", langPath: "/ocr", cacheMethod: "none", gzip: true });
    expect(options.errorHandler("worker failure")).toBeUndefined();
  });
});
