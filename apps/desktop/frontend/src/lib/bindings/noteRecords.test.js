import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { composeNote, memoryNotes, normaliseTags, NOTE_REFUSED, noteRefusal, parseNote, textStart } from "./memoryNotes.js";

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
  it("is trimmed, keeps its link in normal form, and null for a blank question", () => {
    const note = JSON.parse(composeNote({ text: `  ${"x".repeat(4000)}  `, link: "HTTPS://Example.COM/a b", question: "  ", tags: "Tag", source: "phone" }));
    expect(note.text).toBe("x".repeat(4000));
    expect(note.link).toBe("https://example.com/a%20b");
    expect(note.question).toBeNull();
    expect(note.tags).toEqual(["tag"]);
    expect(note.source).toBe("phone");
    expect(JSON.parse(composeNote({ text: "t", link: "  " })).link).toBeNull();
    expect(JSON.parse(composeNote({ text: "t", source: "robot" })).source).toBe("card");
    expect(composeNote({ text: "  \n " })).toBeNull();
  });

  // A character beyond the Basic Multilingual Plane is two code units.
  const astral = "\u{1F600}";
  it.each([
    ["a text of 4,001 code units", { text: "x".repeat(4001) }, "This note is 4,001 characters long; a note holds up to 4,000."],
    ["a text of 2,001 characters of two code units", { text: astral.repeat(2001) }, "This note is 4,002 characters long; a note holds up to 4,000."],
    ["a question of 4,001 code units", { text: "t", question: "q".repeat(4001) }, NOTE_REFUSED.question],
    ["a link that is not a web address", { text: "t", link: "javascript:alert(1)" }, NOTE_REFUSED.link],
    ["a link over 2,048 characters", { text: "t", link: `https://e.com/${"a".repeat(2048)}` }, NOTE_REFUSED.link],
    ["nine tags", { text: "t", tags: "a b c d e f g h #I" }, "This note has 9 tags; a note holds up to 8."],
    ["tags no tag can be", { text: "t", tags: ["java", "c++", "caf\u00e9", "c++"] }, '"\u2068c++\u2069", "\u2068caf\u00e9\u2069" can\'t be tags: a tag is up to 32 letters a to z, digits, hyphens or underscores.'],
    ["a tag of 33 characters", { text: "t", tags: `ok, ${"x".repeat(33)}` }, `"\u2068${"x".repeat(33)}\u2069" can't be a tag: a tag is up to 32 letters a to z, digits, hyphens or underscores.`],
  ])("%s is refused whole, never cut", (_, fields, why) => {
    expect(noteRefusal(fields)).toBe(why);
    expect(composeNote(fields)).toBeNull();
  });

  it("keeps eight tags however they are written, each once", () => {
    const tags = "#Java, java. a b c d e f g, ,";
    expect(noteRefusal({ text: "t", tags })).toBeNull();
    expect(JSON.parse(composeNote({ text: "t", tags })).tags).toEqual(["java", "a", "b", "c", "d", "e", "f", "g"]);
  });

  it("keeps a text of 2,000 characters of two code units whole", () => {
    const text = astral.repeat(2000);
    expect(noteRefusal({ text })).toBeNull();
    expect(JSON.parse(composeNote({ text })).text).toBe(text);
  });

  it("shows the start of a text without half a character", () => {
    expect(textStart(`ab${astral}c`, 3)).toBe("ab");
    expect(textStart(`ab${astral}c`, 4)).toBe(`ab${astral}`);
    expect(textStart("abc", 5)).toBe("abc");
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
