// The hidden reader page's script: inside the shell it reads kept scans
// until the back end has no more; anywhere else it does nothing.
import { invoke, isDesktop } from "../lib/bridge.js";
import { startKeptFolderOcr } from "./composition/keptFolderOcr.js";

export function startReader() {
  if (!isDesktop()) return null;
  return startKeptFolderOcr({
    invoke,
    onError: (err) => console.warn("Reading kept scans paused after an error:", err),
  });
}

startReader();
