import { afterEach, describe, expect, it } from "vitest";
import { byText, click, mount, unmountAll } from "../../testing/render.jsx";
import { guideSteps } from "../../lib/guide.js";
import { FirstRunGuide } from "./FirstRunGuide.jsx";

afterEach(() => unmountAll());

describe("the first-run guide", () => {
  it.each([[true], [false]])("promises no second screen, which no phone can sign in to follow yet (connected: %s)", (connected) => {
    const all = [true, false].map((desktop) => guideSteps(desktop, { connected }).map((s) => `${s.title}: ${s.text}`).join("\n")).join("\n");
    expect(all).not.toMatch(/phone/i);
  });

  it("leaves out a step's link to the page already open", async () => {
    const { el } = await mount(<FirstRunGuide desktop={false} onClose={() => {}} here="/knowledge" />);
    await click(byText(el, "button", "Next"));
    expect(el.querySelector("h2").textContent).toBe("Add your notes or code");
    expect(el.querySelector("a")).toBeNull();
    await click(byText(el, "button", "Next"));
    expect(el.querySelector("a").textContent).toBe("Go to Practice");
  });
});

describe("the guide's steps and buttons", () => {
  const walk = async (el, title) => {
    while (el.querySelector("h2").textContent.replace("Done", "") !== title) await click(byText(el, "button", "Next"));
  };

  it.each([
    [false, "Connect this computer to your account so live sessions can run here.", "Go to Home", false],
    [true, "This computer is connected to your account: live sessions can run here.", null, true],
  ])("with this computer connected %s, its step reads %j", async (connected, text, link, done) => {
    const { el } = await mount(<FirstRunGuide desktop connected={connected} onClose={() => {}} here="/live" />);
    await walk(el, "Connect this computer");
    const dialog = el.querySelector('[role="dialog"]');
    expect(dialog.querySelector(".guide-body").textContent).toContain(text);
    expect(dialog.querySelector("a") ? dialog.querySelector("a").textContent : null).toBe(link);
    expect(dialog.querySelector(".badge") !== null).toBe(done);
  });

  it("has one primary button, Next then Done, and no Skip on the last step", async () => {
    let closed = 0;
    const { el } = await mount(<FirstRunGuide desktop={false} onClose={() => closed++} here="/home" />);
    const buttons = () => [...el.querySelectorAll(".dialog-buttons button")].map((b) => `${b.textContent}${b.classList.contains("primary") ? "*" : ""}`);
    expect(buttons()).toEqual(["Skip the guide", "Next*"]);
    await click(byText(el, "button", "Next"));
    expect(buttons()).toEqual(["Skip the guide", "Back", "Next*"]);
    await walk(el, "Start a live session");
    expect(buttons()).toEqual(["Back", "Done*"]);
    await click(byText(el, "button", "Done"));
    expect(closed).toBe(1);
  });
});
