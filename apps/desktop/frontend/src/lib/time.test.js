import { afterEach, describe, expect, it } from "vitest";
import { clockText, dateTimeText, durationText, timeMs, whenText } from "./time.js";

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

  it.each([
    ["unknown", undefined, "-"],
    ["a few seconds", 12, "Under 1 min"],
    ["a minute and a half", 90, "2 min"],
    ["most of an hour", 59 * 60, "59 min"],
    ["over an hour", 75 * 60, "1 h 15 min"],
  ])("says a session's length in words, %s", (_, seconds, text) => {
    expect(durationText(seconds)).toBe(text);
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

describe("yesterday across a daylight-saving change", () => {
  const zone = process.env.TZ;
  afterEach(() => {
    if (zone === undefined) delete process.env.TZ;
    else process.env.TZ = zone;
  });

  // The zone, now and the time asked about (local [year, month from 0, day,
  // hour, minute]), and whether that time was yesterday.
  it.each([
    ["Europe/Berlin, the day after a 23-hour day: two days back", [2026, 2, 30, 0, 30], [2026, 2, 28, 23, 30], false],
    ["Europe/Berlin, the day after a 23-hour day: its first minutes", [2026, 2, 30, 0, 30], [2026, 2, 29, 0, 10], true],
    ["Europe/Berlin, the day after a 25-hour day: its first hour", [2026, 9, 26, 10, 0], [2026, 9, 25, 0, 30], true],
    ["Europe/Berlin, the day after a 25-hour day: two days back", [2026, 9, 26, 10, 0], [2026, 9, 24, 23, 50], false],
    ["America/New_York, the day after a 23-hour day: two days back", [2026, 2, 9, 0, 20], [2026, 2, 7, 23, 40], false],
    ["America/New_York, the day after a 25-hour day: its first hour", [2026, 10, 2, 8, 0], [2026, 10, 1, 0, 15], true],
    ["Australia/Lord_Howe, the day after a 23.5-hour day: two days back", [2026, 9, 5, 0, 10], [2026, 9, 3, 23, 45], false],
    ["Australia/Lord_Howe, the day after a 24.5-hour day: its first half hour", [2026, 3, 6, 9, 0], [2026, 3, 5, 0, 10], true],
  ])("%s", (name, at, asked, yesterday) => {
    process.env.TZ = name.split(",")[0];
    const now = new Date(...at).getTime();
    const value = new Date(...asked).getTime();
    // The zone is in force: a change of its offset lies between the two.
    expect(new Date(value).getTimezoneOffset()).not.toBe(new Date(now).getTimezoneOffset());
    expect(whenText(value, { now, locale })).toBe(yesterday ? `yesterday, ${clockText(value, { locale })}` : dateTimeText(value, { locale }));
  });
});
