import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { invoke } from "../bridge.js";
import { ApiError } from "../apiClient.js";
import { cloudReadFile, readsWhole, wantedPages, WHOLE_PDF_BYTES } from "./cloudReading.js";

afterEach(() => removeFakeBridge());

const PNG = [137, 80, 78, 71, 13, 10, 26, 10, 0];
const session = () => ({ workspaceId: "w1", accessToken: "t" });
const plan = (pages, extra = {}) => ({
  plan: { source_id: "s1", relative_path: "a.pdf", content_hash: "h", has_text: [false], pages },
  page_texts: [],
  hard_pages: [],
  pdf: true,
  bytes: 1000,
  ...extra,
});
const images = (n) => Array.from({ length: n }, (_, i) => ({ page: i + 1, kind: "image", image: { figure: false, index: i } }));
const FILE = { sourceId: "s1", relativePath: "a.pdf", contentHash: "h" };

describe("which pages are read", () => {
  it("a file with text on any page reads only its hard pages; one without reads every page, at most 50", () => {
    const withText = { plan: { pages: images(3) }, pageTexts: ["", "words", ""], hardPages: [3, 1, 3] };
    expect(wantedPages(withText).wanted).toEqual([1, 3]);
    const none = { plan: { pages: images(60) }, pageTexts: ["  ", "\n"], hardPages: [] };
    const w = wantedPages(none);
    expect([w.wanted.length, w.wanted[0], w.wanted[49], w.pageCount]).toEqual([50, 1, 50, 60]);
  });

  it.each([
    ["20 of 30 wanted, at the size limit", WHOLE_PDF_BYTES, 20, true],
    ["21 of 30 wanted", WHOLE_PDF_BYTES, 21, false],
    ["one byte over", WHOLE_PDF_BYTES + 1, 20, false],
  ])("a PDF with text on some pages, %s", (_, bytes, n, whole) => {
    const p = { plan: { pages: images(30) }, pageTexts: Array.from({ length: 30 }, (_, i) => (i === 29 ? "text" : "")), hardPages: Array.from({ length: n }, (_, i) => i + 1) };
    expect(readsWhole({ pdf: true, bytes }, wantedPages(p))).toBe(whole);
  });

  it("few hard pages of a long PDF with text are read page by page", () => {
    const p = { plan: { pages: images(30) }, pageTexts: ["t"], hardPages: [2, 5] };
    expect(readsWhole({ pdf: true, bytes: 10 }, wantedPages(p))).toBe(false);
  });
});

