import { describe, expect, it, vi } from "vitest";
import { act } from "react";
import { signedInPageTests } from "../testing/signedInPage.js";
import { byText, chooseOption, click, mount, queryByText, selectOptions, selectValue, settle, submit, type, until } from "../testing/render.jsx";
import { BUILT_IN, fakeAccountService, ME, pageBridge } from "../components/settings/testing.js";
import { LIVE_SETTINGS, LIVE_SETTINGS_PREFIX, readLiveSettings } from "../lib/liveSettings.js";
import { THEME_KEY } from "../lib/theme.js";
import { NOTIFY_KEY, notificationWanted } from "../lib/notificationPrefs.js";
import { SettingsLayoutPage } from "./settings-layout-page.jsx";
import { SettingsAnswersPage } from "./settings-answers-page.jsx";
import { SettingsAppearancePage } from "./settings-appearance-page.jsx";
import { SettingsNotificationsPage } from "./settings-notifications-page.jsx";
import { SettingsAccountPage } from "./settings-account-page.jsx";
import { SettingsDevicesPage } from "./settings-devices-page.jsx";
import { SettingsAdminPage } from "./settings-admin-page.jsx";

signedInPageTests();

const sectionLinks = (el) => [...el.querySelectorAll('nav[aria-label="Settings sections"] a')].map((a) => a.textContent);

const choose = chooseOption;

describe("settings layout", () => {
  it.each([
    ["a member on the desktop", true, [], ["Account", "Devices", "Answers", "Appearance", "Notifications", "Privacy", "This computer"]],
    ["a prompt manager on the desktop", true, ["prompt:manage"], ["Account", "Devices", "Answers", "Appearance", "Notifications", "Privacy", "This computer", "Administration"]],
    ["a member in a browser", false, ["answer-engine:configure"], ["Account", "Devices", "Answers", "Appearance", "Notifications", "Privacy"]],
  ])("lists the sections of %s", async (_, desktop, permissions, expected) => {
    if (desktop) pageBridge();
    fakeAccountService({ "GET /me": { ...ME, workspace: { ...ME.workspace, permissions } } });
    const { el } = await mount(
      <SettingsLayoutPage section="answers">
        <p>inside</p>
      </SettingsLayoutPage>,
    );
    expect(sectionLinks(el)).toEqual(expected);
    expect(el.querySelector('a[aria-current="page"]').getAttribute("href")).toBe("/settings/answers");
    expect(el.textContent).toContain("inside");
  });

  it("leaves Administration out when the profile can't be read", async () => {
    pageBridge();
    fakeAccountService({});
    const { el } = await mount(<SettingsLayoutPage section="account" />);
    expect(sectionLinks(el)).not.toContain("Administration");
  });
});

