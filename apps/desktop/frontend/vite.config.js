import { copyFile, mkdir, readFile, writeFile } from "node:fs/promises";
import { createRequire } from "node:module";
import { availableParallelism } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build as viteBuild, defineConfig } from "vite";
import react from "@vitejs/plugin-react";
import { bundledPackages, publicSite } from "./scripts/site-build.mjs";
import { packageOfModule } from "./scripts/licences.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

// The text-recognition library's files, served unhashed under /ocr.
const OCR_FILES = [
  ["tesseract.js/dist/worker.min.js", "worker.min.js"],
  ["tesseract.js-core/tesseract-core-lstm.wasm.js", "tesseract-core-lstm.wasm.js"],
  ["tesseract.js-core/tesseract-core-simd-lstm.wasm.js", "tesseract-core-simd-lstm.wasm.js"],
  ["tesseract.js-core/tesseract-core-relaxedsimd-lstm.wasm.js", "tesseract-core-relaxedsimd-lstm.wasm.js"],
  ["@tesseract.js-data/eng/4.0.0_best_int/eng.traineddata.gz", "eng.traineddata.gz"],
];

// The npm packages whose code the build ships, for the licence texts.
const shipped = new Set();

// The hidden reader page stands apart from the application: its one script
// is built on its own, unhashed and with no chunk shared with the app, beside
// the library's worker, cores and language data.
function ocrReaderPage() {
  let outDir;
  return {
    name: "bv-ocr-reader",
    apply: "build",
    configResolved(config) {
      outDir = path.resolve(config.root, config.build.outDir);
    },
    async closeBundle() {
      const ocrDir = path.join(outDir, "ocr");
      await viteBuild({
        configFile: false,
        root: here,
        logLevel: "warn",
        plugins: [bundledPackages(shipped)],
        build: {
          outDir: ocrDir,
          emptyOutDir: false,
          copyPublicDir: false,
          assetsInlineLimit: 0,
          lib: { entry: path.join(here, "src/ocr/reader.js"), formats: ["es"], fileName: () => "reader.js" },
          rollupOptions: { output: { codeSplitting: false } },
        },
      });
      await mkdir(ocrDir, { recursive: true });
      for (const [from, to] of OCR_FILES) await copyFile(require.resolve(from), path.join(ocrDir, to));
      await writeFile(path.join(outDir, "ocr-reader.html"), await readFile(path.join(here, "ocr-reader.html")));
    },
  };
}

export default defineConfig({
  plugins: [
    react(),
    bundledPackages(shipped),
    ocrReaderPage(),
    publicSite({
      root: here,
      packages: shipped,
      // The reader's files copied as they are.
      fixedPackages: OCR_FILES.map(([from]) => packageOfModule(require.resolve(from))),
      aptDir: path.join(here, "../../../deps/apt"),
    }),
  ],
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // Every file stands alone in the program's table: no inlined data URLs.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    // One style sheet for every page, named "public" like the public pages' script.
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        assetFileNames: (asset) =>
          (asset.names || [asset.name]).some((n) => n && n.endsWith(".css")) ? "assets/public-[hash][extname]" : "assets/[name]-[hash][extname]",
        // The user-interface runtime and the router library are modules of their own.
        codeSplitting: {
          groups: [
            { name: "islands", test: /node_modules[\\/](react|react-dom|scheduler)[\\/]/, priority: 2 },
            { name: "framework", test: /node_modules[\\/]@tanstack[\\/](react-router|router-core|history|store|react-store)[\\/]/, priority: 1 },
          ],
        },
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{js,jsx}"],
    setupFiles: ["src/testing/setup.js"],
    // The tests run beside the native test programs, so a page test may wait
    // on a loaded machine well past the library's 5 s default.
    testTimeout: 30000,
    // Most of a file's time is setting up its page environment, one core's
    // work each: the default of one worker fewer than the cores left one of
    // two cores idle.
    maxWorkers: Math.max(2, availableParallelism() - 1),
  },
});
