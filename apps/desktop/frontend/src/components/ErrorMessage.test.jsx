// Every page's failure is the one error message, so each looks the same.
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

const ROOT = join(process.cwd(), "src") + "/";

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.jsx$/.test(name) && !/\.test\.jsx$/.test(name) ? [path] : [];
  });
}

describe("error messages", () => {
  it("no page writes an alert of its own: each goes through ErrorMessage", () => {
    const own = sources(ROOT)
      .filter((f) => !f.endsWith("ErrorMessage.jsx"))
      .flatMap((f) => (readFileSync(f, "utf8").match(/<p role="alert"[^>]*>/g) || []).map((tag) => `${f.slice(ROOT.length)}: ${tag}`));
    // The sound notice of a clipping microphone is a warning, not a failure.
    expect(own).toEqual(['components/soundCheck/SourceStatusPanel.jsx: <p role="alert">']);
  });
});
