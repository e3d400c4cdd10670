import { afterEach, describe, expect, it, vi } from "vitest";
import { byText, click, mount, submit, type, unmountAll } from "../testing/render.jsx";
import { OpenSourceLibraries } from "./OpenSourceLibraries.jsx";
import { ParticipantRequestForm, participantMail } from "./ParticipantRequestForm.jsx";
import { StarBuilder } from "./StarBuilder.jsx";
import { formatLicenceFile } from "./licences.js";
import { takesOver } from "./public.js";

afterEach(unmountAll);

const labelled = (el, label) => byText(el, "span", label).parentElement.querySelector("input, textarea, select");

describe("the STAR answer builder", () => {
  it("joins the parts into one answer, says which are missing and copies it", async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { el } = await mount(<StarBuilder />);
    expect(el.textContent).toContain("Fill in the four parts to see your answer.");
    await type(labelled(el, "Situation"), "Our releases took a week");
    await type(labelled(el, "Result"), "Releases now take a day!");
    expect(el.querySelector(".site-answer").textContent).toBe("Our releases took a week. Releases now take a day!");
    expect(el.textContent).toContain("Still missing: Task, Action.");
    await click(byText(el, "button", "Copy the answer"));
    expect(writeText).toHaveBeenCalledWith("Our releases took a week. Releases now take a day!");
    expect(el.textContent).toContain("Copied.");
  });
});

describe("the participant request", () => {
  it("names every missing field and opens nothing until the request is complete", async () => {
    const open = vi.fn();
    const { el } = await mount(<ParticipantRequestForm open={open} />);
    await submit(el.querySelector("form"));
    expect([...el.querySelectorAll("[role=alert] li")].map((li) => li.textContent)).toEqual([
      "Enter your name.",
      "Enter an e-mail address we can answer.",
      "Say when the conversation took place.",
      "Tick that you have read the privacy policy.",
    ]);
    expect(open).not.toHaveBeenCalled();
    await type(labelled(el, "Your name"), "Ada");
    await type(labelled(el, "Your e-mail"), "ada@example.org");
    await type(labelled(el, "When was the conversation?"), "a call on 3 March");
    await click(el.querySelector("input[type=checkbox]"));
    await submit(el.querySelector("form"));
    expect(el.querySelector("[role=alert]")).toBeNull();
    expect(open).toHaveBeenCalledTimes(1);
    const url = new URL(open.mock.calls[0][0]);
    expect(url.protocol + url.pathname).toBe("mailto:privacy@brisvander.app");
    expect(url.searchParams.get("subject")).toBe("Participant request: A copy of what was kept about me");
    expect(url.searchParams.get("body")).toBe("Request: A copy of what was kept about me\nName: Ada\nE-mail: ada@example.org\nConversation: a call on 3 March\n\n");
    expect(el.textContent).toContain("Your e-mail app opens with the request to privacy@brisvander.app.");
  });

  it("opens the privacy policy in a dialog from its tick", async () => {
    HTMLDialogElement.prototype.showModal ??= function () { this.open = true; };
    const { el } = await mount(<ParticipantRequestForm open={() => {}} />);
    await click(byText(el, "button", "privacy policy"));
    expect(el.querySelector("dialog h2").textContent).toBe("Privacy policy");
    await click(byText(el, "button", "Close"));
    expect(el.querySelector("dialog")).toBeNull();
  });

  it("keeps the user's words whole in the mail, whatever they hold", () => {
    const url = new URL(participantMail({ kind: "delete", name: "A & B", email: "a@b.co", when: "today?", who: "", message: "line 1\n#2 & 100%", privacy: true }));
    expect(url.searchParams.get("body")).toBe("Request: Delete what was kept about me\nName: A & B\nE-mail: a@b.co\nConversation: today?\n\nline 1\n#2 & 100%");
  });
});

