// Themes in Debian's Chromium: the stored choice, else the system's scheme,
// set before the application's scripts run; followed while no choice is
// stored; the public pages stay light.
import { test } from "node:test";
import assert from "node:assert/strict";
import { installShellBridge, withBrowser } from "./browser.mjs";
import { startFakeAccountServer } from "./fakeAccountServer.mjs";
import { lookBackEnd } from "./lookPages.mjs";

const theme = (page) => page.evaluate(() => document.documentElement.getAttribute("data-theme"));
const background = (page) => page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);

test("before any script of the application runs, the head sets the stored theme, else the system's", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const cases = [
      // path, stored choice, system scheme, signed in, expected
      ["/home", "dark", "light", true, "dark"],
      ["/home", "light", "dark", true, "light"],
      ["/settings/appearance", null, "dark", true, "dark"],
      ["/", null, "dark", true, "dark"],
      ["/", null, "dark", false, "light"],
      ["/faq", "dark", "dark", false, "light"],
    ];
    for (const [path, stored, system, signedIn, want] of cases) {
      const page = await browser.newPage();
      // No module of the application loads: what shows is the head's work alone.
      await page.route("**/assets/*.js", (route) => route.abort());
      await page.emulateMedia({ colorScheme: system });
      await page.addInitScript(
        ([s, session]) => {
          // The pages of one test share the origin's storage.
          localStorage.clear();
          if (s) localStorage.setItem("brisvander-theme", s);
          if (session) localStorage.setItem("brisvander.session", JSON.stringify({ accessToken: "", refreshToken: "", workspaceId: "ws-1" }));
        },
        [stored, signedIn],
      );
      await page.goto(`${origin}${path}`);
      assert.equal(await theme(page), want, `${path} stored ${stored} system ${system} signed in ${signedIn}`);
      assert.equal(await background(page), want === "dark" ? "rgb(15, 17, 23)" : "rgb(255, 255, 255)", path);
      await page.close();
    }
  });
});

test("the application follows the system's scheme until a choice is stored, and the public page stays light", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const fake = await startFakeAccountServer({ webOrigin: origin });
    try {
      const backEnd = lookBackEnd(fake);
      const { accessToken } = fake.phoneSession("ws-1");
      const page = await browser.newPage();
      await page.emulateMedia({ colorScheme: "light" });
      await page.exposeFunction("__bvBackEnd", (command, args) => backEnd.invoke(command, args));
      await page.addInitScript(installShellBridge, { accessToken, workspaceId: "ws-1" });
      await page.goto(`${origin}/settings/appearance`);
      await page.getByRole("heading", { name: "Appearance" }).waitFor();
      assert.equal(await theme(page), "light");
      await page.emulateMedia({ colorScheme: "dark" });
      await page.waitForFunction(() => document.documentElement.getAttribute("data-theme") === "dark");
      assert.equal(await background(page), "rgb(15, 17, 23)");

      await page.getByLabel("Light", { exact: true }).check();
      assert.equal(await theme(page), "light");
      await page.emulateMedia({ colorScheme: "light" });
      await page.emulateMedia({ colorScheme: "dark" });
      assert.equal(await theme(page), "light", "a stored choice is not overridden by the system");
      await page.reload();
      await page.getByRole("heading", { name: "Appearance" }).waitFor();
      assert.equal(await theme(page), "light", "the stored choice holds over a dark system");
      await page.getByLabel("Same as the system").check();
      assert.equal(await theme(page), "dark");
      await page.close();

      const visitor = await browser.newPage();
      await visitor.addInitScript(() => localStorage.clear());
      await visitor.emulateMedia({ colorScheme: "dark" });
      await visitor.goto(`${origin}/`, { waitUntil: "networkidle" });
      assert.equal(await theme(visitor), "light");
      await visitor.emulateMedia({ colorScheme: "light" });
      await visitor.emulateMedia({ colorScheme: "dark" });
      assert.equal(await theme(visitor), "light");
      assert.equal(await background(visitor), "rgb(255, 255, 255)");
      await visitor.close();
    } finally {
      await fake.close();
    }
  });
});
