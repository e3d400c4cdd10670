// The public website's part of the front-end build: every public page
// prerendered into its own HTML file, the site map, /llms.txt, the static
// host's /_headers and the licence texts of what the build ships.
import { createHash } from "node:crypto";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { build as viteBuild } from "vite";
import react from "@vitejs/plugin-react";
import { formatLicenceFile } from "../src/site/licences.js";
import { gatherLicences, packageOfModule } from "./licences.mjs";

const API_ORIGIN = "https://api.brisvander.app";
const DOWNLOADS_ORIGIN = "https://brisvander-downloads.s3.eu-central-1.amazonaws.com";

// Records the npm packages whose modules end up in a bundle.
export function bundledPackages(into) {
  return {
    name: "bv-bundled-packages",
    generateBundle(_, bundle) {
      for (const out of Object.values(bundle)) {
        if (out.type !== "chunk") continue;
        for (const id of Object.keys(out.modules)) {
          const pkg = packageOfModule(id);
          if (pkg) into.add(pkg);
        }
      }
    },
  };
}

export const escapeHtml = (s) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

const sha256 = (text) => `'sha256-${createHash("sha256").update(text, "utf8").digest("base64")}'`;

function inlineBlocks(html, tag) {
  const out = [];
  const re = new RegExp(`<${tag}(\\s[^>]*)?>([\\s\\S]*?)</${tag}>`, "gi");
  let m;
  while ((m = re.exec(html))) if (!/\ssrc=/i.test(m[1] || "") && m[2].length) out.push(m[2]);
  return out;
}

// A page of the table from the built start page: its title, description,
// canonical address, and (when prerendered) its content and path marker.
export function pageHtml(template, { title, description, canonical, prerenderedPath, body }) {
  let head = `<title>${escapeHtml(title)}</title>`;
  if (description) head += `\n    <meta name="description" content="${escapeHtml(description)}" />`;
  if (canonical) head += `\n    <link rel="canonical" href="${escapeHtml(canonical)}" />`;
  if (prerenderedPath) head += `\n    <meta name="prerendered-path" content="${escapeHtml(prerenderedPath)}" />`;
  if (!template.includes("<title>Brisvander</title>")) throw new Error("the start page has no <title>Brisvander</title> to replace");
  let html = template.replace("<title>Brisvander</title>", head);
  if (body !== undefined) {
    // The start-up mark stays for the application, which hides the page.
    const mark = '<div id="root"><div class="boot-mark" aria-label="Brisvander is starting"></div></div>';
    if (!html.includes(mark)) throw new Error("the start page's root element is not as expected");
    html = html.replace(mark, `<div id="root" data-prerendered><div class="boot-mark" aria-label="Brisvander is starting"></div><div data-prerender-body>${body}</div></div>`);
  }
  return html;
}

export function sitemapXml(origin, pages) {
  const urls = pages.map((p) => `  <url><loc>${escapeHtml(origin + p.path)}</loc></url>`).join("\n");
  return `<?xml version="1.0" encoding="UTF-8"?>\n<urlset xmlns="http://www.sitemaps.org/schemas/sitemap/0.9">\n${urls}\n</urlset>\n`;
}

const LLMS_SECTIONS = [
  ["Start here", (p) => ["/", "/how-it-works", "/product-tour", "/facts", "/faq", "/install", "/privacy-and-security"].includes(p.path)],
  ["Who it is for", (p) => p.group === "Use cases"],
  ["Guides", (p) => p.group === "Guides"],
  ["Help and changes", (p) => p.group === "Help" || p.path === "/changelog"],
  ["Comparisons", (p) => p.path.startsWith("/compare/")],
  ["Free tools", (p) => p.path.startsWith("/tools/")],
  ["Optional", (p) => ["/security", "/open-source", "/contact", "/participant-request"].includes(p.path) || p.path.startsWith("/legal/")],
];

export function llmsTxt(origin, pages) {
  let out = "# Brisvander\n\n> Brisvander is a Linux desktop assistant for live conversations such as interviews, calls and meetings. " +
    "It captures the microphone and the computer's sound, transcribes them on the device or through a cloud speech service the user " +
    "chooses, notices the questions that are asked and shows short answers drawn from the user's own files, with the passages behind " +
    "them. Search and speech recognition run on the computer; nothing leaves it unless the user chooses a cloud service or a remote account.\n";
  for (const [title, pick] of LLMS_SECTIONS) {
    out += `\n## ${title}\n\n`;
    for (const p of pages.filter(pick)) out += `- [${p.title}](${origin}${p.path}): ${p.description}\n`;
  }
  return out;
}

