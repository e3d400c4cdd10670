import { describe, expect, it } from "vitest";
import { readPages, readScan } from "./readPages.js";

// A scripted page: reads keyed by picture name and layout, prepared variants
// named "<page>/s<strip>t<turns>" when the script lists them.
function scripted({ reads = {}, table = false, variants = [] } = {}) {
  const calls = [];
  const pic = (name) => ({ name, released: 0, release() { this.released += 1; } });
  const tools = {
    async recognize(p, layout) {
      calls.push(`read ${p.name} ${layout}`);
      const r = reads[`${p.name} ${layout}`] ?? reads[p.name];
      return r === undefined ? { text: "", confidence: 0, lines: [] } : r;
    },
    async hasRuledTable(p) {
      calls.push(`layout ${p.name}`);
      return table;
    },
    async preparedPage(p, { stripLines, quarterTurns }) {
      const name = `${p.name}/s${stripLines ? 1 : 0}t${quarterTurns}`;
      calls.push(`prepare ${name}`);
      return variants.includes(name) ? pic(name) : null;
    },
  };
  return { tools, calls, pic };
}

const read = (text, confidence) => ({ text, confidence, lines: [] });
const turns = ["p/s0t1", "p/s0t2", "p/s0t3"];

describe("one scanned page", () => {
  it("a page read at 61 upright is accepted with no turn tried", async () => {
    const { tools, calls, pic } = scripted({ reads: { p: read("Clear text", 61) } });
    expect(await readScan(pic("p"), tools)).toEqual({ text: "Clear text", confidence: 61, reason: null, quarterTurns: 0 });
    expect(calls).toEqual(["read p auto", "layout p"]);
  });

  it("an upright read at 59 whose turns reach 65 at most is unclear, shaped, low confidence", async () => {
    const reads = { p: read("the quick brown\n\nfox jumps", 59), "p/s0t1": read("x", 40), "p/s0t2": read("y", 65), "p/s0t3": read("z", 10) };
    const { tools, calls, pic } = scripted({ reads, variants: turns });
    const items = [{ kind: "image", page: 1, picture: pic("p") }];
    const summary = await readPages(items, tools);
    expect(summary).toEqual({ texts: ["the quick brown\nfox jumps\n"], hardPages: [{ page: 1, reason: "unclear" }], lowConfidencePages: 1, skippedPages: 0 });
    expect(calls.filter((c) => c.startsWith("read"))).toEqual(["read p auto", "read p/s0t1 auto", "read p/s0t2 auto", "read p/s0t3 auto"]);
    expect(items[0].picture.released).toBe(1);
  });

  it("an empty upright read accepted at the second turn with 72", async () => {
    const reads = { "p/s0t1": read("meh", 50), "p/s0t2": read("Turned page text", 72) };
    const { tools, pic } = scripted({ reads, variants: ["p/s0t1", "p/s0t2"] });
    expect(await readScan(pic("p"), tools)).toEqual({ text: "Turned page text", confidence: 72, reason: null, quarterTurns: 2 });
    const summary = await readPages([{ kind: "image", page: 1, picture: pic("p") }], tools);
    expect([summary.hardPages, summary.lowConfidencePages]).toEqual([[], 0]);
  });

  it("nothing read upright or turned is no_text; a turn that reads no higher than upright is not taken", async () => {
    const { tools, pic } = scripted({ variants: turns });
    expect(await readScan(pic("p"), tools)).toMatchObject({ text: "", reason: "no_text" });
    const same = scripted({ reads: { p: read("a", 50), "p/s0t1": read("b", 50) }, variants: turns });
    expect(await readScan(same.pic("p"), same.tools)).toMatchObject({ text: "a", reason: "unclear" });
  });

  it.each([
    ["the stripped sparse read when it has text", { p: read("upright  table", 40), "p/s1t0 sparse": read("col a  col b", 30) }, ["p/s1t0"], "col a  col b", 30],
    ["the upright text when the sparse read is empty", { p: read("upright\n\ntable", 80) }, ["p/s1t0"], "upright\n\ntable", 80],
    ["the upright text when no stripped page comes back", { p: read("upright\n\ntable", 80) }, [], "upright\n\ntable", 80],
  ])("a ruled page: %s, unshaped, hard page table", async (_, reads, variants, text, confidence) => {
    const { tools, pic } = scripted({ reads, variants, table: true });
    expect(await readScan(pic("p"), tools)).toEqual({ text, confidence, reason: "table", quarterTurns: 0 });
  });

  it("an unreadable upright picture is nothing, counted as skipped", async () => {
    const { tools, pic } = scripted();
    tools.recognize = async () => null;
    expect(await readPages([{ kind: "image", page: 1, picture: pic("p") }], tools)).toEqual({ texts: [""], hardPages: [], lowConfidencePages: 0, skippedPages: 1 });
  });
});

