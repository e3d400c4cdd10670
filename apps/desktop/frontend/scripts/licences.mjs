// Gathers the licence texts of what the program ships: the npm packages
// bundled into the front end and the Debian libraries the program links.
// A package whose licence text cannot be found stops the build.
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, readFileSync, realpathSync, statSync } from "node:fs";
import path from "node:path";

// Library packages of deps/apt that only the tests and benchmarks link.
export const TEST_ONLY_LIBRARIES = new Set([
  "googletest", "libgtest-dev", "libgmock-dev", "libbenchmark-dev", "libgcr-3-dev", "libx11-dev", "libxext-dev",
]);

// The npm package of a bundled module's file, or null when it is ours.
export function packageOfModule(id) {
  const clean = id.replace(/^\0/, "").split("?")[0];
  const at = clean.lastIndexOf("/node_modules/");
  if (at < 0) return null;
  const rest = clean.slice(at + "/node_modules/".length).split("/");
  return rest[0].startsWith("@") ? `${rest[0]}/${rest[1]}` : rest[0];
}

const LICENCE_FILE = /^(licen[cs]e|copying|notice)(\b|[-_.])/i;

// keptDir holds, as "<package>.txt", the text for a package that ships no
// licence file of its own, written from the licence its package.json names.
export function npmLicenceText(name, nodeModules, keptDir) {
  const dir = path.join(nodeModules, name);
  const files = existsSync(dir) ? readdirSync(dir).filter((f) => LICENCE_FILE.test(f) && statSync(path.join(dir, f)).isFile()).sort() : [];
  const kept = keptDir ? path.join(keptDir, `${name}.txt`) : null;
  if (files.length === 0 && kept && existsSync(kept)) return readFileSync(kept, "utf8").trim();
  if (files.length === 0) throw new Error(`no licence text found for the npm package ${name} (looked in ${dir})`);
  return files.map((f) => readFileSync(path.join(dir, f), "utf8").replace(/\r\n/g, "\n").trim()).join("\n\n");
}

// Library packages named by the build's package lists: development packages
// and shared-library packages (named "lib…" ending in their version).
export function debianLibraries(aptDir) {
  const out = new Set();
  for (const f of readdirSync(aptDir).filter((f) => f.endsWith(".txt")).sort()) {
    for (const raw of readFileSync(path.join(aptDir, f), "utf8").split("\n")) {
      const line = raw.replace(/#.*/, "").trim();
      if (!line) continue;
      const library = line.endsWith("-dev") || /^lib.*\d$/.test(line);
      if (library && !TEST_ONLY_LIBRARIES.has(line)) out.add(line);
    }
  }
  return [...out].sort();
}

// The files of an installed package, from dpkg's own list.
function packageFiles(pkg, infoDir = "/var/lib/dpkg/info") {
  for (const name of [`${pkg}.list`, `${pkg}:amd64.list`]) {
    const file = path.join(infoDir, name);
    if (existsSync(file)) return readFileSync(file, "utf8").split("\n").filter(Boolean);
  }
  throw new Error(`the Debian package ${pkg} of the build's package lists is not installed`);
}

// Owners of many paths in one query (dpkg reads its whole database for each).
function ownersOf(paths) {
  if (paths.length === 0) return new Map();
  let out = "";
  try {
    out = execFileSync("dpkg-query", ["-S", ...paths], { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch (e) {
    out = String(e.stdout || "");
  }
  const owners = new Map();
  for (const line of out.split("\n")) {
    const at = line.lastIndexOf(": ");
    if (at < 0) continue;
    owners.set(line.slice(at + 2), line.slice(0, at).split(",")[0].split(":")[0].trim());
  }
  return owners;
}

// For each development package, the packages whose shared libraries its
// links point to (what the program loads at run time); a header-only
// package, or a library package itself, stands for itself.
export function runtimePackages(devs, { files = packageFiles, owners = ownersOf } = {}) {
  const targets = new Map();
  for (const dev of devs) {
    const real = new Set();
    if (dev.endsWith("-dev")) {
      for (const file of files(dev)) {
        if (!/\.so$/.test(file)) continue;
        try {
          const r = realpathSync(file);
          // Merged /usr: dpkg may know the file under /lib.
          if (r !== file) real.add(r).add(r.replace(/^\/usr(?=\/lib)/, ""));
        } catch {}
      }
    }
    targets.set(dev, real);
  }
  const found = owners([...new Set([...targets.values()].flatMap((s) => [...s]))]);
  const out = new Map();
  for (const [dev, real] of targets) {
    const pkgs = new Set([...real].map((r) => found.get(r)).filter((p) => p && p !== dev));
    out.set(dev, pkgs.size ? [...pkgs].sort() : [dev]);
  }
  return out;
}

export function debianCopyright(pkg, docRoot = "/usr/share/doc") {
  const file = path.join(docRoot, pkg, "copyright");
  if (!existsSync(file)) throw new Error(`no licence text found for the Debian package ${pkg} (no ${file})`);
  return readFileSync(file, "utf8").replace(/\r\n/g, "\n").trim();
}

// [{ name, text }] -> one section per text, its packages sorted by name.
export function groupSections(entries) {
  const byText = new Map();
  for (const { name, text } of entries) {
    if (!byText.has(text)) byText.set(text, new Set());
    byText.get(text).add(name);
  }
  return [...byText.entries()]
    .map(([text, names]) => ({ names: [...names].sort(), text }))
    .sort((a, b) => a.names[0].localeCompare(b.names[0]));
}

export function gatherLicences({ npmPackages, nodeModules, keptDir, aptDir, docRoot = "/usr/share/doc", dpkg = {} }) {
  const entries = [];
  for (const name of [...new Set(npmPackages)].sort()) entries.push({ name, text: npmLicenceText(name, nodeModules, keptDir) });
  const debian = new Set();
  for (const pkgs of runtimePackages(debianLibraries(aptDir), dpkg).values()) for (const p of pkgs) debian.add(p);
  for (const name of [...debian].sort()) entries.push({ name, text: debianCopyright(name, docRoot) });
  return groupSections(entries);
}
