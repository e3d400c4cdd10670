// The public website in Debian's Chromium, served as the program serves its
// table: the same fallbacks, each page under the program's security policy
// (the hash of every script file and of the page's inline scripts, a fresh
// nonce for each style element). Every page of the site map loads with a
// title and without a policy violation, every link stays inside the table,
// every screenshot it shows is a WebP the browser draws at its stated size,
// and the service worker answers from its cache when the network fails.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { createServer } from "node:http";
import { existsSync, readFileSync, readdirSync, statSync } from "node:fs";
import { extname, join } from "node:path";
import { dist, installShellBridge, scriptedBackEnd, withBrowser } from "./browser.mjs";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".png": "image/png",
  ".ico": "image/vnd.microsoft.icon", ".txt": "text/plain", ".xml": "text/xml", ".webp": "image/webp", ".wav": "audio/x-wav" };

const sha = (text) => `'sha256-${createHash("sha256").update(text).digest("base64")}'`;

function allFiles(dir, base = "") {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? allFiles(full, `${base}/${name}`) : [`${base}/${name}`];
  });
}
const FILES = new Set(allFiles(dist));
const GLOBAL = [...FILES].filter((f) => f.endsWith(".js")).map((f) => sha(readFileSync(join(dist, f))));

// The table key an address resolves to without the start-page fallback.
function resolved(pathname) {
  const key = pathname.length > 1 ? pathname.replace(/\/$/, "") : "/index.html";
  return [key, `${key}.html`, `${key}/index.html`].find((k) => FILES.has(k)) || null;
}

// The program's configured policy with this page's sources added.
function withPolicy(html) {
  const inline = [...html.matchAll(/<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi)].filter((m) => !/\ssrc=/.test(m[1] || "") && m[2]).map((m) => sha(m[2]));
  const nonces = [];
  const body = html.replace(/<style(?=[\s>])/gi, () => {
    const n = randomBytes(8).readBigUInt64LE().toString();
    nonces.push(`'nonce-${n}'`);
    return `<style nonce="${n}"`;
  });
  const policy = [
    "default-src 'self'", ["script-src 'self' 'wasm-unsafe-eval'", ...GLOBAL, ...inline].join(" "), ["style-src 'self'", ...nonces].join(" "),
    "style-src-attr 'unsafe-inline'", "img-src 'self' data: blob:", "font-src 'self' data:", "connect-src 'self'", "frame-src blob:",
    "worker-src 'self' blob:", "manifest-src 'self'", "object-src 'none'", "base-uri 'self'", "form-action 'self'", "frame-ancestors 'none'",
  ].join("; ");
  return { body, policy };
}

// state.fail: null, "drop" (the connection breaks) or a status to answer.
function serveLikeTheProgram(state) {
  const server = createServer((req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, "http://x").pathname);
    state.requests.push(pathname);
    if (req.headers["x-mk-nav"]) state.swaps.push(`${pathname} ${req.headers["x-mk-nav"]}`);
    if (state.fail === "drop") return req.socket.destroy();
    if (state.fail) {
      res.writeHead(state.fail, { "Content-Type": "text/plain" });
      return res.end("unavailable");
    }
    const key = resolved(pathname) || "/index.html";
    const bytes = readFileSync(join(dist, key));
    const headers = { "Content-Type": TYPES[extname(key)] || "text/html" };
    if (key.endsWith(".html")) {
      const { body, policy } = withPolicy(bytes.toString("utf8"));
      res.writeHead(200, { ...headers, "Content-Security-Policy": policy });
      return res.end(body);
    }
    res.writeHead(200, headers);
    res.end(bytes);
  });
  return () => new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

function watchViolations() {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
}

