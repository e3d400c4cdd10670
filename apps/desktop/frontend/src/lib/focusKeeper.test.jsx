import { afterEach, describe, expect, it } from "vitest";
import { act, useState } from "react";
import { byText, click, mount, tab, unmountAll } from "../testing/render.jsx";
import { ConfirmDialog } from "../components/knowledge/ConfirmDialog.jsx";
import { Palette } from "../components/shell/Palette.jsx";
import { RemoteStartListener } from "../components/RemoteStartListener.jsx";

afterEach(() => unmountAll());

// A page with a control before and after the dialog, and the button that opens it.
function Page({ dialog }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button>Before</button>
      <button onClick={() => setOpen(true)}>Open</button>
      {open ? dialog(() => setOpen(false)) : null}
      <button>After</button>
    </>
  );
}

const ask = ({ ask }) => {
  ask({ sessionType: "mock_interview" });
  return () => {};
};

describe("a modal dialog", () => {
  it.each([
    ["the confirmation", (close) => <ConfirmDialog title="Delete this?" confirmLabel="Delete" onConfirm={close} onCancel={close} />, "Cancel", ["Cancel", "Delete"], "Cancel"],
    ["the command palette", (close) => <Palette entries={[]} onClose={close} />, "", [""], null],
    ["the phone's start question", (close) => <RemoteStartListener link={{ address: "a", deviceId: "d", refreshToken: "t" }} listen={(o) => (ask(o), close)} />, "Start a session from your phone?", ["Allow", "Not now"], "Not now"],
  ])("%s takes the focus, keeps Tab inside and gives the focus back once closed", async (_, dialog, first, stops, closeWith) => {
    const { el } = await mount(<Page dialog={dialog} />);
    const opener = byText(el, "button", "Open");
    opener.focus();
    await click(opener);
    const box = el.querySelector('[role="dialog"], [role="alertdialog"]');
    expect(box.contains(document.activeElement)).toBe(true);
    expect(document.activeElement.textContent).toContain(first);
    const seen = new Set();
    for (let i = 0; i < 5; i++) seen.add(await tab());
    for (let i = 0; i < 5; i++) seen.add(await tab({ shift: true }));
    expect([...seen].every((s) => box.contains(s))).toBe(true);
    expect([...seen].map((s) => s.textContent).sort()).toEqual(stops);
    if (!closeWith) return;
    await click(byText(box, "button", closeWith));
    await act(async () => {});
    expect(el.querySelector('[role="dialog"], [role="alertdialog"]')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