describe("answers settings", () => {
  it("shows the stored choices, an unknown stored value as its default, and stores each change where the live page reads it", async () => {
    localStorage.setItem(LIVE_SETTINGS_PREFIX + "ws1", JSON.stringify({ liveLanguage: "de", answerSource: "somewhere" }));
    fakeAccountService({ "GET /live/settings": { cloudAnswers: true, cloudSpeech: true } });
    const { el } = await mount(<SettingsAnswersPage />);
    const select = (name) => el.querySelector(`[role="combobox"][name="${name}"]`);
    // Once the account has said it has cloud speech.
    await until(() => expect(select("cloudSpeechProvider")).not.toBeNull());
    expect(selectValue(select("liveLanguage"))).toBe("de");
    expect(selectValue(select("answerSource"))).toBe("local_first_cloud");
    for (const [field, value] of [
      ["answerSource", "private"],
      ["speech", "cloud"],
      ["answerStyle", "brief"],
      ["codeLanguage", "rust"],
      ["micQuestions", "off"],
      ["cloudSpeechProvider", "openai"],
    ]) {
      await choose(select(field), value);
      expect(readLiveSettings("ws1")[field]).toBe(value);
    }
    expect(el.textContent).toContain("Private sessions run in English");
    expect(localStorage.getItem("brisvander.micQuestions.ws1")).toBe("off");
  });

  it("lays each setting out as a row, as the other settings pages do: its name and what it is for, then its choice", async () => {
    fakeAccountService({ "GET /live/settings": { cloudAnswers: true, cloudSpeech: true } });
    const { el } = await mount(<SettingsAnswersPage />);
    await until(() => expect(el.querySelector('[role="combobox"][name="cloudSpeechProvider"]')).not.toBeNull());
    const rows = [...el.querySelectorAll('ul.rows[aria-label="Answer settings"] > li.row-item')];
    expect(rows.map((r) => r.querySelector(".row-label > label").textContent)).toEqual(["Live language", "Speech to text", "Answer source", "Answer style", "Code language", "Answer my own questions", "Cloud speech to text"]);
    for (const row of rows) {
      const control = row.querySelector(".row-value [id]");
      expect(row.querySelector(".row-label > label").getAttribute("for")).toBe(control.id);
      const help = row.querySelector(".row-label > .row-detail");
      if (help) expect(control.getAttribute("aria-describedby")).toBe(help.id);
    }
    expect(el.querySelector(".form-grid")).toBeNull();
  });

  it("with an account that offers no Cloud AI answers, says that answers come from this computer only", async () => {
    localStorage.setItem(LIVE_SETTINGS_PREFIX + "ws1", JSON.stringify({ answerSource: "always_cloud" }));
    pageBridge({ account_service_address: BUILT_IN });
    fakeAccountService({});
    const { el } = await mount(<SettingsAnswersPage />);
    // A setting left with one choice is said as text, with no drop-down of one.
    const said = (name) => el.querySelector(`output[name="${name}"]`);
    await until(() => expect(said("answerSource")).not.toBeNull());
    expect(said("answerSource").textContent).toBe("Only this computer");
    expect(el.querySelector('[role="combobox"][name="answerSource"]')).toBeNull();
    expect(el.textContent).toContain("Private sessions run in English on this computer only.");
    // Nor cloud speech: no cloud service to choose, English only, and nothing promised of the cloud.
    const options = (name) => selectOptions(el.querySelector(`[role="combobox"][name="${name}"]`));
    expect(el.querySelector('[name="cloudSpeechProvider"]')).toBeNull();
    expect(said("liveLanguage").textContent).toBe("English");
    expect(el.querySelector('[role="combobox"][name="liveLanguage"]')).toBeNull();
    // Every session turns speech into text here: no place is offered to choose.
    expect(said("speech").textContent).toBe("On this computer");
    expect(el.querySelector('[role="combobox"][name="speech"]')).toBeNull();
    expect(el.textContent).not.toMatch(/cloud/i);
  });

  // The account's answer is held: until it comes only what works on every
  // account is offered, beside what the user chose and kept.
  it.each([
    ["nothing chosen before", {}, { answerSource: ["private"], speech: ["computer"], liveLanguage: ["en"] }],
    ["Cloud AI, cloud speech and German chosen before", { answerSource: "always_cloud", speech: "cloud", liveLanguage: "de" }, { answerSource: ["private", "always_cloud"], speech: ["computer", "cloud"], liveLanguage: ["en", "de"] }],
  ])("before the account says what it offers, with %s, offers only what works everywhere", async (_, stored, offered) => {
    localStorage.setItem(LIVE_SETTINGS_PREFIX + "ws1", JSON.stringify(stored));
    let answer;
    const held = new Promise((resolve) => (answer = resolve));
    fakeAccountService({ "GET /live/settings": () => held.then(() => ({ cloudAnswers: true, cloudSpeech: true })) });
    const { el } = await mount(<SettingsAnswersPage />);
    // The values offered: a drop-down's, or the one said as text.
    const choices = async (name) => {
      const select = el.querySelector(`[role="combobox"][name="${name}"]`);
      if (select) return selectOptions(select);
      const said = el.querySelector(`output[name="${name}"]`);
      return said ? LIVE_SETTINGS[name].values.filter(([, l]) => l === said.textContent).map(([v]) => v) : [];
    };
    await until(() => expect(fetch).toHaveBeenCalled());
    await settle();
    expect(el.querySelector('[name="cloudSpeechProvider"]')).toBeNull();
    if (!stored.answerSource) expect(el.textContent).not.toMatch(/Cloud AI|Chosen by the kind/);
    for (const [name, values] of Object.entries(offered)) expect((await choices(name)).sort()).toEqual([...values].sort());
    answer();
    await until(() => expect(el.querySelector('[role="combobox"][name="cloudSpeechProvider"]')).not.toBeNull());
    expect(selectValue(el.querySelector('[role="combobox"][name="answerSource"]'))).toBe(stored.answerSource || "local_first_cloud");
  });

  it("says so when the storage refuses a change, and keeps showing what is stored", async () => {
    const { el } = await mount(<SettingsAnswersPage />);
    const spy = vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    await choose(el.querySelector('[role="combobox"][name="answerStyle"]'), "detailed");
    spy.mockRestore();
    expect(el.querySelector('[role="alert"]').textContent).toContain("was not kept");
    expect(selectValue(el.querySelector('[role="combobox"][name="answerStyle"]'))).toBe("by_question");
  });
});

