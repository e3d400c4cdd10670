import { describe, expect, it } from "vitest";
import { joinBrokenParagraphs, markHeadings, shapeText } from "./shapeText.js";

const body = (n) => Array.from({ length: n }, (_, i) => `body line ${i}`);

describe("headings", () => {
  it("two tall lines in a row become one heading in their place", () => {
    const texts = ["body line 0", "Results", "Summary", ...body(8).slice(1, 8)];
    const lines = texts.map((t, i) => ({ text: t, height: i === 1 || i === 2 ? 26 : 20 }));
    expect(markHeadings(texts.join("\n"), lines).split("\n")).toEqual(["body line 0", "# Results Summary", ...texts.slice(3)]);
  });

  it.each([
    ["a line at 1.1 times the median is a second-level heading", "Methods", 22, "## Methods"],
    ["a candidate ending with a full stop stays", "Methods.", 26, "Methods."],
    ["no letters stays", "2024 - 2025", 26, "2024 - 2025"],
    ["more than twelve words stays", "one two three four five six seven eight nine ten eleven twelve thirteen", 26, "one two three four five six seven eight nine ten eleven twelve thirteen"],
    ["just under the ratio stays", "Methods", 21, "Methods"],
  ])("%s", (_, line, height, out) => {
    const texts = [...body(6), line];
    const lines = texts.map((t, i) => ({ text: t, height: i === 6 ? height : 20 }));
    expect(markHeadings(texts.join("\n"), lines).split("\n")[6]).toBe(out);
  });

  it("leaves the text alone with fewer than six lines or lines that do not pair with the text", () => {
    const few = ["Title", "a", "b", "c", "d"];
    expect(markHeadings(few.join("\n"), few.map((t, i) => ({ text: t, height: i ? 10 : 40 })))).toBe(few.join("\n"));
    const texts = ["Title", ...body(6)];
    const lines = texts.map((t, i) => ({ text: i === 3 ? "other" : t, height: i ? 10 : 40 }));
    expect(markHeadings(texts.join("\n"), lines)).toBe(texts.join("\n"));
    const flat = texts.map((t) => ({ text: t, height: 0 }));
    expect(markHeadings(texts.join("\n"), flat)).toBe(texts.join("\n"));
  });

  it("blank text lines pair with nothing and break a heading run", () => {
    const texts = ["Big", "", "Big too", ...body(5)];
    const lines = texts.filter((t) => t !== "").map((t, i) => ({ text: t, height: i < 2 ? 30 : 20 }));
    expect(markHeadings(texts.join("\n"), lines).split("\n").slice(0, 3)).toEqual(["# Big", "", "# Big too"]);
  });
});

describe("broken paragraphs", () => {
  it.each([
    [["the quick brown", "", "fox jumps"], ["the quick brown", "fox jumps"]],
    [["the quick brown", "", "", "(fox) jumps"], ["the quick brown", "(fox) jumps"]],
    [["End.", "", "next"], ["End.", "", "next"]],
    [["# Heading", "", "next"], ["# Heading", "", "next"]],
    [["open", "", "Capital"], ["open", "", "Capital"]],
    [["", "lead"], ["", "lead"]],
    [["trailing", ""], ["trailing", ""]],
  ])("%j", (input, output) => {
    expect(joinBrokenParagraphs(input.join("\n")).split("\n")).toEqual(output);
  });

  it("shaping marks headings and then joins", () => {
    const texts = ["Heading here", "", "first part of it", "", "and the rest", ...body(4)];
    const lines = texts.filter((t) => t).map((t, i) => ({ text: t, height: i === 0 ? 30 : 20 }));
    expect(shapeText({ text: texts.join("\n"), lines }).split("\n").slice(0, 4)).toEqual(["# Heading here", "", "first part of it", "and the rest"]);
  });
});
