import { afterEach, describe, expect, it } from "vitest";
import { mount, unmountAll } from "../../testing/render.jsx";
import { ReferenceList, whereText } from "./ReferenceList.jsx";

afterEach(() => unmountAll());

describe("where a passage comes from", () => {
  it.each([
    [{ relative_path: "guide.pdf", page: 3 }, "page 3"],
    [{ relative_path: "notes/deploys.md", page: 1 }, null],
    [{ relative_path: "README.TXT", page: 1 }, null],
    [{ relative_path: "finance/revenue.xlsx", page: 1 }, null],
    [{ relative_path: "Budget.ODS", page: 2 }, null],
    [{ relative_path: "src/a.rs", code: { lineStart: 4, lineEnd: 9 } }, "lines 4-9"],
  ])("%o reads %s", (p, want) => {
    expect(whereText(p)).toBe(want);
  });

  it("keeps a note's heading on a line of its own, without its marks", async () => {
    const { el } = await mount(<ReferenceList passages={[{ chunk_id: "c1", relative_path: "api.md", page: 1, text: "# Project Falcon API\nOur API rate limit is 100 a minute." }]} />);
    expect(el.querySelector("blockquote").textContent).toBe("Project Falcon API\nOur API rate limit is 100 a minute.");
    expect(el.querySelector(".reference-source").textContent).toBe("api.md");
  });
});