test("every page of the site map loads with its title, keeps the policy, links only inside the table and shows its screenshots", async () => {
  const sitemap = readFileSync(join(dist, "sitemap.xml"), "utf8");
  const paths = [...sitemap.matchAll(/<loc>https:\/\/brisvander\.app([^<]*)<\/loc>/g)].map((m) => m[1]);
  assert.ok(paths.length >= 70, `the site map lists ${paths.length} pages`);
  const state = { fail: null, requests: [], swaps: [] };
  await withBrowser(async ({ browser, origin }) => {
    const page = await browser.newPage();
    await page.addInitScript(watchViolations);
    const problems = [];
    const pictures = new Map();
    for (const path of paths) {
      const res = await page.goto(origin + path, { waitUntil: "load" });
      assert.equal(res.status(), 200, path);
      const seen = await page.evaluate(() => ({
        title: document.title,
        h1: document.querySelector("h1")?.textContent || "",
        booted: document.documentElement.hasAttribute("data-app-boot"),
        violations: window.__violations,
        canonical: document.querySelector('link[rel="canonical"]')?.href || null,
        links: [...document.querySelectorAll('a[href], link[href]:not([rel="canonical"])')].map((a) => a.href)
          .concat([...document.querySelectorAll("script[src], img[src]")].map((s) => s.src))
          .concat([...document.querySelectorAll("source[srcset]")].map((s) => new URL(s.getAttribute("srcset"), location.href).href)),
        // Each picture of a screenshot, light and dark, with the size its page gives it.
        pictures: [...document.querySelectorAll("picture")].flatMap((p) => {
          const img = p.querySelector("img");
          const size = [Number(img.getAttribute("width")), Number(img.getAttribute("height"))];
          return [...[...p.querySelectorAll("img")].map((i) => i.src), ...[...p.querySelectorAll("source[srcset]")].map((s) => new URL(s.getAttribute("srcset"), location.href).href)].map((u) => [u, size]);
        }),
      }));
      if (!seen.title || /Page not found/.test(seen.title)) problems.push(`${path}: title "${seen.title}"`);
      if (!seen.h1 || seen.booted) problems.push(`${path}: the prerendered page did not show`);
      // The canonical address names the page on the website's own host, on purpose.
      if (seen.canonical !== `https://brisvander.app${path}`) problems.push(`${path}: canonical ${seen.canonical}`);
      for (const v of seen.violations) problems.push(`${path}: policy violation ${v}`);
      for (const link of seen.links) {
        const url = new URL(link);
        if (url.origin !== origin) problems.push(`${path}: outside link ${link}`);
        else if (!resolved(url.pathname)) problems.push(`${path}: ${url.pathname} is not in the table`);
      }
      for (const [url, size] of seen.pictures) pictures.set(url, [...(pictures.get(url) || []), `${size.join("x")} on ${path}`]);
    }
    // Every screenshot a page shows is a WebP file that the browser draws at the size the page says.
    for (const [url, uses] of pictures) {
      const got = await page.evaluate(async (u) => {
        const r = await fetch(u);
        const img = new Image();
        img.src = u;
        await img.decode().catch(() => null);
        return { status: r.status, type: r.headers.get("content-type"), size: `${img.naturalWidth}x${img.naturalHeight}` };
      }, url);
      if (got.status !== 200 || got.type !== "image/webp") problems.push(`${url}: ${got.status} ${got.type}`);
      for (const use of uses) if (!use.startsWith(`${got.size} `)) problems.push(`${url} is ${got.size}, shown as ${use}`);
    }
    const webp = [...FILES].filter((f) => f.endsWith(".webp"));
    assert.deepEqual([...pictures.keys()].map((u) => new URL(u).pathname).sort(), webp.sort(), "every screenshot of the table is shown by a page");
    assert.deepEqual(problems, []);
  }, { serve: serveLikeTheProgram(state) });
});

