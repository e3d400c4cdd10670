import { afterEach, describe, expect, it } from "vitest";
import { byText, click, mount, queryByText, unmountAll, until } from "../../testing/render.jsx";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { signInFor } from "../../testing/signedInPage.js";
import { keepFailedNotice, keptFailedNotice, TEXT } from "../../lib/live/texts.js";
import { DISMISSED_LIMITS_KEY, shortcutsUnavailableText, WAYLAND_SHORTCUTS_REASON } from "../../lib/bindings/desktopLimits.js";
import { initialLiveState, liveReducer } from "../../lib/live/liveState.js";
import { LiveNotice } from "./SessionView.jsx";

afterEach(async () => {
  await unmountAll();
  removeFakeBridge();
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

describe("a live notice of a keep refused for the keyring's key", () => {
  const why = "This computer's keyring no longer holds the key your kept conversations were sealed with. Restore the keyring, or remove what can't be opened.";
  it.each([
    ["the session's record", keepFailedNotice(`key_changed: ${why}`)],
    ["the kept conversation", keptFailedNotice(`key_changed: ${why}`)],
  ])("for %s offers to remove what can't be opened, asks first, and goes once it is removed", async (_, notice) => {
    signInFor();
    const b = installFakeBridge({
      sealed_elsewhere: { notes: 0, conversations: 3, screenshots: 1, records: 0 },
      sealed_elsewhere_remove: { notes: 0, conversations: 3, screenshots: 1, records: 0 },
    });
    let gone = 0;
    const { el } = await mount(<LiveNotice notice={notice} limit={null} live={{ dismissNotice: () => gone++ }} />);
    expect(el.querySelector(".live-notice").textContent).toContain(why);
    await click(byText(el, "button", "Remove what can't be opened"));
    const dialog = () => document.querySelector('[role="alertdialog"]');
    await until(() => expect(dialog()).not.toBeNull());
    expect([...dialog().querySelectorAll("li")].map((li) => li.textContent)).toEqual(["3 kept conversations", "1 kept screenshot"]);
    expect(gone).toBe(0);
    await click(byText(dialog(), "button", "Remove"));
    expect(b.called("sealed_elsewhere_remove")).toEqual([{ workspaceId: "ws1" }]);
    await until(() => expect(gone).toBe(1));
  });

  it("is not offered beside a notice of another kind", async () => {
    for (const notice of [TEXT.keptFailed, keepFailedNotice("disk_full: No space left on device")]) {
      const { el } = await mount(<LiveNotice notice={notice} limit={null} live={{ dismissNotice: () => {} }} />);
      expect(queryByText(el, "button", "Remove what can't be opened")).toBeNull();
      await unmountAll();
    }
  });
});
