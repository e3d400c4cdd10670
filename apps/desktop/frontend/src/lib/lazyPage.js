// Pages load lazily, one script module each. When a page's script fails to
// load (most often after an update replaced the files), the window reloads
// once per tab session; a second failure reaches the error page.
import { lazy } from "react";
import { appProgress } from "./progressBar.js";

export const CHUNK_RELOAD_KEY = "brisvander.chunk-reload";

const IMPORT_FAILURES = [
  "Failed to fetch dynamically imported module",
  "error loading dynamically imported module",
  "Importing a module script failed",
  "Unable to preload CSS",
  "Failed to load module script",
];

export function isDynamicImportError(error) {
  const message = error && typeof error.message === "string" ? error.message : String(error ?? "");
  return IMPORT_FAILURES.some((m) => message.includes(m));
}

function defaultReload() {
  location.reload();
}

export function loadWithReload(load, { storage = globalThis.sessionStorage, reload = defaultReload } = {}) {
  return load().catch((error) => {
    if (!isDynamicImportError(error)) throw error;
    let reloaded = true;
    try {
      reloaded = storage.getItem(CHUNK_RELOAD_KEY) !== null;
      if (!reloaded) storage.setItem(CHUNK_RELOAD_KEY, "1");
    } catch {
      reloaded = true;
    }
    if (reloaded) throw error;
    reload();
    // The page is going away: keep the loading state until it does.
    return new Promise(() => {});
  });
}

// A lazily loaded page: `Page` for the tree, `preload` for links. `pick`
// names the module's export.
export function lazyPage(load, pick, options = {}) {
  let pending = null;
  const get = () => {
    if (!pending) {
      const end = (options.progress ?? appProgress)().begin();
      pending = loadWithReload(load, options)
        .then((m) => ({ default: m[pick] }))
        .catch((error) => {
          pending = null;
          throw error;
        })
        .finally(end);
    }
    return pending;
  };
  return { Page: lazy(get), preload: () => get().catch(() => {}) };
}
