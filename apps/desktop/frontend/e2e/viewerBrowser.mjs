// "/live" in a signed-in browser, the second screen of a live session, for
// the browser tests and the website's screenshots: the computer's side is a
// relay session of the live page's own code in this process, over a real
// socket to the fake relay with a real device key; the browser's calls to
// the public service (and its relay socket) are routed to the fake.
import { generateKeyPairSync, sign } from "node:crypto";
import WebSocket from "ws";
import { API_ORIGIN as PUBLIC_SERVICE } from "../src/lib/apiClient.js";
import { openLink } from "../src/lib/realtime/link.js";
import { startRelaySession } from "../src/lib/realtime/relay.js";

// Waits for check() (which may be async) to hold.
export async function until(check, what, timeoutMs = 15000) {
  const start = Date.now();
  while (!(await check())) {
    if (Date.now() - start > timeoutMs) throw new Error(`never saw ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The computer: its device key, its live link and a relay session of the
// live page, with the requests that come back.
export function computer(fake) {
  const { publicKey, privateKey } = generateKeyPairSync("ec", { namedCurve: "P-256" });
  fake.realtime.registerDevice("d1", { publicKey: publicKey.export({ format: "der", type: "spki" }).toString("base64url"), refreshToken: "device-r" });
  const requests = [];
  let relay = null;
  return {
    requests,
    start(sealKey = null) {
      relay = startRelaySession({
        link: {
          address: fake.url,
          deviceId: "d1",
          refreshToken: "device-r",
          sign: async (nonce) => sign("sha256", Buffer.from(nonce, "utf8"), { key: privateKey, dsaEncoding: "der" }).toString("base64url"),
          WebSocketImpl: WebSocket,
          events: null,
          version: async () => "0.11.1",
        },
        open: openLink,
        sealKey,
        onRequest: (r) => requests.push(r),
      });
      return relay;
    },
    end: () => relay && relay.end(),
  };
}

// A phone session of the fake in this process that follows the computer "d1".
function followerOfD1(fake) {
  const session = fake.phoneSession("ws-1");
  fake.realtime.registerViewer(session.accessToken, "d1");
  return session;
}

// A browser page signed in to the fake (at fake.url) with this session,
// whose public-service calls and relay socket reach the fake.
export async function viewerPage(browser, fake, session = followerOfD1(fake)) {
  const page = await browser.newPage();
  if (process.env.BV_E2E_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
  await page.route(`${PUBLIC_SERVICE}/**`, async (route) => {
    const url = new URL(route.request().url());
    route.fulfill({ response: await route.fetch({ url: fake.url + url.pathname + url.search }) });
  });
  const relayUrl = `${PUBLIC_SERVICE.replace(/^https:/, "wss:")}/realtime/ws`;
  const upstreams = [];
  await page.routeWebSocket(relayUrl, (ws) => {
    const upstream = new WebSocket(fake.url.replace(/^http:/, "ws:") + "/realtime/ws");
    upstreams.push(upstream);
    const early = [];
    upstream.on("open", () => early.splice(0).forEach((m) => upstream.send(m)));
    upstream.on("message", (data) => ws.send(data.toString("utf8")));
    upstream.on("close", () => ws.close());
    upstream.on("error", () => {});
    ws.onMessage((m) => (upstream.readyState === WebSocket.OPEN ? upstream.send(String(m)) : early.push(String(m))));
    ws.onClose(() => upstream.close());
  });
  await page.addInitScript((s) => {
    localStorage.setItem("brisvander.session", JSON.stringify({ ...s, refreshToken: "" }));
    localStorage.setItem("brisvander.guide.seen.ws-1", "1");
  }, session);
  return { page, close: () => upstreams.forEach((u) => u.terminate()) };
}
