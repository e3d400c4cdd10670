import { describe, expect, it } from "vitest";
import { inactivityWarningText } from "./texts.js";
import { clockText } from "../time.js";

describe("the inactivity warning", () => {
  const at = Date.UTC(2026, 0, 1, 12, 0, 0);
  const end = `The session ends at ${clockText(at)}.`;
  it.each([
    [null, `No one has spoken for a while. ${end}`],
    [-1, `No one has spoken for a while. ${end}`],
    [1, `No one has spoken for 1 second. ${end}`],
    [45, `No one has spoken for 45 seconds. ${end}`],
    [60, `No one has spoken for 1 minute. ${end}`],
    [600, `No one has spoken for 10 minutes. ${end}`],
    [659, `No one has spoken for 10 minutes. ${end}`],
  ])("quiet for %s seconds", (seconds, text) => {
    expect(inactivityWarningText(seconds, at)).toBe(text);
  });
});
