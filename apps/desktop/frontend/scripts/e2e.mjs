// Runs the browser tests (e2e/*.test.mjs, or the files named) with Node's
// test runner. They spend most of their time waiting on the browser, so a
// small machine still runs three files at once; the runner's default (one
// fewer than the cores) ran them one by one on two cores.
import { spawn } from "node:child_process";
import { readdirSync } from "node:fs";
import { availableParallelism } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const named = process.argv.slice(2);
const files = named.length
  ? named
  : readdirSync(path.join(root, "e2e"))
      .filter((f) => f.endsWith(".test.mjs"))
      .sort()
      .map((f) => path.join("e2e", f));
const concurrency = Math.max(3, availableParallelism() - 1);
const child = spawn(process.execPath, ["--test", `--test-concurrency=${concurrency}`, ...files], {
  cwd: root,
  stdio: "inherit",
});
// The runner ends with this script: a signal to it (a test timeout) goes on.
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(signal, () => child.kill(signal));
child.on("exit", (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
