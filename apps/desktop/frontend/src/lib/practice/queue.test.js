import { describe, expect, it, vi } from "vitest";
import { buildQueue, loadNotePages, normaliseQuestion, queueView, sessionFilesKey, textHash } from "./queue.js";

const q = (id, extra = {}) => normaliseQuestion({ id, text: `Question ${id}?`, origin: "heading", sourceId: "f1", relativePath: "a.md", ...extra });
const ids = (list) => list.map((x) => x.id);

describe("the queue", () => {
  it("puts session-file questions first, then weak spots below 0.8, new asked, new notes, then the rest by coverage", () => {
    const lists = {
      sessionFile: [q("s1", { sourceId: "session-file:1", origin: "cv_section" })],
      weak: [q("w80", { attempts: 1, lastCoverage: 0.8 }), q("w79", { attempts: 1, lastCoverage: 0.79 })],
      asked: [q("a0", { origin: "asked", sourceId: null }), q("a1", { origin: "asked", sourceId: null, attempts: 2, lastCoverage: 0.5 })],
      notes: [
        q("n0"),
        q("n1", { attempts: 1, lastCoverage: 0.9 }),
        q("nh", { attempts: 1 }),
        q("nd", { origin: "definition", attempts: 1 }),
        q("w80", { attempts: 1, lastCoverage: 0.8 }),
      ],
    };
    expect(ids(buildQueue(lists))).toEqual(["s1", "w79", "a0", "n0", "nh", "a1", "w80", "n1"]);
  });

  it("with a folder chosen keeps questions with no source and session-file questions, leaving other folders out", () => {
    const lists = {
      sessionFile: [q("s1", { sourceId: "session-file:1" })],
      asked: [q("a0", { origin: "asked", sourceId: null })],
      notes: [q("mine", { sourceId: "f1" }), q("other", { sourceId: "f2" })],
    };
    expect(ids(buildQueue({ ...lists, scope: "f1" }))).toEqual(["s1", "a0", "mine"]);
    expect(ids(buildQueue({ ...lists, scope: "" }))).toEqual(["s1", "a0", "mine", "other"]);
  });

  it("says finished when all were done, empty when there is nothing, and loading while note pages remain", () => {
    const lists = { notes: [q("n0"), q("n1")] };
    expect(queueView({ lists, scope: "", done: ["n0"], noAnswer: [], hasNext: false }).kind).toBe("question");
    expect(queueView({ lists, scope: "", done: ["n0", "n1"], noAnswer: [], hasNext: true }).kind).toBe("loading");
    expect(queueView({ lists, scope: "", done: ["n0", "n1"], noAnswer: [], hasNext: false }).kind).toBe("finished");
    expect(queueView({ lists, scope: "", done: ["n0"], noAnswer: ["n1"], hasNext: false }).kind).toBe("finished");
    expect(queueView({ lists, scope: "", done: ["n0", "n1"], noAnswer: ["n0", "n1"], hasNext: false }).kind).toBe("empty");
    expect(queueView({ lists: {}, scope: "", done: [], noAnswer: [], hasNext: false }).kind).toBe("empty");
  });

  it("drops records without an id, text or origin", () => {
    expect(normaliseQuestion({ id: 3, text: "x", origin: "heading" })).toBeNull();
    expect(normaliseQuestion({ id: "a", origin: "heading" })).toBeNull();
    expect(normaliseQuestion(null)).toBeNull();
    expect(normaliseQuestion({ id: "a", text: "x", origin: "asked", attempts: "2", lastCoverage: "0.5" })).toMatchObject({ attempts: 0, lastCoverage: null });
  });
});

describe("note pages", () => {
  const page = (n, next) => ({ questions: Array.from({ length: n }, (_, i) => ({ id: `p${Math.random()}${i}`, text: "t", origin: "heading" })), next });

  it("stops once 30 questions are gathered and keeps the cursor", async () => {
    const fetch = vi.fn(async ({ after }) => page(12, { sourceId: "f", relativePath: "x", ordinal: (after?.ordinal ?? 0) + 1 }));
    const out = await loadNotePages(fetch, { sourceId: "f" });
    expect(fetch).toHaveBeenCalledTimes(3);
    expect(fetch.mock.calls[0][0]).toEqual({ sourceId: "f", after: null });
    expect(fetch.mock.calls[2][0].after).toEqual({ sourceId: "f", relativePath: "x", ordinal: 2 });
    expect(out.questions).toHaveLength(36);
    expect(out.next.ordinal).toBe(3);
  });

  it("stops after 20 pages of few questions, and at the end", async () => {
    const sparse = vi.fn(async () => page(0, { sourceId: "f", relativePath: "x", ordinal: 1 }));
    expect((await loadNotePages(sparse)).next).not.toBeNull();
    expect(sparse).toHaveBeenCalledTimes(20);
    const ending = vi.fn(async () => page(2, null));
    const out = await loadNotePages(ending, { after: { sourceId: "f", relativePath: "x", ordinal: 9 } });
    expect(ending).toHaveBeenCalledTimes(1);
    expect(ending.mock.calls[0][0].after.ordinal).toBe(9);
    expect(out).toMatchObject({ next: null });
  });
});

describe("the session files' key", () => {
  it("changes with any field or the text, and holds no text", () => {
    const f = { slot: 1, label: "Your CV or resume", aboutYou: true, text: "Rust and Go" };
    const key = JSON.stringify(sessionFilesKey([f]));
    expect(key).not.toContain("Rust");
    for (const change of [{ slot: 2 }, { label: "Job description" }, { aboutYou: false }, { text: "Rust and Gp" }, { text: "Rust and Go." }]) {
      expect(JSON.stringify(sessionFilesKey([{ ...f, ...change }]))).not.toBe(key);
    }
    expect(textHash("ab")).toBe(97 * 31 + 98);
  });
});
