// @vitest-environment node
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { debianLibraries, gatherLicences, packageOfModule, runtimePackages } from "../../scripts/licences.mjs";
import { RULE, formatLicenceFile, groupByLicence, licenceOf, parseLicenceFile } from "./licences.js";

const dirs = [];
function tree(files) {
  const root = mkdtempSync(path.join(tmpdir(), "bv-licences-"));
  dirs.push(root);
  for (const [file, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    writeFileSync(path.join(root, file), text);
  }
  return root;
}
afterEach(() => {
  while (dirs.length) rmSync(dirs.pop(), { recursive: true, force: true });
});

const MIT = "MIT License\n\nPermission is hereby granted, free of charge, to any person";
const noDebian = { files: () => [], owners: () => new Map() };

describe("the licence texts of what the build ships", () => {
  it("names the package of a bundled module, scoped or not, and nothing for our own files", () => {
    const cases = [
      ["/w/node_modules/react/index.js", "react"],
      ["/w/node_modules/@tesseract.js-data/eng/index.js", "@tesseract.js-data/eng"],
      ["/w/node_modules/node-fetch/node_modules/tr46/index.js?commonjs", "tr46"],
      ["\0/w/node_modules/scheduler/cjs/x.js", "scheduler"],
      ["/w/src/site/pages.js", null],
      ["\0vite/preload-helper.js", null],
    ];
    for (const [id, want] of cases) expect(packageOfModule(id), id).toBe(want);
  });

  it("stops the build for a package whose licence text is nowhere, and takes a kept text for one that ships none", () => {
    const root = tree({
      "node_modules/good/LICENSE": MIT,
      "node_modules/bare/package.json": "{}",
      "node_modules/@s/data/package.json": "{}",
      "kept/@s/data.txt": "Kept MIT text",
    });
    const base = { nodeModules: path.join(root, "node_modules"), keptDir: path.join(root, "kept"), aptDir: tree({ "x.txt": "" }), dpkg: noDebian };
    expect(() => gatherLicences({ ...base, npmPackages: ["good", "bare"] })).toThrow(/no licence text found for the npm package bare/);
    const sections = gatherLicences({ ...base, npmPackages: ["good", "@s/data"] });
    expect(sections).toEqual([
      { names: ["@s/data"], text: "Kept MIT text" },
      { names: ["good"], text: MIT },
    ]);
  });

  it("stops the build for a linked Debian package without a copyright file", () => {
    const apt = tree({ "a.txt": "libfoo-dev\n" });
    const docs = tree({ "other/copyright": "x" });
    const dpkg = { files: () => [], owners: () => new Map() };
    expect(() => gatherLicences({ npmPackages: [], nodeModules: apt, aptDir: apt, docRoot: docs, dpkg })).toThrow(/Debian package libfoo-dev/);
  });

  it("puts packages that share one text into one section, and reads its own layout back", () => {
    const root = tree({
      "node_modules/react/LICENSE": MIT,
      "node_modules/scheduler/LICENSE": MIT,
      "node_modules/qrcode/license": "ISC License\n\nPermission to use, copy, modify, and/or distribute this software",
    });
    const apt = tree({ "a.txt": "# comment\nlibz-dev # the zip\n" });
    const docs = tree({ "libz1/copyright": "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n\nFiles: *\nLicense: Zlib\n" });
    const so = tree({ "libz.so.1": "" });
    symlinkSync(path.join(so, "libz.so.1"), path.join(so, "libz.so"));
    const dpkg = { files: () => [path.join(so, "libz.so"), "/usr/include/z.h"], owners: (paths) => new Map(paths.map((p) => [p, "libz1"])) };
    const sections = gatherLicences({ npmPackages: ["scheduler", "qrcode", "react"], nodeModules: path.join(root, "node_modules"), aptDir: apt, docRoot: docs, dpkg });
    expect(sections.map((s) => s.names)).toEqual([["libz1"], ["qrcode"], ["react", "scheduler"]]);
    const text = formatLicenceFile(sections);
    const lines = text.split("\n");
    expect(lines[1]).toBe("=".repeat(72));
    expect(lines.slice(1, 5)).toEqual([RULE, "libz1", RULE, ""]);
    expect(text).toContain(`${RULE}\nreact, scheduler\n${RULE}\n\n${MIT}\n`);
    expect(parseLicenceFile(text)).toEqual(sections.map((s) => ({ names: s.names, text: s.text.trim() })));
    expect(groupByLicence(parseLicenceFile(text))).toEqual([
      { licence: "MIT", names: ["react", "scheduler"] },
      { licence: "ISC", names: ["qrcode"] },
      { licence: "Zlib", names: ["libz1"] },
    ]);
  });

  it("takes the linked libraries of the package lists, not their tools or test-only libraries", () => {
    const apt = tree({
      "a.txt": "libssl-dev\nlibayatana-appindicator3-1\n# tests\nlibgtest-dev\nlibsecret-tools\nlibreoffice-writer\nsqlite3\n",
      "b.txt": "libssl-dev\nnlohmann-json3-dev\n",
    });
    expect(debianLibraries(apt)).toEqual(["libayatana-appindicator3-1", "libssl-dev", "nlohmann-json3-dev"]);
  });

  it("finds the run-time package behind a development package's link, and keeps a header-only one", () => {
    const so = tree({ "libssl.so.3": "", "libcrypto.so.3": "" });
    symlinkSync(path.join(so, "libssl.so.3"), path.join(so, "libssl.so"));
    symlinkSync(path.join(so, "libcrypto.so.3"), path.join(so, "libcrypto.so"));
    const files = (pkg) => (pkg === "libssl-dev" ? [path.join(so, "libssl.so"), path.join(so, "libcrypto.so"), "/usr/include/ssl.h"] : ["/usr/include/json.hpp"]);
    const owners = (paths) => new Map(paths.filter((p) => p.startsWith(so)).map((p) => [p, "libssl3"]));
    const got = runtimePackages(["libssl-dev", "nlohmann-json3-dev", "libayatana-appindicator3-1"], { files, owners });
    expect(Object.fromEntries(got)).toEqual({
      "libssl-dev": ["libssl3"],
      "nlohmann-json3-dev": ["nlohmann-json3-dev"],
      "libayatana-appindicator3-1": ["libayatana-appindicator3-1"],
    });
  });

  it("groups the packages by licence family: versions, spellings and the misspelt LPGL under one heading", () => {
    const dep5 = (licence) => `Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\nFiles: *\nLicense: ${licence}\n`;
    const sections = [
      { names: ["liba"], text: dep5("LPGL-2.1+") },
      { names: ["libb"], text: dep5("LGPL-2.1") },
      { names: ["libc"], text: dep5("GPL-2+ or LGPL-3") },
      { names: ["libd"], text: dep5("Expat") },
      { names: ["react"], text: MIT },
      { names: ["libe"], text: dep5("BSD-3-clause") },
      { names: ["libf"], text: dep5("public-domain") },
    ];
    expect(groupByLicence(sections)).toEqual([
      { licence: "LGPL", names: ["liba", "libb"] },
      { licence: "MIT", names: ["libd", "react"] },
      { licence: "BSD-3-Clause", names: ["libe"] },
      { licence: "GPL", names: ["libc"] },
      { licence: "public-domain", names: ["libf"] },
    ]);
  });

  it("names the licence of a text for the page's groups", () => {
    const cases = [
      ["Apache License\n Version 2.0, January 2004", "Apache-2.0"],
      [MIT, "MIT"],
      ["Redistribution ... Neither the name of the copyright holder", "BSD-3-Clause"],
      ["Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\nFiles: *\nLicense: LGPL-2.1+\n\nFiles: x\nLicense: GPL-2\n", "LGPL-2.1+"],
      ["Some words of our own", "Other"],
    ];
    for (const [text, want] of cases) expect(licenceOf(text), text).toBe(want);
  });
});
