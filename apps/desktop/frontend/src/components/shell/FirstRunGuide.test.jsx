import { afterEach, describe, expect, it } from "vitest";
import { byText, click, mount, unmountAll } from "../../testing/render.jsx";
import { guideSteps } from "../../lib/guide.js";
import { FirstRunGuide } from "./FirstRunGuide.jsx";

afterEach(() => unmountAll());

describe("the first-run guide", () => {
  it("promises a phone only where the account lets one follow", () => {
    const all = (phone) => guideSteps(true, { phone }).map((s) => `${s.title}: ${s.text}`).join("\n");
    expect(all(true)).toContain("your phone can follow them");
    expect(all(true)).toContain("Follow along on your phone");
    expect(all(false)).not.toMatch(/phone/i);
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