test("the service worker answers a failed navigation with the cached page, then the start page, and scripts from its cache", async () => {
  const state = { fail: null, requests: [], swaps: [] };
  await withBrowser(async ({ browser, origin }) => {
    const page = await browser.newPage();
    await page.addInitScript(watchViolations);
    await page.goto(`${origin}/faq`);
    await page.waitForFunction(() => navigator.serviceWorker && navigator.serviceWorker.controller !== null, null, { timeout: 30000 });
    // Under the worker's control: these navigations go through it and are kept.
    await page.goto(`${origin}/`);
    await page.goto(`${origin}/faq`);
    const asset = await page.evaluate(() => document.querySelector('script[type="module"][src^="/assets/"]').getAttribute("src"));
    const kept = async () => page.evaluate(async () => {
      const cache = await caches.open("brisvander-shell-v1");
      return (await cache.keys()).map((r) => new URL(r.url).pathname);
    });
    const deadline = Date.now() + 30000;
    let keys = [];
    while (Date.now() < deadline) {
      keys = await kept();
      if (["/", "/faq", asset].every((k) => keys.includes(k))) break;
      await page.waitForTimeout(100);
    }
    assert.ok(["/", "/faq", asset].every((k) => keys.includes(k)), `kept: ${keys.join(" ")}`);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);

    for (const fail of ["drop", 503]) {
      state.fail = fail;
      state.requests = [];
      const faq = await page.goto(`${origin}/faq`);
      assert.equal(faq.status(), 200, `${fail}: /faq`);
      assert.match(await faq.text(), /<meta name="prerendered-path" content="\/faq"/, `${fail}: /faq from the cache`);
      const never = await page.goto(`${origin}/help/private-sessions`);
      assert.equal(never.status(), 200, `${fail}: a page never kept`);
      assert.match(await never.text(), /<meta name="prerendered-path" content="\/"/, `${fail}: the start page stands in`);
      state.requests = [];
      const status = await page.evaluate((u) => fetch(u).then((r) => r.status), asset);
      assert.equal(status, 200, `${fail}: ${asset}`);
      assert.ok(!state.requests.includes(asset), `${fail}: ${asset} came from the network`);
    }
  }, { serve: serveLikeTheProgram(state) });
});

test("a public page swaps in the page of a link it follows, and its interactive parts work", async () => {
  const state = { fail: null, requests: [], swaps: [] };
  await withBrowser(async ({ browser, origin }) => {
    const page = await browser.newPage();
    await page.addInitScript(watchViolations);
    await page.goto(`${origin}/faq`);
    await page.waitForLoadState("load");
    await page.evaluate(() => { window.__sameDocument = true; });
    await page.click('.site-header nav a[href="/help"]');
    await page.waitForFunction(() => document.querySelector("h1")?.textContent === "Help", null, { timeout: 30000 });
    assert.equal(new URL(page.url()).pathname, "/help");
    assert.equal(await page.evaluate(() => window.__sameDocument), true, "the link loaded a new document");
    assert.equal(await page.title(), "Help · Brisvander");
    assert.deepEqual(state.swaps, ["/help 1"]);
    await page.goBack();
    await page.waitForFunction(() => document.querySelector("h1")?.textContent === "Frequently asked questions", null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => window.__sameDocument), true);

    await page.click('a[href="/tools/star-answer-builder"]');
    await page.waitForFunction(() => document.querySelector("h1")?.textContent === "STAR answer builder", null, { timeout: 30000 });
    const situation = page.locator("label", { hasText: "Situation" }).locator("textarea");
    await situation.waitFor({ timeout: 30000 });
    // The builder reacts once its part is mounted.
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && !(await page.locator(".site-answer").count())) {
      await situation.fill("We shipped late");
      await page.waitForTimeout(100);
    }
    assert.equal(await page.locator(".site-answer").textContent(), "We shipped late.");
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
  }, { serve: serveLikeTheProgram(state) });
});

