// Sign-in by code, connecting this computer and the account check in
// Debian's Chromium: the built pages, a fake shell bridge whose device key
// is a real P-256 key and whose secret store lives in the test, and the fake
// account server on 127.0.0.1.
import { test } from "node:test";
import assert from "node:assert/strict";
import { generateKeyPairSync, sign } from "node:crypto";
import { join } from "node:path";
import { artifactDir, scriptedBackEnd, withBrowser } from "./browser.mjs";
import { startFakeAccountServer } from "./fakeAccountServer.mjs";
import { API_ORIGIN as PUBLIC_SERVICE } from "../src/lib/apiClient.js";

// The back end's side of the bridge, kept in the test so it outlives page
// loads: the device key, the secret store by account, and every call.
function fakeBackEnd(serviceUrl) {
  const { publicKey, privateKey } = generateKeyPairSync("ec", { namedCurve: "P-256" });
  const key = publicKey.export({ format: "der", type: "spki" }).toString("base64url");
  const secrets = new Map();
  const commands = {
    account_service_address: () => serviceUrl,
    device_ensure_key_pair: () => ({ public_key: key, key_alg: "ES256", recovered: false }),
    device_sign: ({ message }) => sign("sha256", Buffer.from(message, "utf8"), { key: privateKey, dsaEncoding: "der" }).toString("base64url"),
    device_hostname: () => "test-desk",
    desktop_platform_info: () => ({ os: "linux", version: "0.11.1", os_version: "Debian 12", weak_machine: false }),
    keychain_heads_up_needed: () => ({ needed: false, prompts: 0 }),
    session_token_load: ({ account }) => secrets.get(account || "session") ?? null,
    session_token_store: ({ token, account }) => void secrets.set(account || "session", token),
    session_token_clear: ({ account }) => void secrets.delete(account || "session"),
    index_bundle_synced_list: () => [],
  };
  return { ...scriptedBackEnd(commands), publicKey: key, secrets };
}

function installBridge() {
  window.__bvShell = {
    invoke: (command, args) => window.__bvBackEnd(command, args ?? {}),
    listen: async () => () => {},
    version: async () => "0.11.1",
  };
}

