import { describe, expect, it } from "vitest";
import { normaliseQuestion } from "./queue.js";
import { isolated as n } from "../names.js";
import { failureReason, feedbackView, normaliseFeedback, originLine, percent, weakSpotBadge } from "./texts.js";

const q = (extra) => normaliseQuestion({ id: "x", text: "What is it?", origin: "heading", sourceId: "f1", relativePath: "notes/a.md", ...extra });

describe("the question card's lines", () => {
  it.each([
    [{ origin: "asked", sourceId: null, relativePath: null }, "Asked before in a Private session"],
    [{ origin: "cv_section", sourceId: "session-file:1", relativePath: "cv.pdf" }, `From ${n("cv.pdf")}`],
    [{ origin: "cv_section", sourceId: "session-file:1", relativePath: null }, "From your session files"],
    [{ origin: "symbol", relativePath: "src/x.rs" }, `From your code: ${n("src/x.rs")}`],
    [{ origin: "definition" }, `From your notes: ${n("notes/a.md")}`],
    [{ origin: "heading", relativePath: null }, "From your notes: your notes"],
  ])("%o reads %s", (extra, line) => expect(originLine(q(extra))).toBe(line));

  it("shows the weak-spot badge only with a known coverage, rounded and held to 0..100", () => {
    expect(weakSpotBadge(q({}))).toBeNull();
    expect(weakSpotBadge(q({ attempts: 1, lastCoverage: 0.426 }))).toBe("Weak spot: 43% last time");
    expect(percent(1.7)).toBe(100);
    expect(percent(-0.2)).toBe(0);
  });
});

describe("the feedback view", () => {
  const fb = (extra) => normaliseFeedback({ noAnswer: false, coverage: 0.5, covered: [], notMentioned: [], notInNotes: [], source: null, ...extra });

  it("says when the material has no answer", () => {
    expect(feedbackView(q({}), fb({ noAnswer: true })).summary).toBe("Your notes have no answer to this question, so it won't be asked again.");
    expect(feedbackView(q({ sourceId: "session-file:1" }), fb({ noAnswer: true })).summary).toBe("Your file has no answer to this question.");
  });

  it("gives coverage, the lists that are not empty and the source line", () => {
    const v = feedbackView(
      q({}),
      fb({ coverage: 0.666, covered: ["A."], notInNotes: ["B."], source: { relativePath: "notes/a.pdf", contextHeader: "Intro", page: 3 } }),
    );
    expect(v.summary).toBe("You covered 67% of your notes' answer.");
    expect(v.lists).toEqual([
      { title: "Covered", items: ["A."] },
      { title: "Not found in your notes", items: ["B."] },
    ]);
    expect(v.source).toBe(`From ${n("notes/a.pdf")}: ${n("Intro")}, page 3`);
    expect(feedbackView(q({}), fb({ source: { relativePath: "b.md" } })).source).toBe(`From ${n("b.md")}`);
    // A text file's one page is not named.
    expect(feedbackView(q({}), fb({ source: { relativePath: "b.md", contextHeader: null, page: 1 } })).source).toBe(`From ${n("b.md")}`);
  });

  it("names the file for a session-file question", () => {
    const file = q({ sourceId: "session-file:2", relativePath: "job.txt" });
    const v = feedbackView(file, fb({ coverage: 0.25, notMentioned: ["C."], notInNotes: ["D."] }));
    expect(v.summary).toBe(`You covered 25% of what ${n("job.txt")} says.`);
    expect(v.lists.map((l) => l.title)).toEqual(["Not mentioned", `Not found in ${n("job.txt")}`]);
    expect(feedbackView(q({ sourceId: "session-file:2", relativePath: null }), fb({})).summary).toBe("You covered 50% of what your file says.");
  });

  it("refuses records with missing or mistyped keys", () => {
    for (const bad of [null, {}, { noAnswer: "no" }, { noAnswer: false, coverage: "1" }, { noAnswer: false, coverage: 1, covered: "x" }]) {
      expect(normaliseFeedback(bad)).toBeNull();
    }
  });
});

describe("failure reasons", () => {
  it.each([
    ["could not load local embedding model: bad file", "the model on this computer could not be loaded. Try again, or restart Brisvander."],
    ["cannot open /home/ann/notes/a.md: denied", "cannot open a file on this computer: denied"],
    ["read C:\\Users\\ann\\cv.pdf failed", "read a file on this computer failed"],
    ["bad '/Volumes/Disk/x.txt'", "bad 'a file on this computer'"],
    ["private sessions lock poisoned", "private sessions lock poisoned"],
    ["see docs/home/x", "see docs/home/x"],
  ])("%s", (input, out) => expect(failureReason(input)).toBe(out));
});