test("the licence file names every package the build ships, each with its text", async () => {
  const { parseLicenceFile } = await import("../src/site/licences.js");
  const { debianLibraries } = await import("../scripts/licences.mjs");
  const sections = parseLicenceFile(readFileSync(join(dist, "open-source-licenses.txt"), "utf8"));
  const named = new Set(sections.flatMap((s) => s.names));
  for (const s of sections) assert.ok(s.text.length > 20, `${s.names.join(", ")} has no text`);
  const front = new URL("..", import.meta.url).pathname;
  const pkg = JSON.parse(readFileSync(join(front, "package.json"), "utf8"));
  const lock = JSON.parse(readFileSync(join(front, "package-lock.json"), "utf8"));
  const production = new Set(Object.entries(lock.packages).filter(([k, v]) => k && !v.dev).map(([k]) => k.slice(k.lastIndexOf("node_modules/") + 13)));
  // What the front end depends on ships, and so does what React pulls in.
  for (const name of [...Object.keys(pkg.dependencies), "scheduler"]) assert.ok(named.has(name), `npm package ${name} is missing`);
  const aptDir = join(front, "../../../deps/apt");
  const libraries = debianLibraries(aptDir);
  assert.ok(libraries.includes("libwebkit2gtk-4.1-dev") && libraries.includes("libssl-dev"), libraries.join(" "));
  const texts = new Set(sections.map((s) => s.text));
  for (const lib of libraries) {
    // A development package carries the copyright file of the library it links.
    const copyright = readFileSync(`/usr/share/doc/${lib}/copyright`, "utf8").replace(/\r\n/g, "\n").trim();
    assert.ok(texts.has(copyright), `the Debian library of ${lib} is missing`);
  }
  for (const name of named) {
    const debian = existsSync(`/usr/share/doc/${name}/copyright`) && !production.has(name);
    assert.ok(debian || production.has(name), `${name} is neither a shipped npm package nor a Debian package`);
  }
});

test("inside the program a public page boots the application, whose router draws it and follows its links", async () => {
  const state = { fail: null, requests: [], swaps: [] };
  await withBrowser(async ({ browser, origin }) => {
    const page = await browser.newPage();
    const backEnd = scriptedBackEnd({ desktop_platform_info: () => ({ os: "linux" }) });
    await page.exposeFunction("__bvBackEnd", (command, args) => backEnd.invoke(command, args));
    await page.addInitScript(installShellBridge);
    await page.addInitScript(watchViolations);
    await page.goto(`${origin}/faq`);
    await page.waitForFunction(() => document.documentElement.hasAttribute("data-app-up"), null, { timeout: 60000 });
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute("data-app-boot")), true);
    await page.waitForFunction(() => document.title === "Frequently asked questions · Brisvander", null, { timeout: 30000 });
    await page.evaluate(() => { window.__sameDocument = true; });
    await page.click('a[href="/help/system-requirements"]');
    await page.waitForFunction(() => document.querySelector("h1")?.textContent === "System requirements", null, { timeout: 30000 });
    assert.equal(new URL(page.url()).pathname, "/help/system-requirements");
    assert.equal(await page.evaluate(() => window.__sameDocument), true, "the link left the application");
    assert.ok(!state.requests.includes("/help/system-requirements"), "the page was fetched instead of drawn");
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    // The service worker stays out of the program's windows.
    assert.equal(await page.evaluate(() => navigator.serviceWorker.getRegistrations().then((r) => r.length)), 0);
  }, { serve: serveLikeTheProgram(state) });
});

test("a screenshot is drawn in its page's theme, not the system's scheme: light on the site, dark in a window drawn dark", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const page = await browser.newPage();
    // The system prefers dark; the site's pages are light.
    await page.emulateMedia({ colorScheme: "dark" });
    await page.goto(`${origin}/how-it-works`, { waitUntil: "load" });
    await page.locator("picture img").first().waitFor({ state: "attached" });
    const drawn = () =>
      page.evaluate(() => [...document.querySelectorAll("picture img")].filter((i) => i.getClientRects().length > 0).map((i) => new URL(i.currentSrc || i.src).pathname));
    assert.deepEqual(await drawn(), ["/tour/live-answers-light.webp"]);
    // The same page in a window drawn dark.
    await page.evaluate(() => document.documentElement.setAttribute("data-theme", "dark"));
    assert.deepEqual(await drawn(), ["/tour/live-answers-dark.webp"]);
  }, { serve: serveLikeTheProgram({ fail: null, requests: [], swaps: [] }) });
});
