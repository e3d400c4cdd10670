import { afterEach, describe, expect, it } from "vitest";
import { act, useEffect, useRef, useState } from "react";
import { byText, click, mount, tab, unmountAll } from "../testing/render.jsx";
import { ConfirmDialog } from "../components/knowledge/ConfirmDialog.jsx";
import { Palette } from "../components/shell/Palette.jsx";
import { RemoteStartListener } from "../components/RemoteStartListener.jsx";
import { ErrorOverlay } from "../components/ErrorOverlay.jsx";
import { keepFocus } from "./focusKeeper.js";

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

describe("the background failure", () => {
  const fail = () => {
    const error = Object.assign(new Error("boom"), { stack: `TypeError: boom\n    at f (${location.origin}/assets/index.js:1:2)` });
    window.dispatchEvent(new ErrorEvent("error", { error, message: error.message }));
  };

  it("keeps the keyboard over a dialog that opens under it, which takes it once the failure is closed", async () => {
    const confirm = (close) => <ConfirmDialog title="Delete this?" confirmLabel="Delete" onConfirm={close} onCancel={close} />;
    const { el } = await mount(
      <>
        <Page dialog={confirm} />
        <ErrorOverlay />
      </>,
    );
    await act(async () => fail());
    const failure = () => el.querySelector(".error-overlay");
    expect(failure().contains(document.activeElement)).toBe(true);
    await click(byText(el, "button", "Open"));
    expect(el.querySelector('[role="alertdialog"]')).not.toBeNull();
    expect(failure().contains(document.activeElement)).toBe(true);
    for (let i = 0; i < 3; i++) expect(failure().contains(await tab())).toBe(true);
    await click(byText(failure(), "button", "Back to the page"));
    expect(failure()).toBeNull();
    expect(document.activeElement.textContent).toBe("Cancel");
  });
});

describe("the keyboard's place", () => {
  function Card() {
    const content = useRef(null);
    const [rated, setRated] = useState(null);
    useEffect(() => keepFocus(content.current), []);
    return (
      <main ref={content}>
        <button>Shorter</button>
        <button aria-pressed={rated === "up"} onClick={() => setRated("up")}>Helpful</button>
        <button aria-pressed={rated === "down"} onClick={() => setRated("down")}>Not helpful</button>
      </main>
    );
  }

  it("goes on from a control clicked where the engine gave it no focus", async () => {
    const { el } = await mount(<Card />);
    const button = byText(el, "button", "Not helpful");
    // A mouse's click, which focuses no button in this engine.
    await act(async () => button.dispatchEvent(new MouseEvent("click", { bubbles: true, button: 0, detail: 1 })));
    expect(button.getAttribute("aria-pressed")).toBe("true");
    expect((await tab({ shift: true })).textContent).toBe("Helpful");
    expect((await tab()).textContent).toBe("Not helpful");
  });
});
