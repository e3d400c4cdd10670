import { describe, expect, it, vi } from "vitest";
import { forgetUnkept, practiceFileItems } from "./sessionFiles.js";

const store = (value) => ({ texts: vi.fn(async () => ({ ok: true, value })), remove: vi.fn(async () => ({ ok: true })) });

describe("the files practice sends", () => {
  it("labels each slot for the purpose and marks the one about the user", async () => {
    const s = store([{ id: "a", slot: 1, text: "CV text" }, { id: "b", slot: 2, text: "JD text" }]);
    expect(await practiceFileItems(s, { purpose: "job_interview", files: [{ id: "a" }, { id: "b" }] })).toEqual([
      { slot: 1, label: "Your CV or resume", aboutYou: true, text: "CV text" },
      { slot: 2, label: "Job description", aboutYou: false, text: "JD text" },
    ]);
  });

  it("leaves out a slot that is never kept, blank texts, and everything when the texts can't be read", async () => {
    const s = store([{ id: "a", slot: 1, text: "Their CV" }, { id: "b", slot: 2, text: "  " }]);
    expect(await practiceFileItems(s, { purpose: "interviewing", files: [{ id: "a" }, { id: "b" }] })).toEqual([]);
    expect(await practiceFileItems({ texts: async () => ({ ok: false }) }, { purpose: "other", files: [{ id: "a" }] })).toEqual([]);
    expect(await practiceFileItems(s, null)).toEqual([]);
  });

  it("forgets only the files not kept", async () => {
    const s = store([]);
    await forgetUnkept(s, { files: [{ id: "a", keep: true }, { id: "b", keep: false }] });
    expect(s.remove.mock.calls).toEqual([["b"]]);
  });
});
