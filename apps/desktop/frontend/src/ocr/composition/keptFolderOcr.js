// The reading loop wired to the shell's call and the library's engine.
import { KeptOcrIpc } from "../lib/keptOcrIpc.js";
import { runKeptOcrLoop } from "../lib/keptFolderOcr.js";
import { BrowserRecognitionEngine } from "../lib/recognitionEngine.js";

export const ASSET_BASE = "/ocr";

export function startKeptFolderOcr({ invoke, onError }) {
  return runKeptOcrLoop({
    ipc: new KeptOcrIpc(invoke),
    makeEngine: () => new BrowserRecognitionEngine({ assetBase: ASSET_BASE }),
    wake: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    onError,
  });
}
