// Session files kept on this computer, one record per workspace in the web
// view's local storage: read by the back end, cleaned of personal details,
// kept at most three per purpose and slot, and dropped when they expire.
import { sessionFilesBackend } from "../bindings/sessionFilesBackend.js";
import { sessionFileFailure } from "./messages.js";
import { isAboutYouSlot, isNeverKeptSlot, isPurpose, LIMITS } from "./purposes.js";
import { prepareKeptText } from "./masking.js";

export const LOCAL_STORE_PREFIX = "brisvander.localSessionFiles.";
const HOUR_MS = 3600 * 1000;
const DAY_MS = 24 * HOUR_MS;

const ok = (value) => ({ ok: true, value });
const failed = (code) => ({ ok: false, error: sessionFileFailure(code) });

function validFile(f) {
  return (
    f && typeof f === "object" && typeof f.id === "string" && isPurpose(f.purpose) && (f.slot === 1 || f.slot === 2) &&
    typeof f.text === "string" && typeof f.lastUsedAt === "string" && !Number.isNaN(Date.parse(f.lastUsedAt)) &&
    typeof f.createdAt === "string" && !Number.isNaN(Date.parse(f.createdAt))
  );
}

// Newest first by last use, then by creation.
function newestFirst(a, b) {
  return Date.parse(b.lastUsedAt) - Date.parse(a.lastUsedAt) || Date.parse(b.createdAt) - Date.parse(a.createdAt);
}

function listed(f) {
  const { text, ...rest } = f;
  return { ...rest, characters: text.length, profileStatus: "local" };
}

export function createLocalSessionFileStore({
  workspaceId,
  storage = globalThis.localStorage,
  now = () => new Date(),
  readFile = (file) => sessionFilesBackend.read(file),
  newId = () => `local-${crypto.randomUUID()}`,
}) {
  const key = LOCAL_STORE_PREFIX + workspaceId;

  function write(store) {
    try {
      storage.setItem(key, JSON.stringify(store));
      return true;
    } catch {
      return false;
    }
  }

  // An unreadable store reads as empty; expired files go first.
  function read() {
    let store = { files: [], choices: {} };
    try {
      const raw = JSON.parse(storage.getItem(key));
      if (raw && typeof raw === "object") {
        store = {
          files: Array.isArray(raw.files) ? raw.files.filter(validFile) : [],
          choices: raw.choices && typeof raw.choices === "object" && !Array.isArray(raw.choices) ? { ...raw.choices } : {},
        };
      }
    } catch {
      // keeps the empty store
    }
    const t = now().getTime();
    const alive = store.files.filter((f) => t - Date.parse(f.lastUsedAt) < (f.keep ? LIMITS.keptDays * DAY_MS : LIMITS.unkeptHours * HOUR_MS));
    if (alive.length !== store.files.length) {
      store.files = alive;
      write(store);
    }
    return store;
  }

  function keepText({ purpose, slot, keep, text, source, fileName = null, pagesTotal = null, pagesUsed = null }) {
    if (!isPurpose(purpose) || (slot !== 1 && slot !== 2)) return failed("session_files.unreadable");
    const findTheName = isAboutYouSlot(purpose, slot) || isNeverKeptSlot(purpose, slot);
    const prepared = prepareKeptText(text, { findTheName });
    if (prepared.text === "") return failed("session_files.empty");
    const at = now().toISOString();
    const file = {
      id: newId(),
      purpose,
      slot,
      source,
      fileName,
      pagesTotal,
      pagesUsed,
      truncated: prepared.truncated,
      text: prepared.text,
      keep: keep === true && !isNeverKeptSlot(purpose, slot),
      createdAt: at,
      lastUsedAt: at,
    };
    const store = read();
    store.files.push(file);
    if (file.keep) {
      const same = store.files.filter((f) => f.keep && f.purpose === purpose && f.slot === slot).sort(newestFirst);
      const drop = new Set(same.slice(LIMITS.keptPerSlot).map((f) => f.id));
      store.files = store.files.filter((f) => !drop.has(f.id));
    }
    if (!write(store)) return failed("session_files.local_store");
    return ok(listed(file));
  }

  return {
    local: true,
    async list() {
      const store = read();
      return ok({ files: [...store.files].sort(newestFirst).map(listed), choices: store.choices });
    },
    async text(id) {
      const f = read().files.find((x) => x.id === id);
      return f ? ok(f.text) : failed("session_files.not_found");
    },
    async paste({ purpose, slot, keep, text }) {
      return keepText({ purpose, slot, keep, text, source: "paste" });
    },
    async upload({ purpose, slot, keep, file, onProgress = () => {} }) {
      const r = await readFile(file);
      if (!r.ok) return r;
      onProgress(1);
      return keepText({ purpose, slot, keep, text: r.value.text, source: "file", fileName: file.name ?? null, pagesTotal: r.value.pagesTotal, pagesUsed: r.value.pagesUsed });
    },
    // Turning keeping off also stops keeping the purpose's kept files.
    async setKeepChoice(purpose, keep) {
      const store = read();
      store.choices[purpose] = keep === true;
      if (keep !== true) for (const f of store.files) if (f.purpose === purpose) f.keep = false;
      return write(store) ? ok(store.choices) : failed("session_files.local_store");
    },
    async remove(id) {
      const store = read();
      const before = store.files.length;
      store.files = store.files.filter((f) => f.id !== id);
      if (store.files.length === before) return failed("session_files.not_found");
      return write(store) ? ok(true) : failed("session_files.local_store");
    },
    async removeAll() {
      return write({ files: [], choices: {} }) ? ok(true) : failed("session_files.local_store");
    },
    // The texts of the given files, slot 1 first.
    async texts(ids) {
      const files = read().files.filter((f) => ids.includes(f.id));
      return ok(files.sort((a, b) => a.slot - b.slot).map((f) => ({ id: f.id, slot: f.slot, purpose: f.purpose, fileName: f.fileName, text: f.text })));
    },
    async markUsed(ids) {
      const store = read();
      const at = now().toISOString();
      for (const f of store.files) if (ids.includes(f.id)) f.lastUsedAt = at;
      return write(store) ? ok(true) : failed("session_files.local_store");
    },
    // The newest kept file of each slot of the purpose, or null.
    async latestKept(purpose) {
      const files = read().files.filter((f) => f.keep && f.purpose === purpose).sort(newestFirst);
      const pick = (slot) => {
        const f = files.find((x) => x.slot === slot);
        return f ? listed(f) : null;
      };
      return ok({ 1: pick(1), 2: pick(2) });
    },
  };
}