describe("reading one file", () => {
  it("reads a whole PDF in one request with the wanted pages and finishes", async () => {
    const bridge = installFakeBridge({ kept_cloud_plan: plan(images(2)), kept_cloud_file: [37, 80, 68, 70], kept_cloud_finish: "stored" });
    const request = vi.fn(async () => ({ modelId: "m1", pages: [{ page: 1, text: "One" }, { page: 2, text: " " }] }));
    expect(await cloudReadFile({ sourceId: "s1", relativePath: "a.pdf" }, { call: invoke, request, session, grantId: "g1" })).toEqual({ outcome: "read", pages: 1 });
    const [path, opts] = request.mock.calls[0];
    expect(path).toBe("/knowledge/cloud-read");
    expect(opts.body).toEqual({ workspaceId: "w1", sourceId: "s1", cloudReadGrant: "g1", pdf: btoa("%PDF"), pages: [1, 2] });
    expect(bridge.called("kept_cloud_finish")).toEqual([{ result: { file: FILE, modelId: "m1", pages: [{ page: 1, text: "One\n" }] } }]);
  });

  it("page by page: skipped pages passed over, figures read in turn, plan text kept, unknown picture bytes never sent", async () => {
    const pages = [
      { page: 1, kind: "image", image: { figure: false, index: 0 } },
      { page: 2, kind: "skipped", reason: "too_large" },
      { page: 3, text: "Chart below", figures: [{ image: { figure: true, index: 1 } }, { image: { figure: true, index: 2 } }] },
      { page: 4, kind: "image", image: { figure: false, index: 3 } },
      { page: 5, text: "", figures: [{ image: { figure: true, index: 4 } }] },
    ];
    const answers = { 0: PNG, 1: PNG, 2: [255, 216, 255, 1], 3: [1, 2, 3], 4: () => { throw "skipped: too small"; } };
    const bridge = installFakeBridge({
      kept_cloud_plan: plan(pages, { pdf: false, page_texts: ["", "", "Chart below", "", ""], hard_pages: [{ page: 1 }, { page: 2 }, { page: 3 }, { page: 4 }, { page: 5 }] }),
      kept_cloud_image: ({ image }) => (typeof answers[image.index] === "function" ? answers[image.index]() : answers[image.index]),
      kept_cloud_finish: "stored",
    });
    let n = 0;
    const request = vi.fn(async () => ({ modelId: "m2", text: `read ${++n}` }));
    expect(await cloudReadFile({ sourceId: "s1", relativePath: "a.pdf" }, { call: invoke, request, session })).toEqual({ outcome: "read", pages: 2 });
    expect(request.mock.calls.map((c) => [c[1].body.contentType, c[1].body.page])).toEqual([["image/png", 1], ["image/png", 3], ["image/jpeg", 3]]);
    expect(bridge.called("kept_cloud_image")[0]).toEqual({ file: FILE, hasText: [false], image: { figure: false, index: 0 } });
    expect(bridge.called("kept_cloud_finish")[0].result.pages).toEqual([
      { page: 1, text: "read 1\n" },
      { page: 3, text: "Chart below\nFigure on page 3: read 2\nFigure on page 3: read 3\n" },
    ]);
  });

  it.each([
    ["a held plan", { kept_cloud_plan: () => { throw "held: a live session runs"; } }, "held"],
    ["a failed plan", { kept_cloud_plan: () => { throw "no such file"; } }, "failed"],
    ["no plan", { kept_cloud_plan: null }, "nothing"],
    ["a plan of the wrong shape", { kept_cloud_plan: { plan: { pages: "x" } } }, "failed"],
    ["a change while reading", { kept_cloud_file: () => { throw "changed"; } }, "stale"],
    ["a hold while reading", { kept_cloud_file: () => { throw "held: capture"; } }, "held"],
    ["finish answering stale", { kept_cloud_finish: "stale" }, "stale"],
    ["nothing came back", { request: async () => ({ modelId: "m", pages: [] }) }, "nothing"],
    ["the service failing otherwise", { request: async () => { throw new ApiError("timeout", "slow"); } }, "failed"],
  ])("%s", async (_, over, outcome) => {
    const { request = async () => ({ modelId: "m", pages: [{ page: 1, text: "x" }] }), ...script } = over;
    installFakeBridge({ kept_cloud_plan: plan(images(1)), kept_cloud_file: [37], kept_cloud_finish: "stored", ...script });
    expect((await cloudReadFile({ sourceId: "s1", relativePath: "a.pdf" }, { call: invoke, request, session })).outcome).toBe(outcome);
  });

  it("a refusal by the service stops with what was read so far", async () => {
    const bridge = installFakeBridge({ kept_cloud_plan: plan(images(3), { pdf: false }), kept_cloud_image: PNG, kept_cloud_finish: "stored" });
    const request = vi.fn().mockResolvedValueOnce({ modelId: "m", text: "first" }).mockRejectedValue(new ApiError("consent_required", "No consent.", 403));
    expect(await cloudReadFile({ sourceId: "s1", relativePath: "a.pdf" }, { call: invoke, request, session })).toEqual({ outcome: "read", pages: 1 });
    expect(request).toHaveBeenCalledTimes(2);
    expect(bridge.called("kept_cloud_finish")[0].result.pages).toEqual([{ page: 1, text: "first\n" }]);
  });
});
