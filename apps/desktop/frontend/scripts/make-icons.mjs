// Draws the icons of the website from public/favicon.svg with Debian's
// Chromium, and joins the small ones into favicon.ico with ImageMagick:
//   node scripts/make-icons.mjs
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const pub = path.join(path.dirname(fileURLToPath(import.meta.url)), "../public");
const svg = readFileSync(path.join(pub, "favicon.svg"), "utf8");
const data = `data:image/svg+xml;base64,${Buffer.from(svg).toString("base64")}`;
const tmp = mkdtempSync(path.join(tmpdir(), "bv-icons-"));
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage();
  async function draw(size, file, { maskable = false } = {}) {
    await page.setViewportSize({ width: size, height: size });
    // A maskable icon keeps the logo inside the central safe circle on a full-bleed background.
    const inner = maskable ? Math.round(size * 0.7) : size;
    await page.setContent(`<body style="margin:0;display:grid;place-items:center;width:${size}px;height:${size}px;background:${maskable ? "#4f46e5" : "transparent"}"><img src="${data}" width="${inner}" height="${inner}"></body>`);
    await page.screenshot({ path: file, omitBackground: !maskable });
  }
  await draw(180, path.join(pub, "icons/apple-touch-icon.png"));
  await draw(192, path.join(pub, "icons/icon-192.png"));
  await draw(512, path.join(pub, "icons/icon-512.png"));
  await draw(512, path.join(pub, "icons/icon-512-maskable.png"), { maskable: true });
  const small = [16, 32, 48].map((s) => path.join(tmp, `${s}.png`));
  for (const [i, s] of [16, 32, 48].entries()) await draw(s, small[i]);
  execFileSync("convert", [...small, path.join(pub, "favicon.ico")]);
} finally {
  await browser.close();
  rmSync(tmp, { recursive: true, force: true });
}