export function headersFile(pages) {
  const scripts = [...new Set(pages.flatMap((h) => inlineBlocks(h, "script")))].map(sha256);
  const styles = [...new Set(pages.flatMap((h) => inlineBlocks(h, "style")))].map(sha256);
  const policy = [
    "default-src 'self'",
    ["script-src 'self'", ...scripts].join(" "),
    ["style-src 'self'", ...styles].join(" "),
    "style-src-attr 'unsafe-inline'",
    "img-src 'self' data: blob:",
    "font-src 'self' data:",
    `connect-src 'self' ${API_ORIGIN} ${API_ORIGIN.replace(/^https:/, "wss:")} ${DOWNLOADS_ORIGIN}`,
    "worker-src 'self'",
    "manifest-src 'self'",
    "object-src 'none'",
    "base-uri 'self'",
    "form-action 'self'",
    "frame-ancestors 'none'",
  ].join("; ");
  return [
    "/*",
    `  Content-Security-Policy: ${policy}`,
    "  Strict-Transport-Security: max-age=63072000; includeSubDomains; preload",
    "  X-Content-Type-Options: nosniff",
    "  Cross-Origin-Opener-Policy: same-origin",
    "  Referrer-Policy: strict-origin-when-cross-origin",
    "  Permissions-Policy: camera=(), microphone=(), geolocation=(), payment=(), usb=()",
    "",
    "/assets/*",
    "  Cache-Control: public, max-age=31536000, immutable",
    "",
    "/sw.js",
    "  Cache-Control: no-cache",
    "",
  ].join("\n");
}

// The plugin: runs after the bundles and the reader page are written.
export function publicSite({ root, packages, fixedPackages = [], aptDir }) {
  let outDir;
  return {
    name: "bv-public-site",
    apply: "build",
    configResolved(config) {
      outDir = path.resolve(config.root, config.build.outDir);
    },
    closeBundle: {
      sequential: true,
      order: "post",
      async handler() {
        const tmp = path.join(root, "node_modules", ".bv-prerender");
        await viteBuild({
          configFile: false,
          root,
          logLevel: "warn",
          plugins: [react()],
          build: {
            ssr: path.join(root, "src/site/prerender.jsx"),
            outDir: tmp,
            emptyOutDir: true,
            copyPublicDir: false,
            rollupOptions: { output: { entryFileNames: "prerender.mjs" } },
          },
        });
        const site = await import(`${pathToFileURL(path.join(tmp, "prerender.mjs")).href}?t=${Date.now()}`);
        const template = await readFile(path.join(outDir, "index.html"), "utf8");
        const written = [];
        const write = async (file, html) => {
          await mkdir(path.dirname(path.join(outDir, file)), { recursive: true });
          await writeFile(path.join(outDir, file), html);
          written.push(html);
        };
        for (const page of site.PUBLIC_PAGES) {
          await write(site.fileOf(page.path), pageHtml(template, {
            title: site.documentTitle(page.path),
            description: page.description,
            canonical: site.SITE_ORIGIN + page.path,
            prerenderedPath: page.path,
            body: site.renderPublic(page.path),
          }));
        }
        // The sign-in page is the application's: it boots at once.
        await write("signin/index.html", pageHtml(template, { title: "Sign in · Brisvander", canonical: `${site.SITE_ORIGIN}/signin` }));
        await write("404.html", pageHtml(template, { title: "Page not found · Brisvander", prerenderedPath: "/404", body: site.renderNotFound() }));
        await writeFile(path.join(outDir, "sitemap.xml"), sitemapXml(site.SITE_ORIGIN, site.PUBLIC_PAGES));
        await writeFile(path.join(outDir, "llms.txt"), llmsTxt(site.SITE_ORIGIN, site.PUBLIC_PAGES));
        await writeFile(path.join(outDir, "_headers"), headersFile(written));
        const sections = gatherLicences({
          npmPackages: [...packages, ...fixedPackages],
          nodeModules: path.join(root, "node_modules"),
          keptDir: path.join(root, "licences"),
          aptDir,
        });
        await writeFile(path.join(outDir, "open-source-licenses.txt"), formatLicenceFile(sections));
        await rm(tmp, { recursive: true, force: true });
      },
    },
  };
}