describe("the list of open-source software", () => {
  it("groups the licence file's packages by licence, and says so plainly when it cannot load", async () => {
    const text = formatLicenceFile([
      { names: ["react", "scheduler"], text: "MIT License\n\nPermission is hereby granted, free of charge" },
      { names: ["tesseract.js"], text: "Apache License\nVersion 2.0, January 2004" },
    ]);
    const { el } = await mount(<OpenSourceLibraries load={async () => text} />);
    expect([...el.querySelectorAll("h3")].map((h) => h.textContent)).toEqual(["MIT (2)", "Apache-2.0 (1)"]);
    expect(el.textContent).toContain("react, scheduler");
    const failed = await mount(<OpenSourceLibraries load={async () => { throw new Error("404"); }} />);
    expect(failed.el.querySelector("[role=alert]").textContent).toContain("Couldn't load the list of open-source software.");
  });

  it("opens the full texts on the page and closes them again, with no link away to the bare file", async () => {
    const text = formatLicenceFile([{ names: ["react"], text: "MIT License\n\nPermission is hereby granted, free of charge" }]);
    let loads = 0;
    const { el } = await mount(<OpenSourceLibraries load={async () => (loads++ ? text : Promise.reject(new Error("404")))} />);
    expect(el.querySelector("a")).toBeNull();
    await click(byText(el, "button", "Try again"));
    expect(el.querySelector("a")).toBeNull();
    await click(byText(el, "button", "Read the full licence texts"));
    expect(el.querySelector("pre.licence-texts").textContent).toBe(text);
    await click(byText(el, "button", "Hide the full licence texts"));
    expect(el.querySelector("pre")).toBeNull();
    expect(byText(el, "button", "Read the full licence texts")).toBeTruthy();
  });
});

describe("links that the public pages take over", () => {
  it("takes over plain clicks on the site's own pages only", () => {
    const origin = "https://brisvander.app";
    const link = (href, attrs = {}) => {
      const a = document.createElement("a");
      a.href = new URL(href, origin).href;
      for (const [k, v] of Object.entries(attrs)) a.setAttribute(k, v);
      return a;
    };
    const plain = { defaultPrevented: false, button: 0 };
    const cases = [
      [plain, link("/faq"), true],
      [plain, link("/guides/viva-preparation#know-your-work"), true],
      [plain, link("https://example.org/faq"), false],
      [plain, link("/downloads/Brisvander-for-macOS-PLACEHOLDER.txt"), false],
      [plain, link("/open-source-licenses.txt"), false],
      [plain, link("/faq", { target: "_blank" }), false],
      [plain, link("/faq", { download: "" }), false],
      [{ ...plain, ctrlKey: true }, link("/faq"), false],
      [{ ...plain, button: 1 }, link("/faq"), false],
      [{ ...plain, defaultPrevented: true }, link("/faq"), false],
    ];
    for (const [event, a, want] of cases) expect(takesOver(event, a, origin), `${a.href} ${JSON.stringify(event)}`).toBe(want);
  });
});

