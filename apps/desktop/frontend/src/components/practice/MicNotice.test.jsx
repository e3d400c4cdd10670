import { describe, expect, it, vi } from "vitest";
import { byText, click, mount } from "../../testing/render.jsx";
import { signedInPageTests } from "../../testing/signedInPage.js";
import { MicNotice } from "./MicNotice.jsx";

signedInPageTests();

describe("the microphone notice while recording", () => {
  it("shows the diagnosis and its restart only while the microphone is not heard", async () => {
    const restartMic = vi.fn();
    const silent = { mic: { status: "silent", text: "Your microphone is muted.", fix: "Unmute it in Settings.", action: "Restart microphone" }, restartMic };
    const { el } = await mount(<MicNotice checks={silent} />);
    expect(el.textContent).toContain("Your microphone is muted.Unmute it in Settings.");
    await click(byText(el, "button", "Restart microphone"));
    expect(restartMic).toHaveBeenCalled();
    const heard = await mount(<MicNotice checks={{ mic: { status: "heard", text: "Hearing you" }, restartMic }} />);
    expect(heard.el.textContent).toBe("");
  });
});
