// The compact answers window's switches: offered only where the desktop can
// keep a window on top, and pass-through only with a key that brings it back.
import { afterEach, describe, expect, it } from "vitest";
import { click, mount, until, unmountAll } from "../testing/render.jsx";
import { installFakeBridge, removeFakeBridge } from "../testing/fakeBridge.js";
import { LiveCompactPage } from "./LiveCompactPage.jsx";

afterEach(async () => {
  await unmountAll();
  removeFakeBridge();
});

const STATE = { active: true, clickThroughKey: "Ctrl+Alt+T", privateSession: false, answers: [] };
const WAYLAND = { shortcuts: "global shortcuts are not available on Wayland", keepOnTop: "windows cannot be kept on top of others on Wayland" };
const switchNamed = (el, name) => [...el.querySelectorAll("label")].find((l) => l.textContent.trim() === name)?.querySelector("input");

describe("the compact window", () => {
  it("offers neither switch where no window stays on top, and says why", async () => {
    const b = installFakeBridge({ live_compact_window_state: STATE, desktop_limits: WAYLAND });
    const { el } = await mount(<LiveCompactPage />);
    await until(() =>
      expect(el.textContent).toContain(
        "Keep on top and letting clicks pass through are not available on Wayland sessions: Wayland lets no app keep its window above the others.",
      ),
    );
    expect(el.querySelectorAll("input[role=switch]")).toHaveLength(0);
    expect(el.textContent).not.toContain("Ctrl+Alt+T");
    expect(b.called("live_compact_window_set_on_top")).toEqual([]);
  });

  it.each([
    ["global shortcuts work", null, false],
    ["no key can bring the window back", "global shortcuts are not available", true],
  ])("lets clicks pass through only where %s", async (_, shortcuts, disabled) => {
    installFakeBridge({
      live_compact_window_state: STATE,
      desktop_limits: { shortcuts, keepOnTop: null },
      live_compact_window_set_on_top: null,
      live_compact_window_set_click_through: ({ on }) => on,
    });
    const { el } = await mount(<LiveCompactPage />);
    await until(() => expect(switchNamed(el, "Keep on top")).toBeTruthy());
    await click(switchNamed(el, "Keep on top"));
    expect(switchNamed(el, "Let clicks pass through").disabled).toBe(disabled);
    if (!disabled) {
      await click(switchNamed(el, "Let clicks pass through"));
      await until(() => expect(el.textContent).toContain("Clicks pass through this window. Press Ctrl+Alt+T to use it again."));
    }
  });
});

describe("the compact window's answers", () => {
  it("shows a card holding only the closest passage apart, never as its answer", async () => {
    const answers = [
      { id: "c2", question: "Who won the match?", text: "", done: true, error: null, closest: "Refunds take five days." },
      { id: "c1", question: "When do refunds arrive?", text: "In five days.", done: true, error: null },
    ];
    installFakeBridge({ live_compact_window_state: { ...STATE, answers }, desktop_limits: { shortcuts: null, keepOnTop: null } });
    const { el } = await mount(<LiveCompactPage />);
    await until(() => expect(el.querySelectorAll("ol > li")).toHaveLength(2));
    const shown = [...el.querySelectorAll("ol > li p")].map((p) => [p.className, p.textContent]);
    expect(shown).toEqual([
      ["compact-closest", "Closest in your material: Refunds take five days."],
      ["", "In five days."],
    ]);
  });
});
