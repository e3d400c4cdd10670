import { describe, expect, it } from "vitest";
import { createLocalSessionFileStore, LOCAL_STORE_PREFIX } from "./localStore.js";
import { preparationFor, rememberedPurpose, rememberPurpose, summaryLine, fileDisplayName } from "./purposes.js";
import { SESSION_FILE_MESSAGES, sessionFileFailure } from "./messages.js";

function memoryStorage(initial = {}) {
  const m = new Map(Object.entries(initial));
  return {
    map: m,
    failWrites: false,
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem(k, v) {
      if (this.failWrites) throw new Error("QuotaExceededError");
      m.set(k, String(v));
    },
    removeItem: (k) => m.delete(k),
  };
}

function setup({ storage = memoryStorage(), readFile } = {}) {
  const clock = { t: Date.parse("2026-12-16T09:00:00Z") };
  let n = 0;
  const store = createLocalSessionFileStore({
    workspaceId: "ws-1",
    storage,
    now: () => new Date(clock.t),
    newId: () => `local-${++n}`,
    readFile,
  });
  return { store, storage, clock, later: (ms) => (clock.t += ms) };
}

const CV = "Will Hope\nwill.hope@example.com\nBuilt things.";

describe("keeping a text on this computer", () => {
  it("a CV in the about-you slot is kept masked; the same text in slot 2 keeps the name", async () => {
    const { store } = setup();
    const a = await store.paste({ purpose: "job_interview", slot: 1, keep: true, text: CV });
    const b = await store.paste({ purpose: "job_interview", slot: 2, keep: true, text: CV });
    expect((await store.text(a.value.id)).value).toBe("[removed] [removed]\n[removed]\nBuilt things.");
    expect((await store.text(b.value.id)).value).toBe("Will Hope\n[removed]\nBuilt things.");
    expect(a.value).toMatchObject({ purpose: "job_interview", slot: 1, source: "paste", fileName: null, keep: true, characters: 43, profileStatus: "local", truncated: false });
    expect(a.value.text).toBeUndefined();
  });

  it("the candidate's CV of an interviewer is masked and never kept", async () => {
    const { store } = setup();
    const r = await store.paste({ purpose: "interviewing", slot: 1, keep: true, text: CV });
    expect(r.value.keep).toBe(false);
    expect((await store.text(r.value.id)).value.startsWith("[removed] [removed]")).toBe(true);
  });

  it("a fourth kept file drops the oldest of three; unkept files are not counted", async () => {
    const { store, later } = setup();
    const ids = [];
    for (let i = 0; i < 4; i++) {
      ids.push((await store.paste({ purpose: "meeting", slot: 1, keep: true, text: `agenda ${i}` })).value.id);
      await store.paste({ purpose: "meeting", slot: 1, keep: false, text: `scratch ${i}` });
      later(1000);
    }
    await store.paste({ purpose: "meeting", slot: 2, keep: true, text: "other slot" });
    const files = (await store.list()).value.files;
    const kept = files.filter((f) => f.keep && f.slot === 1).map((f) => f.id);
    expect(kept).toEqual([ids[3], ids[2], ids[1]]);
    expect(files.filter((f) => !f.keep)).toHaveLength(4);
    expect((await store.latestKept("meeting")).value[1].id).toBe(ids[3]);
    expect((await store.latestKept("meeting")).value[2].fileName).toBeNull();
    expect((await store.latestKept("class")).value).toEqual({ 1: null, 2: null });
  });

  it("an empty text fails, a failed write fails with the local-store code", async () => {
    const { store, storage } = setup();
    expect(await store.paste({ purpose: "other", slot: 1, keep: false, text: " \n\t " })).toEqual({ ok: false, error: { code: "session_files.empty", message: "Add some text first." } });
    storage.failWrites = true;
    const r = await store.paste({ purpose: "other", slot: 1, keep: false, text: "notes" });
    expect(r.error).toEqual({ code: "session_files.local_store", message: "This computer couldn't keep the file. Try again, or paste the text." });
  });

  it("a read file keeps its name and pages; a reading failure passes through", async () => {
    const results = [
      { ok: true, value: { text: "Job: build things", pagesTotal: 14, pagesUsed: 10 } },
      { ok: false, error: sessionFileFailure("session_files.scanned_pdf") },
    ];
    const { store } = setup({ readFile: async () => results.shift() });
    const progress = [];
    const r = await store.upload({ purpose: "job_interview", slot: 2, keep: false, file: { name: "jd.pdf", size: 10 }, onProgress: (p) => progress.push(p) });
    expect(r.value).toMatchObject({ source: "file", fileName: "jd.pdf", pagesTotal: 14, pagesUsed: 10 });
    expect(progress).toEqual([1]);
    const bad = await store.upload({ purpose: "job_interview", slot: 2, keep: false, file: { name: "scan.pdf", size: 10 } });
    expect(bad.error.code).toBe("session_files.scanned_pdf");
  });
});

