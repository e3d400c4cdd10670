import { afterEach, describe, expect, it } from "vitest";
import { byText, click, mount, unmountAll } from "../../testing/render.jsx";
import { DISMISSED_LIMITS_KEY, shortcutsUnavailableText, WAYLAND_SHORTCUTS_REASON } from "../../lib/bindings/desktopLimits.js";
import { initialLiveState, liveReducer } from "../../lib/live/liveState.js";
import { LiveNotice } from "./SessionView.jsx";

afterEach(async () => {
  await unmountAll();
  localStorage.clear();
});

const dismissed = () => JSON.parse(localStorage.getItem(DISMISSED_LIMITS_KEY) ?? "[]");

describe("a live notice's Dismiss", () => {
  it.each([
    ["keeps a desktop's limit dismissed by its name, whatever its words say", "Les raccourcis globaux ne sont pas disponibles sous Wayland.", "shortcuts", ["shortcuts"]],
    ["dismisses no limit for another notice in the limit's own words", shortcutsUnavailableText(WAYLAND_SHORTCUTS_REASON), null, []],
  ])("%s", async (_, notice, limit, kept) => {
    let gone = 0;
    const { el } = await mount(<LiveNotice notice={notice} limit={limit} live={{ dismissNotice: () => gone++ }} />);
    await click(byText(el, "button", "Dismiss"));
    expect(gone).toBe(1);
    expect(dismissed()).toEqual(kept);
  });

  it("is named for its limit only while the limit's notice is the one shown", () => {
    const patch = (state, p) => liveReducer(state, { type: "patch", patch: p });
    const limit = patch(initialLiveState(), { notice: "Global shortcuts are not available here.", noticeLimit: "shortcuts" });
    expect(limit.noticeLimit).toBe("shortcuts");
    expect(patch(limit, { busy: true }).noticeLimit).toBe("shortcuts");
    expect(patch(limit, { notice: "Speech to text stopped." }).noticeLimit).toBeNull();
    expect(patch(limit, { notice: null }).noticeLimit).toBeNull();
    expect(liveReducer(limit, { type: "sessionReset" }).noticeLimit).toBeNull();
  });
});
