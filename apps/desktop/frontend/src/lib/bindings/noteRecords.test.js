import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { composeNote, memoryNotes, normaliseTags, parseNote } from "./memoryNotes.js";

afterEach(() => removeFakeBridge());

describe("note tags", () => {
  it.each([
    ["#Java, concurrency! ##Threads.", ["java", "concurrency", "threads"]],
    ["a a A", ["a"]],
    ["ok way-too-long-tag-of-more-than-thirty-two-chars caf\u00e9 under_score", ["ok", "under_score"]],
    ["1 2 3 4 5 6 7 8 9 10", ["1", "2", "3", "4", "5", "6", "7", "8"]],
    ["   ", []],
  ])("%j reads as %j", (input, want) => {
    expect(normaliseTags(input)).toEqual(want);
  });
});

describe("note text", () => {
  it("is trimmed and cut, keeps only http and https links in normal form, and null for a blank question", () => {
    const note = JSON.parse(composeNote({ text: `  ${"x".repeat(4100)}  `, link: "HTTPS://Example.COM/a b", question: "  ", tags: "Tag", source: "phone" }));
    expect(note.text).toHaveLength(4000);
    expect(note.link).toBe("https://example.com/a%20b");
    expect(note.question).toBeNull();
    expect(note.tags).toEqual(["tag"]);
    expect(note.source).toBe("phone");
    expect(JSON.parse(composeNote({ text: "t", link: "javascript:alert(1)" })).link).toBeNull();
    expect(JSON.parse(composeNote({ text: "t", link: `https://e.com/${"a".repeat(2048)}` })).link).toBeNull();
    expect(JSON.parse(composeNote({ text: "t", source: "robot" })).source).toBe("card");
    expect(composeNote({ text: "  \n " })).toBeNull();
  });

  it.each([
    ["not json", null],
    [JSON.stringify({ v: 2, text: "x" }), null],
    [JSON.stringify({ v: 1, text: "  " }), null],
    [JSON.stringify({ v: 1, text: "x", source: "other", tags: ["a", 3] }), { text: "x", link: null, question: null, tags: ["a"], source: "card" }],
    [JSON.stringify({ v: 1, text: "x", link: "javascript:alert(1)" }), { text: "x", link: null, question: null, tags: [], source: "card" }],
    [JSON.stringify({ v: 1, text: "x", link: "https://e.com/a" }), { text: "x", link: "https://e.com/a", question: null, tags: [], source: "card" }],
  ])("a stored text %s reads as %j", (text, want) => {
    expect(parseNote(text)).toEqual(want);
  });

  it("the list skips rows of other shapes and reads a failure as empty", async () => {
    const b = installFakeBridge({
      note_list: [null, { id: "n1", kept_at_ms: 5, pinned: true, note: composeNote({ text: "kept" }) }, { id: 3, note: "x" }, { id: "n2", note: "{" }],
    });
    expect((await memoryNotes.list("ws")).map((n) => [n.id, n.text, n.pinned])).toEqual([["n1", "kept", true]]);
    b.answer("note_list", () => {
      throw "key_denied: no";
    });
    expect(await memoryNotes.list("ws")).toEqual([]);
    await expect(memoryNotes.listOrThrow("ws")).rejects.toBe("key_denied: no");
  });
});
