import { describe, expect, it } from "vitest";
import { dice, echoesAt, hasEcho, reduceText, similarLines } from "./echo.js";

const mic = (text, span) => ({ source: "mic", text, ...(span ? { startMs: span[0], endMs: span[1] } : {}) });
const other = (text, span) => ({ source: "loopback", text, ...(span ? { startMs: span[0], endMs: span[1] } : {}) });

describe("echo of the other side in the microphone", () => {
  it("a line that differs only in case and punctuation echoes", () => {
    const lines = [other("So, tell me: what's your biggest strength?"), mic("so tell me whats your biggest strength")];
    expect(echoesAt(lines, 1)).toBe(true);
    expect(echoesAt(lines, 0)).toBe(false);
  });

  it("four lines away echoes, five lines away does not", () => {
    const filler = (n) => Array.from({ length: n }, (_, i) => mic(`unrelated words number ${i} about lunch`));
    const q = other("Describe a time you handled conflict on a team.");
    const echo = mic("describe a time you handled conflict on a team");
    expect(hasEcho([q, ...filler(3), echo])).toBe(true);
    expect(hasEcho([q, ...filler(4), echo])).toBe(false);
    expect(hasEcho([echo, ...filler(3), q])).toBe(true);
  });

  it("the lower thresholds hold only for lines whose spans overlap", () => {
    // A partial echo: similar enough for the lower thresholds only.
    const a = "what databases have you used in production";
    const b = "databases used";
    const ra = reduceText(a);
    const rb = reduceText(b);
    expect(Math.min(ra.length, rb.length) / Math.max(ra.length, rb.length)).toBeLessThan(0.6);
    expect(Math.min(ra.length, rb.length) / Math.max(ra.length, rb.length)).toBeGreaterThanOrEqual(0.3);
    expect(dice(ra, rb)).toBeGreaterThanOrEqual(0.35);
    expect(similarLines(other(a, [0, 3000]), mic(b, [2000, 3500]))).toBe(true);
    expect(similarLines(other(a, [0, 3000]), mic(b, [4000, 5000]))).toBe(false);
    expect(similarLines(other(a), mic(b))).toBe(false);
  });

  it("different words, empty lines and lines of the same side are no echo", () => {
    expect(similarLines(other("Where did you study?"), mic("I worked at a bank for years"))).toBe(false);
    expect(similarLines(other("?!"), mic("..."))).toBe(false);
    expect(hasEcho([mic("hello there"), mic("hello there")])).toBe(false);
  });

  it("the Dice coefficient counts repeated pieces once each", () => {
    expect(dice("aaaa", "aa")).toBeCloseTo((2 * 1) / (3 + 1));
    expect(dice("night", "nacht")).toBeCloseTo(0.25);
  });
});
