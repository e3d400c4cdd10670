// The text-recognition engine behind the reader: one recognition at a time
// in call order, each raced against its time, the worker started on first
// need and stopped when idle, after a timeout or a failed read.
import { createWorker } from "tesseract.js";
import { hasFullSignature } from "./pictures.js";

export const ENGINE_ID = "tesseract.js/7.0.0+eng/4.0.0_best_int";
export const IDLE_MS = 30000;
const DEFAULT_TIMEOUT_MS = 180000;

export const UNREADABLE = { code: "knowledge.ocr_unreadable_image", message: "This scanned page couldn't be read." };
export const TIMED_OUT = { code: "knowledge.ocr_timed_out", message: "This page took too long to read." };

const MODE_AUTO = "3";
const MODE_SPARSE = "11";
const MODE_BLOCK = "6";

const blank = (text) => typeof text !== "string" || text.trim() === "";

// Every non-blank recognised line in reading order, with its row height.
function linesOf(data) {
  const lines = [];
  for (const block of data.blocks || []) {
    for (const paragraph of block.paragraphs || []) {
      for (const line of paragraph.lines || []) {
        const text = typeof line.text === "string" ? line.text.trim() : "";
        if (text === "") continue;
        const height = line.rowAttributes && typeof line.rowAttributes.rowHeight === "number" ? line.rowAttributes.rowHeight : 0;
        lines.push({ text, height });
      }
    }
  }
  return lines;
}

export class RecognitionEngine {
  // startWorker: () => promise of a worker {setParameters, recognize, terminate};
  // toImage: the bytes as the worker takes them.
  constructor({ startWorker, toImage = (bytes) => bytes, idleMs = IDLE_MS } = {}) {
    this.engineId = ENGINE_ID;
    this.startWorker = startWorker;
    this.toImage = toImage;
    this.idleMs = idleMs;
    this.worker = null;
    this.idleTimer = null;
    this.queue = Promise.resolve();
  }

  // picture {bytes, format}; options {timeoutMs, layout: "auto"|"sparse"}.
  recognize(picture, { timeoutMs, layout = "auto" } = {}) {
    const run = this.queue.then(() => this.recognizeNow(picture, timeoutMs, layout));
    this.queue = run.then(
      () => undefined,
      () => undefined,
    );
    return run;
  }

  async close() {
    await this.queue;
    this.stopWorker();
  }

  async recognizeNow(picture, timeoutMs, layout) {
    if (!picture || !hasFullSignature(picture.bytes, picture.format)) return { ok: false, error: UNREADABLE };
    this.cancelIdle();
    let timer = null;
    const timedOut = new Promise((resolve) => {
      // A read without a time of its own gets the whole file budget.
      timer = setTimeout(() => resolve("timeout"), Number.isFinite(timeoutMs) ? Math.max(0, timeoutMs) : DEFAULT_TIMEOUT_MS);
    });
    try {
      const read = this.read(picture, layout).then(
        (value) => ({ value }),
        () => "failed",
      );
      const outcome = await Promise.race([read, timedOut]);
      if (outcome === "timeout") {
        this.stopWorker();
        return { ok: false, error: TIMED_OUT };
      }
      if (outcome === "failed") {
        this.stopWorker();
        return { ok: false, error: UNREADABLE };
      }
      return { ok: true, value: outcome.value };
    } finally {
      clearTimeout(timer);
      this.armIdle();
    }
  }

  async read(picture, layout) {
    if (!this.worker) {
      this.worker = (async () => {
        const w = await this.startWorker();
        await w.setParameters({ tessedit_pageseg_mode: MODE_AUTO, debug_file: "/dev/null" });
        return w;
      })();
    }
    // The read keeps its own worker: a timeout may replace the engine's meanwhile.
    const worker = await this.worker;
    const image = this.toImage(picture.bytes);
    const once = async (mode) => {
      if (mode === MODE_AUTO) return (await worker.recognize(image, {}, { text: true, blocks: true })).data;
      await worker.setParameters({ tessedit_pageseg_mode: mode });
      try {
        return (await worker.recognize(image, {}, { text: true, blocks: true })).data;
      } finally {
        await worker.setParameters({ tessedit_pageseg_mode: MODE_AUTO });
      }
    };
    let data = await once(layout === "sparse" ? MODE_SPARSE : MODE_AUTO);
    if (blank(data.text)) data = await once(MODE_BLOCK);
    if (blank(data.text)) return { text: "", confidence: 0, lines: [] };
    return { text: data.text, confidence: data.confidence, lines: linesOf(data) };
  }

  cancelIdle() {
    if (this.idleTimer !== null) clearTimeout(this.idleTimer);
    this.idleTimer = null;
  }

  armIdle() {
    this.cancelIdle();
    this.idleTimer = setTimeout(() => this.stopWorker(), this.idleMs);
  }

  stopWorker() {
    this.cancelIdle();
    const starting = this.worker;
    this.worker = null;
    if (starting) starting.then((w) => w.terminate()).catch(() => undefined);
  }
}

export const FOREIGN_BASE = "The OCR engine is loaded from the app itself, never from another origin.";

// The engine over the OCR library's worker, with its files under assetBase
// on the page's own origin.
export class BrowserRecognitionEngine extends RecognitionEngine {
  constructor({ assetBase, idleMs, create = createWorker, workerOptions = {}, toImage } = {}) {
    if (typeof assetBase !== "string" || /^[A-Za-z][A-Za-z0-9+.-]*:/.test(assetBase) || assetBase.startsWith("//")) {
      throw new Error(FOREIGN_BASE);
    }
    const base = assetBase.endsWith("/") ? assetBase.slice(0, -1) : assetBase;
    const options = {
      workerPath: base + "/worker.min.js",
      corePath: base,
      langPath: base,
      cacheMethod: "none",
      gzip: true,
      // A failed job fails its own call; nothing else is to be done with it.
      errorHandler: () => undefined,
      ...workerOptions,
    };
    super({
      idleMs,
      startWorker: () => create("eng", 1, options),
      toImage: toImage ?? ((bytes) => new Blob([bytes])),
    });
    this.assetBase = base;
  }
}