describe("appearance", () => {
  it.each([
    ["dark", false, "dark", "dark"],
    ["light", true, "light", "light"],
    ["system", true, null, "dark"],
    ["system", false, null, "light"],
  ])("choosing %s (system dark: %s) stores %s and applies at once", async (choice, systemDark, stored, applied) => {
    localStorage.setItem(THEME_KEY, choice === "dark" ? "light" : "dark");
    vi.stubGlobal("matchMedia", () => ({ matches: systemDark, addEventListener() {}, removeEventListener() {} }));
    const { el } = await mount(<SettingsAppearancePage />);
    await click(el.querySelector(`input[value="${choice}"]`));
    expect(localStorage.getItem(THEME_KEY)).toBe(stored);
    expect(document.documentElement.getAttribute("data-theme")).toBe(applied);
    expect(el.querySelector(`input[value="${choice}"]`).checked).toBe(true);
  });
});

describe("notifications", () => {
  it("every event notifies until turned off; a broken record reads as all on", async () => {
    localStorage.setItem(NOTIFY_KEY, "[broken");
    const { el } = await mount(<SettingsNotificationsPage />);
    const boxes = [...el.querySelectorAll('input[type="checkbox"]')];
    expect(boxes.map((b) => b.checked)).toEqual([true, true, true, true]);
    await click(el.querySelector('input[name="models"]'));
    expect(notificationWanted("models")).toBe(false);
    expect(notificationWanted("folders")).toBe(true);
    expect(JSON.parse(localStorage.getItem(NOTIFY_KEY))).toMatchObject({ models: false, folders: true });
  });
});

describe("notifications on the desktop", () => {
  it.each([
    // what the update check answers, whether the update row is offered
    ["unsupported", false],
    ["idle", true],
  ])("with updates %s offers the update row: %s", async (status, offered) => {
    pageBridge({ update_check: { status } });
    const { el } = await mount(<SettingsNotificationsPage />);
    const names = () => [...el.querySelectorAll('input[type="checkbox"]')].map((b) => b.name);
    if (offered) await until(() => expect(names()).toContain("updates"));
    else await settle();
    expect(names()).toContain("sessions");
    expect(names().includes("updates")).toBe(offered);
    expect(el.textContent.includes("An update of Brisvander is ready to install")).toBe(offered);
  });
});

