// What the program keeps and owes lives below the pages: no module of lib/
// reads a page or a component, so nothing a session owes waits on a page's
// module (or on a circle of imports back through one).
import { describe, expect, it } from "vitest";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";

const LIB = join(process.cwd(), "src", "lib") + "/";

function sources(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.jsx?$/.test(name) && !/\.test\.jsx?$/.test(name) ? [path] : [];
  });
}

describe("the library's layer", () => {
  it("no module of lib/ imports from components/ or pages/", () => {
    const upward = sources(LIB).flatMap((f) =>
      [...readFileSync(f, "utf8").matchAll(/from\s+"([^"]+)"/g)]
        .map((m) => m[1])
        .filter((from) => /(^|\/)(components|pages)\//.test(from))
        .map((from) => `${f.slice(LIB.length)}: ${from}`),
    );
    expect(upward).toEqual([]);
  });
});
