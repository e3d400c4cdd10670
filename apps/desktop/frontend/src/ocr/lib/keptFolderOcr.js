// The reading loop of kept scans and the reading of one file within its
// time budget.
import { errorText } from "../../lib/bridge.js";
import { LazyPageImage, pictureFormat } from "./pictures.js";
import { readPages } from "./readPages.js";

export const RULE_SUFFIX = "+rule/2";
export const FILE_BUDGET_MS = 180000;
export const HOLD_WAIT_MS = 5000;
export const POLL_INTERVAL_MS = 60000;

class FileChanged extends Error {}

// The outcome: "finished" or "changed".
export async function readKeptFile(next, { ipc, engine, wake, now = () => Date.now() }) {
  const start = now();
  const file = { sourceId: next.source_id, relativePath: next.relative_path, contentHash: next.content_hash };
  const picture = (image) =>
    new LazyPageImage(async () => {
      let bytes;
      try {
        bytes = await ipc.pageImage(file, next.has_text, image);
      } catch (err) {
        if (errorText(err) === "changed") throw new FileChanged();
        return null;
      }
      const format = pictureFormat(bytes);
      return format ? { bytes, format } : null;
    });
  const pages = Array.isArray(next.pages) ? next.pages : [];
  const items = pages.map((p) => {
    if (p.kind === "text") {
      const figures = Array.isArray(p.figures) ? p.figures : [];
      return { kind: "text", page: p.page, text: typeof p.text === "string" ? p.text : "", figures: figures.map((f) => (f && f.image ? picture(f.image) : null)) };
    }
    if (p.kind === "image") return { kind: "image", page: p.page, picture: picture(p.image) };
    return { kind: "skipped", page: p.page };
  });
  const tools = {
    async hasRuledTable(pic) {
      const got = await pic.load();
      return got ? ipc.pageLayout(got.bytes) : false;
    },
    async preparedPage(pic, { stripLines, quarterTurns }) {
      const got = await pic.load();
      if (!got) return null;
      const bytes = await ipc.preparedPage(got.bytes, stripLines, quarterTurns);
      return bytes.length === 0 ? null : LazyPageImage.of(bytes, "pgm");
    },
    async recognize(pic, layout) {
      while (await ipc.held()) await wake(HOLD_WAIT_MS);
      const got = pic ? await pic.load() : null;
      const remaining = FILE_BUDGET_MS - (now() - start);
      if (!got || remaining <= 0) return null;
      const result = await engine.recognize(got, { timeoutMs: remaining, layout });
      return result.ok ? result.value : null;
    },
  };
  let summary;
  try {
    summary = await readPages(items, tools, { imageFile: next.image_file === true });
  } catch (err) {
    if (err instanceof FileChanged) return "changed";
    throw err;
  }
  await ipc.finish({
    file,
    pages: summary.texts,
    engine: engine.engineId + RULE_SUFFIX,
    hardPages: summary.hardPages,
    lowConfidencePages: summary.lowConfidencePages,
    skippedPages: summary.skippedPages,
  });
  return "finished";
}

// Runs until the back end says the work is done; failures pause the loop,
// never stop it.
export async function runKeptOcrLoop({ ipc, makeEngine, wake, onError = () => {}, pollIntervalMs = POLL_INTERVAL_MS, now }) {
  let engine = null;
  for (;;) {
    try {
      if (!engine) engine = makeEngine();
      const next = await ipc.next(engine.engineId + RULE_SUFFIX);
      if (next === null) {
        if (await ipc.idle()) break;
        continue;
      }
      await readKeptFile(next, { ipc, engine, wake, now });
    } catch (err) {
      onError(err);
      // Forgotten, not closed: its worker stops by its own idle timer.
      engine = null;
      await wake(pollIntervalMs);
    }
  }
  if (engine) await engine.close();
}
