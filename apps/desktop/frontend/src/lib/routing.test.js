import { afterEach, describe, expect, it } from "vitest";
import { createMemoryHistory } from "@tanstack/react-router";
import { decideBoot, normalisePath } from "./boot.js";
import { landingTarget } from "./routes.js";
import { createAppRouter } from "../router.jsx";
import { platformRecord } from "./platform.js";

describe("boot choice", () => {
  const base = { prerendered: true, appBootMarked: false, path: "/faq", signedIn: false, hasCode: false, hasSignInParams: false };
  it.each([
    [{}, "public"],
    [{ prerendered: false }, "app"],
    [{ appBootMarked: true }, "app"],
    [{ path: "/", signedIn: true }, "app"],
    [{ path: "/", hasCode: true }, "app"],
    [{ path: "/", hasSignInParams: true }, "public"],
    [{ path: "/signin", hasSignInParams: true }, "app"],
    [{ path: "/signin" }, "public"],
    [{ path: "/faq", signedIn: true }, "public"],
  ])("%o -> %s", (over, want) => {
    expect(decideBoot({ ...base, ...over })).toBe(want);
  });
  it("normalises trailing slashes", () => {
    expect(normalisePath("/faq///")).toBe("/faq");
    expect(normalisePath("/")).toBe("/");
    expect(normalisePath("")).toBe("/");
  });
});

// The route tree in the router library, at an address of a memory history:
// where it ends after guards and redirects, and what the page gets.
async function routeAt(href, { signedIn = true } = {}) {
  if (signedIn) localStorage.setItem("brisvander.session", JSON.stringify({ accessToken: "", refreshToken: "", workspaceId: "ws1" }));
  const router = createAppRouter({ history: createMemoryHistory({ initialEntries: [href] }), progress: null });
  await router.load();
  const matches = router.state.matches;
  const leaf = matches.at(-1);
  // Only the root matches an address that names no route.
  const notFound = leaf.routeId === "__root__";
  const search = Object.fromEntries(Object.entries(leaf.search).filter(([, v]) => v !== undefined));
  return { address: router.state.location.href, routeId: notFound ? "not-found" : leaf.routeId, params: leaf.params, search, ids: matches.map((m) => m.routeId) };
}

describe("routes", () => {
  afterEach(() => localStorage.clear());

  it.each([
    ["/", "/", {}],
    ["/live/compact", "/live/compact", {}],
    ["/live", "/_authed/live", {}],
    ["/practice/abc", "/_authed/practice/$sessionId", { sessionId: "abc" }],
    ["/history/this-computer/s1", "/_authed/history/this-computer/$sessionId", { sessionId: "s1" }],
    ["/history/s2", "/_authed/history/$sessionId", { sessionId: "s2" }],
    ["/knowledge/kb%201", "/_authed/knowledge/$knowledgeBaseId", { knowledgeBaseId: "kb 1" }],
    ["/settings/devices/", "/_authed/_settings/settings/devices", {}],
    ["/practice/", "/_authed/practice", {}],
    ["/nowhere", "not-found", {}],
  ])("%s draws %s", async (path, routeId, params) => {
    const r = await routeAt(path);
    expect(r.routeId).toBe(routeId);
    expect(r.params).toEqual(params);
  });

  it("the settings pages share the settings frame inside the signed-in layout", async () => {
    expect((await routeAt("/settings/admin")).ids).toEqual(["__root__", "/_authed", "/_authed/_settings", "/_authed/_settings/settings/admin"]);
    expect((await routeAt("/home")).ids).toEqual(["__root__", "/_authed", "/_authed/home"]);
  });

  it.each([
    ["/home", "/signin?next=%2Fhome"],
    ["/settings/admin", "/signin?next=%2Fsettings%2Fadmin"],
    ["/practice?tab=after#top", "/signin?next=%2Fpractice%3Ftab%3Dafter%23top"],
    ["/live", "/signin?next=%2Flive"],
    ["/live/compact", "/live/compact"],
    ["/signin", "/signin"],
    ["/recover/cancel?token=t1", "/recover/cancel?token=t1"],
    ["/homework", "/homework"],
  ])("without a session %s ends at %s", async (path, address) => {
    expect((await routeAt(path, { signedIn: false })).address).toBe(address);
  });

  it.each([
    ["/dashboard?code=AB12", "/settings/devices?code=AB12"],
    ["/dashboard?code=A%26B", "/settings/devices?code=A%26B"],
    ["/dashboard", "/home"],
    ["/knowledge/folders", "/knowledge"],
    ["/settings", "/settings/account"],
  ])("%s redirects to %s", async (path, address) => {
    const r = await routeAt(path);
    expect(r.address).toBe(address);
  });

  it.each([
    ["/practice?replay=21", {}],
    ["/practice?replay=3", { replay: 3 }],
    ["/practice?replay=0&tab=after", { tab: "after" }],
    ["/practice?replay=2.5&tab=other&mode=weak_spot&source=cloud&session=", { mode: "weak_spot" }],
    ["/practice?session=s1&source=local", { session: "s1", source: "local" }],
    ["/practice/p1?record=true", { record: "true" }],
    // Keys no route names pass through untouched.
    ["/knowledge/kb1?tab=search&x=1", { tab: "search", x: "1" }],
    ["/knowledge/kb1?tab=other", {}],
    ["/connect?code=12345678", { code: "12345678" }],
    ["/settings/devices?code=0042", { code: "0042" }],
    ["/signin?next=%2Fhome&mode=login&reason=device_removed", { next: "/home", reason: "device_removed" }],
    ["/signin?mode=signup&reason=other", { mode: "signup" }],
  ])("search of %s", async (path, want) => {
    expect((await routeAt(path)).search).toEqual(want);
  });

  it.each([
    [{ signedIn: true }, "/home"],
    [{ signedIn: true, desktop: true }, "/home"],
    [{ signedIn: true, desktop: true, enrolled: true }, "/live"],
    [{ signedIn: true, enrolled: true }, "/home"],
    [{ signedIn: true, desktop: true, enrolled: true, code: "1" }, "/settings/devices?code=1"],
    [{ signedIn: true, code: "AB CD" }, "/settings/devices?code=AB%20CD"],
    [{ desktop: true, code: "X" }, "/signin"],
    [{ code: "AB/1" }, "/signin?next=%2Fsettings%2Fdevices%3Fcode%3DAB%252F1"],
    [{ hash: "#get-started" }, "/signin?mode=signup"],
    [{}, null],
  ])("landing %o", (input, want) => {
    expect(landingTarget({ signedIn: false, desktop: false, code: null, hash: "", ...input })).toBe(want);
  });
});

describe("platform record", () => {
  it.each([
    [{ desktop: true, phone: false }, { capture: true, camera: false, manageKnowledge: true, desktopDownload: false }],
    [{ desktop: false, phone: false }, { capture: false, camera: true, manageKnowledge: true, desktopDownload: true }],
    [{ desktop: false, phone: true }, { capture: false, camera: true, manageKnowledge: false, desktopDownload: false }],
  ])("%o", (input, want) => {
    const p = platformRecord(input);
    expect(p.kind).toBe(input.desktop ? "desktop" : "browser");
    expect(p.capabilities).toMatchObject({ ...want, osNotifications: false });
  });
});
