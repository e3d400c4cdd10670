import { afterEach, describe, expect, it } from "vitest";
import { act, useState } from "react";
import { click, key, mount, unmountAll } from "../testing/render.jsx";
import { Select } from "./Select.jsx";

const OPTIONS = [
  { value: "en", label: "English" },
  { value: "de", label: "German" },
  { value: "da", label: "Danish" },
  { value: "fr", label: "French" },
];

function Chooser({ seen }) {
  const [value, setValue] = useState("de");
  return (
    <label>
      Language{" "}
      <Select
        name="language"
        value={value}
        options={OPTIONS}
        onChange={(v) => {
          seen.push(v);
          setValue(v);
        }}
      />
    </label>
  );
}

const list = () => document.querySelector('[role="listbox"]');
const active = (button) => button.getAttribute("aria-activedescendant") && document.getElementById(button.getAttribute("aria-activedescendant")).textContent;

afterEach(unmountAll);

describe("the page's drop-down", () => {
  it("shows the chosen option, opens its list on the theme's surface and chooses by click", async () => {
    const seen = [];
    const { el } = await mount(<Chooser seen={seen} />);
    const button = el.querySelector('[role="combobox"]');
    expect(button.textContent).toBe("German");
    expect(list()).toBeNull();
    expect(el.querySelector("select")).toBeNull();
    await click(button);
    expect(button.getAttribute("aria-expanded")).toBe("true");
    expect([...list().querySelectorAll('[role="option"]')].map((o) => [o.textContent, o.getAttribute("aria-selected")])).toEqual([
      ["English", "false"],
      ["German", "true"],
      ["Danish", "false"],
      ["French", "false"],
    ]);
    await click(list().querySelectorAll('[role="option"]')[3]);
    expect(seen).toEqual(["fr"]);
    expect(list()).toBeNull();
    expect(button.getAttribute("data-value")).toBe("fr");
  });

  it("moves with the arrow keys, Home, End and letters, chooses with Enter and closes with Esc without choosing", async () => {
    const seen = [];
    const { el } = await mount(<Chooser seen={seen} />);
    const button = el.querySelector('[role="combobox"]');
    await key(button, "ArrowDown");
    expect(active(button)).toBe("German");
    await key(button, "ArrowDown");
    expect(active(button)).toBe("Danish");
    await key(button, "End");
    await key(button, "ArrowDown");
    expect(active(button)).toBe("French");
    await key(button, "Home");
    expect(active(button)).toBe("English");
    // Letters move on to the next option that begins with them.
    await key(button, "d");
    expect(active(button)).toBe("Danish");
    await key(button, "Escape");
    expect(list()).toBeNull();
    expect(seen).toEqual([]);
    await key(button, "Enter");
    await key(button, "ArrowUp");
    await key(button, "Enter");
    expect(seen).toEqual(["en"]);
  });

  it("closes when the pointer goes down elsewhere", async () => {
    const { el } = await mount(
      <div>
        <Chooser seen={[]} />
        <p>elsewhere</p>
      </div>,
    );
    await click(el.querySelector('[role="combobox"]'));
    expect(list()).not.toBeNull();
    await act(async () => el.querySelector("p").dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(list()).toBeNull();
  });
});