describe("account", () => {
  it("with the built-in account shows the profile and leaves out what only an online account has", async () => {
    pageBridge({ account_service_address: BUILT_IN });
    fakeAccountService({ "GET /me": { ...ME, user: { id: "u1", name: "You", email: null } } });
    const { el } = await mount(<SettingsAccountPage />);
    expect(el.textContent).toContain("You");
    expect(el.textContent).toContain("This account lives on this computer only.");
    expect(el.textContent).not.toContain("two-factor");
    // It has no e-mail, so the profile names none.
    expect([...el.querySelectorAll('[aria-label="Profile"] .row-label')].map((l) => l.textContent)).toEqual(["Name: ", "Workspace: "]);
  });

  it("with an online account says its sign-in methods are managed there", async () => {
    pageBridge();
    fakeAccountService({ "GET /me": ME });
    const { el } = await mount(<SettingsAccountPage />);
    expect(el.textContent).toContain("ada@example.com");
    expect(el.textContent).toContain("managed by your online Brisvander account");
  });

  it("signs out to the sign-in page, and says so when signing out fails", async () => {
    pageBridge();
    fakeAccountService({ "GET /me": ME });
    const signOut = vi.fn().mockRejectedValueOnce(new Error("The secret store refused.")).mockResolvedValueOnce();
    const { el } = await mount(<SettingsAccountPage signOut={signOut} />);
    await click(byText(el, "button", "Sign out"));
    expect(el.querySelector('[role="alert"]').textContent).toBe("Couldn't sign out: The secret store refused.");
    await click(byText(el, "button", "Sign out"));
    expect(location.pathname).toBe("/signin");
  });

  it("a failed profile says so", async () => {
    pageBridge();
    fakeAccountService({ "GET /me": () => Promise.reject(Object.assign(new Error("Your sign-in has ended. Sign in again."), { status: 401, code: "auth.invalid_token" })) });
    const { el } = await mount(<SettingsAccountPage />);
    expect(el.textContent).toContain("Couldn't load your profile: Your sign-in has ended. Sign in again.");
  });
});