describe("the parts of a page that depend on the visitor", () => {
  it("offers each system what exists for it", async () => {
    const { DownloadOffer, systemOf } = await import("./islands.jsx");
    const cases = [
      [{ platform: "Linux x86_64", userAgent: "Mozilla/5.0 (X11; Linux x86_64)" }, "Linux", "/install"],
      [{ platform: "MacIntel", userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)" }, "macOS", "/downloads/Brisvander-for-macOS-PLACEHOLDER.txt"],
      [{ userAgentData: { platform: "Windows" }, userAgent: "Mozilla/5.0 (Windows NT 10.0)" }, "Windows", "/downloads/Brisvander-for-Windows-PLACEHOLDER.txt"],
      [{ platform: "Linux armv8l", userAgent: "Mozilla/5.0 (Linux; Android 14)" }, "phone", "/help/use-your-phone-as-a-second-screen"],
    ];
    for (const [nav, system, href] of cases) {
      expect(systemOf(nav), nav.userAgent).toBe(system);
      const { el } = await mount(<DownloadOffer system={system} />);
      expect(el.querySelector("a").getAttribute("href"), system).toBe(href);
    }
    // No phone can sign in to this version, so none is told it can follow a session.
    const phone = await mount(<DownloadOffer system="phone" />);
    expect(phone.el.textContent).toBe("On a phone, Brisvander can't follow a live session yet: see why.");
    const unknown = await mount(<DownloadOffer system={null} />);
    expect(unknown.el.textContent).toBe("");
  });

  it("names the application in the header once the visitor is signed in", async () => {
    const { AuthLink } = await import("./islands.jsx");
    const out = await mount(<AuthLink signedIn={false} />);
    const inside = await mount(<AuthLink signedIn />);
    expect([out.el.textContent, out.el.querySelector("a").getAttribute("href")]).toEqual(["Sign in", "/signin"]);
    expect([inside.el.textContent, inside.el.querySelector("a").getAttribute("href")]).toEqual(["Open Brisvander", "/home"]);
  });
});

describe("the screenshots of the program", () => {
  // The tests run from the front end's folder.
  const PUBLIC = `${process.cwd()}/public`;
  const shown = (html) => [...html.matchAll(/<(?:img|source)\s[^>]*?\b(?:src|srcset)="([^"]+\.webp)"/gi)].map((m) => m[1]);

  it("are committed as WebP of their stated size, and every one is shown by a page, light or dark", async () => {
    const { readFileSync } = await import("node:fs");
    const { renderToStaticMarkup } = await import("react-dom/server");
    const { SCREENSHOTS, THEMES, screenshotFile, webpSize } = await import("./screenshots.js");
    const { PublicPage } = await import("./page-modules.jsx");
    const { PUBLIC_PAGES } = await import("./pages.js");
    const files = SCREENSHOTS.flatMap((s) => THEMES.map((t) => screenshotFile(s.path, t)));
    for (const s of SCREENSHOTS) {
      for (const t of THEMES) {
        const bytes = readFileSync(PUBLIC + screenshotFile(s.path, t));
        expect(webpSize(bytes), `${s.path} ${t}`).toEqual({ width: s.width, height: s.height });
        // Small enough for a page of several of them.
        expect(bytes.length, `${s.path} ${t}`).toBeLessThan(100 * 1024);
      }
      expect(s.alt.length, s.path).toBeGreaterThan(20);
    }
    const onPages = new Set(PUBLIC_PAGES.flatMap((p) => shown(renderToStaticMarkup(<PublicPage path={p.path} />))));
    expect([...onPages].sort()).toEqual([...files].sort());
    // The names the tour's pictures go by.
    expect(files.filter((f) => f.startsWith("/tour/")).sort()).toEqual(
      ["ask", "live-answers", "phone", "practice", "private", "sources"].flatMap((n) => [`/tour/${n}-dark.webp`, `/tour/${n}-light.webp`]),
    );
  });

  it("are drawn in the page's own theme, not the system's scheme, with their alt text, and the tour's buttons choose one", async () => {
    const { Tour } = await import("./Tour.jsx");
    const { el } = await mount(<Tour only={["practice", "phone"]} interactive />);
    // Both themes' pictures, each marked with its theme for the style sheet to show one; no
    // source follows the system's scheme, which is not the page's.
    const pictures = () => [...el.querySelectorAll("picture")].map((p) => [...p.querySelectorAll("img")].map((i) => [i.getAttribute("src"), i.getAttribute("data-shot-theme")]));
    expect(pictures()).toEqual([
      [["/tour/practice-light.webp", "light"], ["/tour/practice-dark.webp", "dark"]],
      [["/tour/phone-light.webp", "light"], ["/tour/phone-dark.webp", "dark"]],
    ]);
    expect(el.querySelector("source")).toBeNull();
    expect(el.querySelector('img[src="/tour/phone-light.webp"]').getAttribute("alt")).toMatch(/^A phone following a live session/);
    // Each picture, in either theme, has its size and its words, so the page does not move as it loads.
    for (const theme of ["light", "dark"]) {
      const imgs = [...el.querySelectorAll(`img[data-shot-theme="${theme}"]`)];
      expect(imgs.map((i) => [i.getAttribute("width"), i.getAttribute("height")])).toEqual([["1280", "800"], ["390", "760"]]);
      expect(imgs.every((i) => i.getAttribute("alt") && i.getAttribute("loading") === "lazy")).toBe(true);
    }
    await click(byText(el, "button", "Dark"));
    expect(pictures()).toEqual([[["/tour/practice-dark.webp", null]], [["/tour/phone-dark.webp", null]]]);
    await click(byText(el, "button", "Light"));
    expect(pictures()).toEqual([[["/tour/practice-light.webp", null]], [["/tour/phone-light.webp", null]]]);
  });
});
