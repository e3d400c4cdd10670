// @vitest-environment node
// The library's own engine, run in Node over the packaged core and English
// data, on a line of print rendered by ImageMagick at test time.
import { execFileSync } from "node:child_process";
import { createRequire } from "node:module";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { BrowserRecognitionEngine } from "./recognitionEngine.js";

const require = createRequire(import.meta.url);
const dataDir = path.dirname(require.resolve("@tesseract.js-data/eng/4.0.0_best_int/eng.traineddata.gz"));

function printedLine(text) {
  return new Uint8Array(
    execFileSync("convert", ["-size", "900x120", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "40", "-fill", "black", "-annotate", "+20+75", text, "png:-"]),
  );
}

describe("the real recognition engine", () => {
  it("reads a printed line back with a confidence", async () => {
    const engine = new BrowserRecognitionEngine({
      assetBase: "/ocr",
      // In Node the library runs its own worker thread and reads the data from disk.
      workerOptions: { workerPath: require.resolve("tesseract.js/src/worker-script/node/index.js"), langPath: dataDir },
      toImage: (bytes) => Buffer.from(bytes),
    });
    try {
      const result = await engine.recognize({ bytes: printedLine("Quarterly results improved"), format: "png" }, { timeoutMs: 120000 });
      expect(result.ok).toBe(true);
      expect(result.value.text).toMatch(/Quarterly results improved/);
      expect(result.value.confidence).toBeGreaterThan(60);
      expect(result.value.lines).toEqual([expect.objectContaining({ text: "Quarterly results improved" })]);
      expect(result.value.lines[0].height).toBeGreaterThan(0);
    } finally {
      await engine.close();
    }
  }, 180000);
});