describe("devices", () => {
  const DEVICES = { devices: [{ id: "dev_1", name: "desk", lastSeenAt: "2026-12-01T10:00:00Z" }, { id: "dev_2", hostname: "laptop", lastSeenAt: "2026-12-01T09:00:00Z" }] };

  it("approves a typed code, refuses a malformed one and shows the service's refusal", async () => {
    pageBridge();
    let refuse = false;
    const svc = fakeAccountService({
      "GET /me": ME,
      "GET /devices": DEVICES,
      "POST /devices/enroll/approve": () => {
        if (refuse) throw Object.assign(new Error("This code expired. Try again."), { status: 410, code: "device.enrollment_not_found" });
        return { approved: true };
      },
    });
    const { el } = await mount(<SettingsDevicesPage search="?code=abcd2345" />);
    const form = el.querySelector('form[aria-label="Approve a code"]');
    expect(form.querySelector("input").value).toBe("ABCD-2345");
    await submit(form);
    expect(svc.called("POST /devices/enroll/approve").map((c) => c.body)).toEqual([{ workspaceId: "ws1", userCode: "ABCD-2345" }]);
    expect(el.textContent).toContain("Approved ABCD-2345.");
    await type(form.querySelector("input"), "ab-1");
    await submit(form);
    expect(el.textContent).toContain("Type the eight characters");
    refuse = true;
    await type(form.querySelector("input"), "WXYZ 7777");
    await submit(form);
    expect(el.querySelector('[role="alert"]').textContent).toBe("Couldn't approve the code: This code expired. Try again.");
  });

  it("lists the connected computers and disconnects one after the confirmation; this computer's own disconnection drops its enrollment", async () => {
    pageBridge({ session_token_clear: null, device_hostname: "desk" });
    localStorage.setItem("brisvander.deviceEnrollment", JSON.stringify({ deviceId: "dev_1", workspaceId: "ws1" }));
    const svc = fakeAccountService({ "GET /me": ME, "GET /devices": DEVICES, "DELETE /devices/dev_2": { removed: true }, "DELETE /devices/dev_1": { removed: true } });
    const { el } = await mount(<SettingsDevicesPage />);
    const items = [...el.querySelectorAll('[aria-label="Connected computers"] li')].map((li) => li.textContent);
    // The computer in use is named as such, not by when it was last seen.
    expect(items[0]).toMatch(/^desk, This computer(Disconnect)?$/);
    expect(items[1]).toMatch(/^laptop, last seen /);
    // The row says this computer is connected; no sentence above it says it again.
    expect(el.textContent).not.toContain("is connected to your account");
    expect(queryByText(el, "h2", "This computer")).toBeNull();
    const disconnect = (i) => el.querySelectorAll('[aria-label="Connected computers"] li button')[i];
    await click(disconnect(1));
    await click(byText(el, "button", "Cancel"));
    expect(svc.called("DELETE /devices/dev_2")).toHaveLength(0);
    await click(disconnect(1));
    await click(byText(el.querySelector('[role="alertdialog"]'), "button", "Disconnect"));
    expect(svc.called("DELETE /devices/dev_2")).toHaveLength(1);
    await click(disconnect(0));
    await click(byText(el.querySelector('[role="alertdialog"]'), "button", "Disconnect"));
    expect(svc.called("DELETE /devices/dev_1")).toHaveLength(1);
    expect(localStorage.getItem("brisvander.deviceEnrollment")).toBeNull();
  });

  it("with the account on this computer offers no other computer to connect, nor to disconnect its one computer", async () => {
    pageBridge({ account_service_address: BUILT_IN, device_hostname: "desk" });
    localStorage.setItem("brisvander.deviceEnrollment", JSON.stringify({ deviceId: "dev_1", workspaceId: "ws1" }));
    fakeAccountService({ "GET /me": ME, "GET /devices": { devices: [DEVICES.devices[0]] } });
    const { el } = await mount(<SettingsDevicesPage />);
    await settle();
    expect(el.textContent).not.toContain("Connect another computer");
    expect(el.querySelector('form[aria-label="Approve a code"]')).toBeNull();
    expect(el.querySelector('[aria-label="Connected computers"]').textContent).toBe("desk, This computer");
    expect(queryByText(el, "button", "Disconnect")).toBeNull();
    expect(el.textContent).not.toContain("Only the workspace's owners and admins");
  });

  it("offers no disconnection to a member", async () => {
    pageBridge();
    fakeAccountService({ "GET /me": { ...ME, workspace: { ...ME.workspace, role: "member" } }, "GET /devices": DEVICES });
    const { el } = await mount(<SettingsDevicesPage />);
    expect(queryByText(el, "button", "Disconnect")).toBeNull();
    expect(el.textContent).toContain("Only the workspace's owners and admins");
  });

  it("a disconnection the service refuses says why", async () => {
    pageBridge();
    fakeAccountService({
      "GET /me": ME,
      "GET /devices": DEVICES,
      "DELETE /devices/dev_2": () => Promise.reject(Object.assign(new Error("That computer is not connected to this account."), { status: 404, code: "device.not_found" })),
    });
    const { el } = await mount(<SettingsDevicesPage />);
    await click(el.querySelectorAll('[aria-label="Connected computers"] li button')[1]);
    await click(byText(el.querySelector('[role="alertdialog"]'), "button", "Disconnect"));
    expect(el.querySelector('[role="alertdialog"] [role="alert"]').textContent).toBe("That computer is not connected to this account.");
  });
});

describe("administration", () => {
  it.each([
    ["without the permission", [], "Administration is for members who manage the workspace's prompts."],
    ["with the permission", ["prompt:manage"], "Interview answers (2 versions, latest 2); used for live"],
  ])("%s", async (_, permissions, text) => {
    fakeAccountService({
      "GET /me": { ...ME, workspace: { ...ME.workspace, permissions } },
      "GET /prompts": { templates: [{ id: "t1", name: "Interview answers", versions: [{ version: 1 }, { version: 2 }], binding: "live" }] },
    });
    const { el } = await mount(<SettingsAdminPage />);
    expect(el.textContent).toContain(text);
  });
});
