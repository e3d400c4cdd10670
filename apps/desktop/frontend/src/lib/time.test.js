import { describe, expect, it } from "vitest";
import { clockText, dateTimeText, timeMs, whenText } from "./time.js";

const locale = "en-US";
// 2026-12-17 16:58:31 local time.
const now = new Date(2026, 11, 17, 16, 58, 31).getTime();

describe("times", () => {
  it.each([
    ["an ISO time with its zone", "2026-12-17T16:56:39Z", Date.UTC(2026, 11, 17, 16, 56, 39)],
    ["the ledger's UTC without a zone", "2026-12-17 16:56:39", Date.UTC(2026, 11, 17, 16, 56, 39)],
    ["milliseconds", 1_700_000_000_000, 1_700_000_000_000],
    ["a Date", new Date(5000), 5000],
    ["nothing", "", NaN],
    ["a word", "soon", NaN],
    ["null", null, NaN],
  ])("reads %s", (_, value, ms) => {
    expect(timeMs(value)).toEqual(ms);
  });

  it("shows one clock and one date format, and nothing for no time", () => {
    const at = new Date(2026, 11, 17, 16, 58, 31);
    expect(clockText(at, { locale })).toBe("4:58 PM");
    expect(dateTimeText(at, { locale })).toBe("Dec 17, 2026, 4:58 PM");
    expect(clockText(undefined, { locale })).toBe("");
    expect(dateTimeText("not a time", { locale })).toBe("");
  });

  it.each([
    ["a few seconds ago", now - 20_000, "just now"],
    ["minutes ago", now - 5 * 60_000, "5 minutes ago"],
    ["hours ago today", now - 3 * 3_600_000, "3 hours ago"],
    ["yesterday", new Date(2026, 11, 16, 9, 5).getTime(), "yesterday, 9:05 AM"],
    ["days ago", new Date(2026, 11, 10, 9, 5).getTime(), "Dec 10, 2026, 9:05 AM"],
    ["ahead of now", now + 3_600_000, "Dec 17, 2026, 5:58 PM"],
  ])("says when %s", (_, value, text) => {
    expect(whenText(value, { now, locale })).toBe(text);
  });
});
