import { describe, expect, it } from "vitest";
import { decideBoot, normalisePath } from "./boot.js";
import { landingTarget, matchRoute, practiceSearch } from "./routes.js";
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

describe("routes", () => {
  it.each([
    ["/", "landing", {}],
    ["/live/compact", "live-compact", {}],
    ["/live", "live", {}],
    ["/practice/abc", "practice-session", { sessionId: "abc" }],
    ["/history/this-computer/s1", "private-session", { sessionId: "s1" }],
    ["/history/s2", "account-session", { sessionId: "s2" }],
    ["/knowledge/folders", "knowledge-redirect", {}],
    ["/knowledge/kb%201", "knowledge-base", { knowledgeBaseId: "kb 1" }],
    ["/settings/devices/", "settings-devices", {}],
    ["/nowhere", "not-found", {}],
    ["/practice/", "practice", {}],
  ])("%s draws %s", (path, page, params) => {
    const r = matchRoute(path);
    expect(r.page).toBe(page);
    expect(r.params).toEqual(params);
  });
  it("guards the signed-in pages only", () => {
    expect(matchRoute("/home").authed).toBe(true);
    expect(matchRoute("/settings/admin").authed).toBe(true);
    expect(matchRoute("/live").authed).toBe(true);
    expect(matchRoute("/live/compact").authed).toBe(false);
    expect(matchRoute("/signin").authed).toBe(false);
    expect(matchRoute("/homework").authed).toBe(false);
  });
  it.each([
    ["?replay=21", {}],
    ["?replay=3", { replay: 3 }],
    ["?replay=0&tab=after", { tab: "after" }],
    ["?replay=2.5&tab=other&mode=weak_spot&source=cloud&session=", { mode: "weak_spot" }],
    ["?session=s1&source=local", { session: "s1", source: "local" }],
  ])("practice search %s", (search, want) => {
    expect(practiceSearch(search)).toEqual(want);
  });
  it.each([
    [{ signedIn: true }, "/home"],
    [{ signedIn: true, desktop: true }, "/home"],
    [{ signedIn: true, desktop: true, enrolled: true }, "/live"],
    [{ signedIn: true, enrolled: true }, "/home"],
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
