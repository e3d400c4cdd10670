// Reading one scanned page with the real engine: readScan on a generated
// 300-dpi A4 page (target: 10 s or less, well inside the 180 s file budget),
// and shaping 2,000 recognised lines (target: 5 ms or less).
// Run: node bench/ocr.mjs
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { readScan } from "../src/ocr/lib/readPages.js";
import { BrowserRecognitionEngine } from "../src/ocr/lib/recognitionEngine.js";
import { shapeText } from "../src/ocr/lib/shapeText.js";

const require = createRequire(import.meta.url);
const SCAN_TARGET_MS = 10000;
const SHAPE_TARGET_MS = 5;

// An A4 page at 300 dpi (2480 x 3508) of printed paragraphs under a heading.
function a4Page() {
  const words = "the committee reviewed the quarterly figures and agreed to extend the pilot programme to three more regions".split(" ");
  const lines = [];
  for (let i = 0; i < 60; i++) lines.push(Array.from({ length: 11 }, (_, j) => words[(i * 7 + j) % words.length]).join(" "));
  const body = lines.join("\n");
  return new Uint8Array(
    execFileSync("convert", [
      "-size", "2480x3508", "xc:white", "-units", "PixelsPerInch", "-density", "300",
      "-font", "DejaVu-Sans", "-fill", "black",
      "-pointsize", "20", "-annotate", "+200+300", "Annual Review of the Pilot",
      "-pointsize", "11", "-interline-spacing", "8", "-annotate", "+200+450", body,
      "png:-",
    ], { maxBuffer: 64 * 1024 * 1024 }),
  );
}

function lines2000() {
  const lines = [];
  const text = [];
  for (let i = 0; i < 2000; i++) {
    const t = i % 40 === 0 ? `Section ${i / 40}` : i % 9 === 0 ? "" : `line ${i} of the page continues here`;
    text.push(t);
    if (t) lines.push({ text: t, height: i % 40 === 0 ? 30 : 20 });
  }
  return { text: text.join("\n"), lines };
}

async function main() {
  const bytes = a4Page();
  const engine = new BrowserRecognitionEngine({
    assetBase: "/ocr",
    workerOptions: {
      workerPath: require.resolve("tesseract.js/src/worker-script/node/index.js"),
      langPath: path.dirname(require.resolve("@tesseract.js-data/eng/4.0.0_best_int/eng.traineddata.gz")),
    },
    toImage: (b) => Buffer.from(b),
  });
  const tools = {
    recognize: async (picture, layout) => {
      const r = await engine.recognize(picture, { timeoutMs: 180000, layout });
      return r.ok ? r.value : null;
    },
    hasRuledTable: async () => false,
    preparedPage: async () => null,
  };
  const picture = { bytes, format: "png" };
  const times = [];
  let outcome = null;
  for (let run = 0; run < 3; run++) {
    const start = performance.now();
    outcome = await readScan(picture, tools);
    times.push(performance.now() - start);
  }
  await engine.close();
  const words = outcome ? outcome.text.split(/\s+/).filter(Boolean).length : 0;
  console.log(`readScan, A4 at 300 dpi: first ${times[0].toFixed(0)} ms (worker start included), then ${times.slice(1).map((t) => t.toFixed(0)).join(" ms, ")} ms; confidence ${outcome ? outcome.confidence : "none"}, ${words} words (target ${SCAN_TARGET_MS} ms)`);

  const read = lines2000();
  for (let i = 0; i < 20; i++) shapeText(read);
  const runs = 200;
  const start = performance.now();
  for (let i = 0; i < runs; i++) shapeText(read);
  const each = (performance.now() - start) / runs;
  console.log(`shapeText, 2,000 lines: ${each.toFixed(3)} ms each over ${runs} runs (target ${SHAPE_TARGET_MS} ms)`);
}

main().catch((err) => {
  console.error(err);
  process.exit(1);
});
