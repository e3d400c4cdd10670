import { describe, expect, it } from "vitest";
import { homePath, isolated, setHomeFolder, visibleName } from "./names.js";

describe("names from the disk", () => {
  // Each character hides or changes the text around it: shown as its code.
  it.each([
    ["a tag character", 0xe0001],
    ["the first of the tag letters", 0xe0020],
    ["the cancel tag", 0xe007f],
    ["the combining grapheme joiner", 0x034f],
    ["the Hangul choseong filler", 0x115f],
    ["the Hangul jungseong filler", 0x1160],
    ["the Hangul filler", 0x3164],
    ["the halfwidth Hangul filler", 0xffa0],
    ["a variation selector", 0xfe0f],
    ["a supplementary variation selector", 0xe0100],
    ["the first musical formatting mark", 0x1d173],
    ["the last musical formatting mark", 0x1d17a],
    ["a right-to-left override", 0x202e],
    ["a zero-width space", 0x200b],
    ["a soft hyphen", 0x00ad],
    ["the Arabic letter mark", 0x061c],
    ["an unassigned default-ignorable", 0x2065],
    ["an interlinear annotation anchor", 0xfff9],
    ["a byte order mark", 0xfeff],
    ["an Arabic number sign", 0x0600],
    ["a NUL", 0x0000],
    ["a tab", 0x0009],
    ["a C1 control", 0x0085],
    ["the line separator", 0x2028],
    ["the paragraph separator", 0x2029],
  ])("%s", (_, code) => {
    const hex = code.toString(16).toUpperCase().padStart(4, "0");
    expect(visibleName(`a${String.fromCodePoint(code)}b.md`)).toBe(`a[U+${hex}]b.md`);
  });

  it("leaves letters, marks and symbols of any script as they are", () => {
    for (const name of ["café.md", "cafe\u0301.md", "日本語のメモ.txt", "ملاحظات.md", "Ünïcödé ✓ 2026.pdf", "\u{1F600} notes"]) expect(visibleName(name)).toBe(name);
  });

  it("isolates the visible name", () => {
    expect(isolated("\u202Egnp.md")).toBe("\u2068[U+202E]gnp.md\u2069");
    expect(isolated(null)).toBe("\u2068\u2069");
  });
});

describe("the home folder as ~", () => {
  it.each([
    // the home the desktop reported (null: not yet), the path, as shown
    ["/srv/users/ana", "/srv/users/ana/notes", "~/notes"],
    ["/srv/users/ana", "/srv/users/ana", "~"],
    ["/srv/users/ana/", "/srv/users/ana/notes", "~/notes"],
    ["/srv/users/ana", "/srv/users/anabel/notes", "/srv/users/anabel/notes"],
    ["/home/ana", "/home/bob/notes", "/home/bob/notes"],
    ["/home/ana", "/root/notes", "/root/notes"],
    [null, "/home/ana/notes", "~/notes"],
    [null, "/root", "~"],
    [null, "/srv/users/ana/notes", "/srv/users/ana/notes"],
    ["relative", "/home/ana/notes", "~/notes"],
  ])("with the home %s, %s reads %s", (home, path, shown) => {
    setHomeFolder(home);
    try {
      expect(homePath(path)).toBe(shown);
    } finally {
      setHomeFolder(null);
    }
  });
});