describe("a file's pages", () => {
  it("a file without items finishes empty", async () => {
    expect(await readPages([], scripted().tools)).toEqual({ texts: [], hardPages: [], lowConfidencePages: 0, skippedPages: 0 });
  });

  it("text layers without figures are kept exactly and nothing is recognised", async () => {
    const { tools, calls } = scripted();
    const items = [{ kind: "text", page: 1, text: "  One\n", figures: [] }, { kind: "text", page: 2, text: "Two", figures: [] }];
    expect(await readPages(items, tools)).toEqual({ texts: ["  One\n", "Two"], hardPages: [], lowConfidencePages: 0, skippedPages: 0 });
    expect(calls).toEqual([]);
  });

  it("figure lines: labels joined, empty lines dropped; unread figures still make a hard page", async () => {
    const { tools, pic } = scripted({ reads: { "f/s1t0": read("A  B\n\nC", 90) }, variants: ["f/s1t0"] });
    const f = pic("f");
    const summary = await readPages([{ kind: "text", page: 3, text: "Caption", figures: [f, null] }], tools, {});
    expect(summary.texts[2]).toBe("Caption\nFigure on page 3 (labels only): A B; C.\n");
    expect(summary.hardPages).toEqual([{ page: 3, reason: "figure" }]);
    expect(f.released).toBe(1);
    const none = scripted();
    const s2 = await readPages([{ kind: "text", page: 1, text: "Words", figures: [none.pic("g")] }], none.tools);
    expect(s2).toEqual({ texts: ["Words\n"], hardPages: [{ page: 1, reason: "figure" }], lowConfidencePages: 0, skippedPages: 0 });
  });

  it("a figure without a stripped variant is read from its own picture", async () => {
    const { tools, pic, calls } = scripted({ reads: { g: read("Label", 90) } });
    const s = await readPages([{ kind: "text", page: 1, text: "", figures: [pic("g")] }], tools);
    expect(s.texts).toEqual(["Figure on page 1 (labels only): Label.\n"]);
    expect(calls).toEqual(["prepare g/s1t0", "read g auto"]);
  });

  it.each([
    [19, [{ page: 1, reason: "figure" }]],
    [20, []],
  ])("a lone picture read clearly with %s words", async (n, hard) => {
    const words = Array.from({ length: n }, (_, i) => `w${i}`).join(" ") + " — ";
    const { tools, pic } = scripted({ reads: { p: read(words, 90) } });
    const s = await readPages([{ kind: "image", page: 1, picture: pic("p") }], tools, { imageFile: true });
    expect(s.hardPages).toEqual(hard);
  });

  it("pages 1, 2 skipped and 3 give three texts, the second empty; gaps and the highest page are padded", async () => {
    const { tools } = scripted();
    const items = [{ kind: "text", page: 1, text: "a", figures: [] }, { kind: "skipped", page: 2 }, { kind: "text", page: 3, text: "c", figures: [] }];
    expect(await readPages(items, tools)).toMatchObject({ texts: ["a", "", "c"], skippedPages: 1 });
    const gap = await readPages([{ kind: "text", page: 2, text: "b", figures: [] }, { kind: "skipped", page: 4 }], tools);
    expect(gap.texts).toEqual(["", "b", "", ""]);
  });
});