describe("expiry and the store's other operations", () => {
  it("an unkept file used 12 hours ago is gone at the next read; a kept one lasts 90 days", async () => {
    const { store, later, storage } = setup();
    const unkept = (await store.paste({ purpose: "other", slot: 1, keep: false, text: "a" })).value.id;
    const kept = (await store.paste({ purpose: "other", slot: 2, keep: true, text: "b" })).value.id;
    later(12 * 3600 * 1000 - 1);
    expect((await store.list()).value.files.map((f) => f.id).sort()).toEqual([unkept, kept].sort());
    later(1);
    expect((await store.list()).value.files.map((f) => f.id)).toEqual([kept]);
    expect(JSON.parse(storage.getItem(`${LOCAL_STORE_PREFIX}ws-1`)).files).toHaveLength(1);
    await store.markUsed([kept]);
    later(89 * 24 * 3600 * 1000);
    expect((await store.text(kept)).ok).toBe(true);
    later(24 * 3600 * 1000);
    expect(await store.text(kept)).toEqual({ ok: false, error: { code: "session_files.not_found", message: "That file is no longer there." } });
  });

  it.each([["not JSON", "{oops"], ["a list", "[1,2]"], ["files of the wrong shape", JSON.stringify({ files: [{ id: 3 }, null], choices: 5 })]])(
    "an unreadable store (%s) reads as empty",
    async (_, raw) => {
      const { store } = setup({ storage: memoryStorage({ [`${LOCAL_STORE_PREFIX}ws-1`]: raw }) });
      expect((await store.list()).value).toEqual({ files: [], choices: {} });
      expect((await store.paste({ purpose: "other", slot: 1, keep: false, text: "x" })).ok).toBe(true);
    },
  );

  it("listing is newest first; texts come by slot; keep choices, removal and removing all", async () => {
    const { store, later } = setup();
    const jd = (await store.paste({ purpose: "job_interview", slot: 2, keep: true, text: "JD" })).value.id;
    later(1000);
    const cv = (await store.paste({ purpose: "job_interview", slot: 1, keep: true, text: "My CV" })).value.id;
    expect((await store.list()).value.files.map((f) => f.id)).toEqual([cv, jd]);
    expect((await store.texts([jd, cv])).value.map((t) => [t.slot, t.text])).toEqual([[1, "My CV"], [2, "JD"]]);
    later(1000);
    await store.markUsed([jd]);
    expect((await store.list()).value.files.map((f) => f.id)).toEqual([jd, cv]);
    await store.setKeepChoice("job_interview", true);
    expect((await store.list()).value.choices).toEqual({ job_interview: true });
    await store.setKeepChoice("job_interview", false);
    expect((await store.list()).value.files.every((f) => !f.keep)).toBe(true);
    expect((await store.remove(jd)).ok).toBe(true);
    expect((await store.remove(jd)).error.code).toBe("session_files.not_found");
    await store.removeAll();
    expect((await store.list()).value).toEqual({ files: [], choices: {} });
  });
});

describe("purposes, summary lines and messages", () => {
  it("the purpose memory per context, with defaults and unknown values", () => {
    const storage = memoryStorage();
    expect(rememberedPurpose("mock_interview", storage)).toBe("job_interview");
    expect(rememberedPurpose("practice", storage)).toBe("job_interview");
    expect(rememberedPurpose("live", storage)).toBeNull();
    rememberPurpose("live", "meeting", storage);
    expect(rememberedPurpose("live", storage)).toBe("meeting");
    storage.setItem("brisvander.sessionFilesPurpose", JSON.stringify({ live: "party" }));
    expect(rememberedPurpose("live", storage)).toBeNull();
    storage.setItem("brisvander.sessionFilesPurpose", "nonsense");
    expect(rememberedPurpose("mock_interview", storage)).toBe("job_interview");
  });

  it.each([
    [{ pagesTotal: 14, pagesUsed: 10, truncated: true }, "First 10 of 14 pages used, First 30,000 characters used"],
    [{ pagesTotal: 3, pagesUsed: 3, truncated: false }, "3 pages"],
    [{ pagesTotal: 1, pagesUsed: 1, truncated: false }, "1 page"],
    [{ pagesTotal: null, pagesUsed: null, truncated: true }, "First 30,000 characters used"],
    [{ pagesTotal: null, pagesUsed: null, truncated: false }, ""],
  ])("summary of %j", (file, line) => {
    expect(summaryLine(file)).toBe(line);
    expect(fileDisplayName({ fileName: null })).toBe("Pasted text");
  });

  it.each([
    ["job_interview", [1, 2], "fit_check"],
    ["job_interview", [1], null],
    ["interviewing", [1, 2], "candidate_questions"],
    ["meeting", [2], "likely_questions"],
    ["class", [], null],
  ])("%s with slots %j prepares %s", (purpose, slots, prep) => {
    expect(preparationFor(purpose, slots.map((slot) => ({ slot })))).toBe(prep);
  });

  it("every code maps to its message and unknown codes to the unreadable one", () => {
    for (const [code, message] of Object.entries(SESSION_FILE_MESSAGES)) expect(sessionFileFailure(code)).toEqual({ code, message });
    expect(sessionFileFailure("session_files.exploded")).toEqual({ code: "session_files.unreadable", message: "This file couldn't be read. Try it again, or paste the text." });
    expect(sessionFileFailure(undefined).code).toBe("session_files.unreadable");
  });
});