async function desktopPage(browser, backEnd) {
  const page = await browser.newPage();
  await page.exposeFunction("__bvBackEnd", (command, args) => backEnd.invoke(command, args));
  await page.addInitScript(installBridge);
  if (process.env.BV_E2E_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
  return page;
}

async function storage(page) {
  return page.evaluate(() => ({ local: { ...localStorage }, session: { ...sessionStorage } }));
}

async function withFake(fn) {
  await withBrowser(async ({ browser, origin }) => {
    const fake = await startFakeAccountServer({ webOrigin: origin });
    try {
      await fn({ browser, origin, fake, backEnd: fakeBackEnd(fake.url) });
    } finally {
      await fake.close();
    }
  });
}

test("sign-in by code: the code shows as a QR, a phone approves it, the tokens go to the secret store only, the page lands on /live and the link connects again after a drop", async () => {
  await withFake(async ({ browser, origin, fake, backEnd }) => {
    fake.options.dropSockets = 1;
    const page = await desktopPage(browser, backEnd);
    await page.goto(`${origin}/`);
    await page.waitForURL(`${origin}/signin`);
    await page.getByRole("button", { name: "Sign in with your phone or browser" }).click();
    const qr = page.getByRole("img", { name: "Sign-in code" });
    await qr.waitFor();
    const box = await qr.boundingBox();
    assert.deepEqual([box.width, box.height], [144, 144]);
    const uri = await qr.getAttribute("data-qr");
    assert.match(uri, new RegExp(`^${origin}/connect\\?code=`));
    await page.getByText("Waiting for approval. The code works for 5 minutes.").waitFor();
    await page.screenshot({ path: join(artifactDir(), "signin-code.png") });
    // A low window keeps the card's top in sight (the page scrolls below
    // it), and the code's words are set as the page's text.
    await page.setViewportSize({ width: 1280, height: 480 });
    const card = await page.evaluate(() => {
      const el = document.querySelector("main section");
      const words = [...el.querySelectorAll("p")].find((p) => p.textContent.startsWith("Waiting for approval"));
      return { top: el.getBoundingClientRect().top, font: getComputedStyle(words).fontFamily, body: getComputedStyle(document.body).fontFamily };
    });
    assert.ok(card.top >= 0, `the sign-in card starts ${card.top}px above the window`);
    assert.equal(card.font, card.body);

    // The phone signs in and approves on /connect.
    const phone = await browser.newPage();
    // A browser calls the public service; the test routes that to the fake.
    await phone.route(`${PUBLIC_SERVICE}/**`, async (route) => {
      const url = new URL(route.request().url());
      route.fulfill({ response: await route.fetch({ url: fake.url + url.pathname + url.search }) });
    });
    const phoneSession = fake.phoneSession();
    await phone.addInitScript((s) => localStorage.setItem("brisvander.session", JSON.stringify(s)), phoneSession);
    await phone.goto(uri);
    await phone.getByRole("heading", { name: "Sign in on your computer" }).waitFor();
    await phone.getByText("test-desk").waitFor();
    await phone.getByRole("button", { name: "Approve" }).click();
    await phone.getByText("Your computer is signed in.").waitFor();

    await page.waitForURL(`${origin}/live`);
    const { local, session } = await storage(page);
    const saved = JSON.parse(local["brisvander.session"]);
    assert.equal(saved.refreshToken, "");
    assert.equal(saved.workspaceId, "ws-1");
    const enrollment = JSON.parse(local["brisvander.deviceEnrollment"]);
    assert.deepEqual(Object.keys(enrollment).sort(), ["deviceId", "workspaceId"]);
    const refresh = backEnd.secrets.get("session");
    const deviceToken = backEnd.secrets.get("device-refresh-token");
    assert.match(refresh, /^refresh-/);
    assert.match(deviceToken, /^device-/);
    const everything = JSON.stringify([local, session]);
    assert.equal(everything.includes(refresh) || everything.includes(deviceToken), false);
    assert.deepEqual(fake.rejected, []);
    assert.ok(fake.polls.length >= 1);

    // The account check's link: dropped once by the fake, then accepted.
    await fake.realtime.waitFor(() => fake.realtime.hellos.length === 1);
    assert.equal(fake.relayUpgrades, 2);
    assert.equal(fake.realtime.hellos[0].deviceId, enrollment.deviceId);
    assert.deepEqual(fake.realtime.rejected, []);
  });
});

test("connecting this computer approves its own code; a code that expires shows its text and polls no more", async () => {
  await withFake(async ({ browser, origin, fake, backEnd }) => {
    const signedIn = fake.phoneSession();
    backEnd.secrets.set("session", signedIn.refreshToken);
    const page = await desktopPage(browser, backEnd);
    await page.addInitScript((s) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem("brisvander.session", JSON.stringify({ ...s, refreshToken: "" }));
        sessionStorage.setItem("seeded", "1");
      }
    }, signedIn);
    await page.goto(`${origin}/home`);
    await page.getByText("This computer is ready for live sessions").waitFor();
    const enrollment = JSON.parse((await storage(page)).local["brisvander.deviceEnrollment"]);
    assert.deepEqual(Object.keys(enrollment).sort(), ["deviceId", "workspaceId"]);
    assert.match(backEnd.secrets.get("device-refresh-token"), /^device-/);
    // Enrolled in this page's life: the account check runs on the new enrollment.
    await fake.realtime.waitFor(() => fake.realtime.hellos.some((h) => h.deviceId === enrollment.deviceId));

    // Another start, with self-approval paused and a short-lived code.
    // Gone from both places the page keeps it.
    await page.evaluate(() => localStorage.removeItem("brisvander.deviceEnrollment"));
    backEnd.secrets.delete("sign-in-records");
    fake.options.selfConnectPaused = true;
    fake.options.expiresIn = 2;
    await page.reload();
    await page.getByRole("heading", { name: "Other ways to connect" }).waitFor();
    assert.equal(await page.getByText("Connecting a computer from itself is paused.").count(), 0);
    await page.getByText("This code expired. Try again.").waitFor();
    const polled = fake.polls.length;
    await new Promise((r) => setTimeout(r, 2500));
    assert.equal(fake.polls.length, polled);
    assert.deepEqual(fake.rejected, []);
  });
});

test("an account deleted answer to this computer's hello wipes its data, clears the app's storage and lands on the sign-in page", async () => {
  await withFake(async ({ browser, origin, fake, backEnd }) => {
    const signedIn = fake.phoneSession();
    backEnd.secrets.set("session", signedIn.refreshToken);
    backEnd.secrets.set("device-refresh-token", "device-tok-1");
    fake.realtime.registerDevice("dev-77", { publicKey: backEnd.publicKey, refreshToken: "device-tok-1" });
    fake.realtime.setReason("dev-77", "account_deleted");
    const page = await desktopPage(browser, backEnd);
    await page.addInitScript((s) => {
      if (sessionStorage.getItem("seeded")) return;
      sessionStorage.setItem("seeded", "1");
      localStorage.setItem("brisvander.session", JSON.stringify({ ...s, refreshToken: "" }));
      localStorage.setItem("brisvander.deviceEnrollment", JSON.stringify({ deviceId: "dev-77", workspaceId: "ws-1" }));
      localStorage.setItem("brisvander.accountDataOwner", "ws-1");
      localStorage.setItem("unrelated", "kept");
      sessionStorage.setItem("brisvander-inbox", "[]");
    }, signedIn);
    await page.goto(`${origin}/home`);
    await page.waitForURL(`${origin}/signin?reason=account_deleted`);
    await page
      .getByText("The Brisvander account this computer was connected to was deleted, so everything the app kept on this computer has been removed.")
      .waitFor();
    assert.ok(backEnd.names().includes("desktop_wipe_local_data"));
    const { local, session } = await storage(page);
    // Only the count of sign-in changes stays, so a copy the wipe could not clear is never taken.
    assert.deepEqual(Object.keys(local).sort(), ["brisvander.signInGeneration", "unrelated"]);
    assert.deepEqual(Object.keys(session).filter((k) => k !== "seeded"), []);
    assert.deepEqual(fake.realtime.rejected, [{ deviceId: "dev-77", reason: "account_deleted" }]);
  });
});
