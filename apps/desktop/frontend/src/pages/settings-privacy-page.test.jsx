import { describe, expect, it } from "vitest";
import { act } from "react";
import { signedInPageTests } from "../testing/signedInPage.js";
import { byText, chooseOption, click, mount, selectValue } from "../testing/render.jsx";
import { BUILT_IN, fakeAccountService, pageBridge } from "../components/settings/testing.js";
import { exportMarkdown, RETENTION_PREFIX } from "../components/settings/privacyData.js";
import { SettingsPrivacyPage } from "./settings-privacy-page.jsx";

signedInPageTests();

const dialog = (el) => el.querySelector('[role="alertdialog"]');
const confirmWith = (el, label) => click(byText(dialog(el), "button", label));

function bridge(script = {}) {
  return pageBridge({
    account_service_address: BUILT_IN,
    kept_remove_all: 2,
    private_session_delete_all: 3,
    desktop_remove_account_data: null,
    ...script,
  });
}

describe("removals", () => {
  it.each([
    ["Delete kept conversations", "Delete", [["kept_remove_all", { workspaceId: "ws1" }]]],
    ["Reset practice progress", "Reset progress", [["private_session_delete_all", {}]]],
    [
      "Remove this computer's data",
      "Remove everything",
      [
        ["kept_remove_all", { workspaceId: "ws1" }],
        ["private_session_delete_all", {}],
        ["desktop_remove_account_data", { alsoThisComputer: true }],
      ],
    ],
  ])("%s runs only after the confirmation", async (button, confirm, expected) => {
    const b = bridge();
    fakeAccountService({});
    const { el } = await mount(<SettingsPrivacyPage />);
    const removals = () => b.calls.filter(([c]) => ["kept_remove_all", "private_session_delete_all", "desktop_remove_account_data"].includes(c));
    await click(byText(el, "button", button));
    await confirmWith(el, "Cancel");
    expect(removals()).toEqual([]);
    await click(byText(el, "button", button));
    await confirmWith(el, confirm);
    expect(removals()).toEqual(expected);
    expect(dialog(el)).toBeNull();
    expect(el.querySelector('[role="status"]').textContent).toMatch(/^Removed /);
  });

  it("a failed step says what was and was not removed, and the other steps still run", async () => {
    const b = bridge({
      private_session_delete_all: () => {
        throw "private sessions lock poisoned";
      },
    });
    fakeAccountService({});
    const { el } = await mount(<SettingsPrivacyPage />);
    await click(byText(el, "button", "Remove this computer's data"));
    await confirmWith(el, "Remove everything");
    expect(b.called("desktop_remove_account_data")).toEqual([{ alsoThisComputer: true }]);
    const text =
      "Removed the conversations kept on this computer, the search index, notes and kept copies of files. Not removed: the private sessions and practice history (private sessions lock poisoned).";
    expect(dialog(el).querySelector('[role="alert"]').textContent).toBe(text);
    expect(el.querySelector('.settings-section > [role="alert"]').textContent).toBe(text);
  });
});

describe("retention", () => {
  it("applies a period after the confirmation and keeps it; keeping everything deletes nothing", async () => {
    const b = bridge({ private_session_apply_retention: 4 });
    fakeAccountService({});
    const { el } = await mount(<SettingsPrivacyPage />);
    const pick = (v) => chooseOption(el.querySelector('[role="combobox"][name="retention"]'), v);
    await pick("90");
    await confirmWith(el, "Cancel");
    expect(b.called("private_session_apply_retention")).toEqual([]);
    await pick("90");
    await confirmWith(el, "Delete older history");
    expect(b.called("private_session_apply_retention")).toEqual([{ retentionDays: 90 }]);
    expect(localStorage.getItem(RETENTION_PREFIX + "ws1")).toBe("90");
    await pick("0");
    await confirmWith(el, "Keep everything");
    expect(b.called("private_session_apply_retention")).toHaveLength(1);
    expect(localStorage.getItem(RETENTION_PREFIX + "ws1")).toBe("0");
  });

  it("a stored period that is not offered reads as keeping everything", async () => {
    localStorage.setItem(RETENTION_PREFIX + "ws1", "7");
    bridge();
    fakeAccountService({});
    const { el } = await mount(<SettingsPrivacyPage />);
    expect(selectValue(el.querySelector('[role="combobox"][name="retention"]'))).toBe("0");
  });
});

const fileNameOf = (headers) => new TextDecoder().decode(Uint8Array.from(atob(headers["x-file-name"]), (c) => c.charCodeAt(0)));
// Paths stand in direction isolates inside a sentence.
const plain = (text) => text.replace(/[\u2066-\u2069]/g, "");

describe("export", () => {
  const SESSION = { id: "p1", endedAtMs: 1_700_000_000_000, questions: 1, answered: 1, skipped: 0 };

  it.each([
    ["JSON", "Export as JSON", /\.json$/, (text) => expect(JSON.parse(text).privateSessions[0].items[0].question).toBe("What is a lock?")],
    ["Markdown", "Export as Markdown", /\.md$/, (text) => expect(text).toContain("**Q:** What is a lock?\n\n**A:** It guards data.")],
  ])("saves every private session and kept conversation as %s through the save dialog", async (_, button, name, check) => {
    const b = bridge({
      private_session_list: (a) => (a.before ? { sessions: [], total: 1 } : { sessions: [SESSION], total: 1 }),
      private_session_get: { ...SESSION, items: [{ kind: "answered", question: "What is a lock?", answer: "It guards data." }] },
      kept_list: [{ id: "k1", kept_at_ms: 1_700_000_000_000, turns: 1 }],
      kept_get: JSON.stringify({ v: 1, turns: [{ q: "Why queues?", a: "Back pressure." }] }),
      export_save: (_, headers) => `/home/ada/Documents/${fileNameOf(headers)}`,
    });
    fakeAccountService({});
    const { el } = await mount(<SettingsPrivacyPage />);
    await click(byText(el, "button", button));
    const [, body, headers] = b.calls.find(([c]) => c === "export_save");
    const fileName = fileNameOf(headers);
    expect(fileName).toMatch(name);
    const text = new TextDecoder().decode(body);
    check(text);
    expect(text).toContain("Why queues?");
    // Where it went, in the user's words.
    expect(plain(el.textContent)).toContain(`Saved to ~/Documents/${fileName}.`);
  });

  it("a failed export and a cancelled save say so", async () => {
    bridge({ private_session_list: () => Promise.reject("database is locked") });
    fakeAccountService({});
    const { el } = await mount(<SettingsPrivacyPage />);
    await click(byText(el, "button", "Export as JSON"));
    expect(el.textContent).toContain("Couldn't export: database is locked");
    bridge({ private_session_list: { sessions: [], total: 0 }, kept_list: [], export_save: null });
    await click(byText(el, "button", "Export as Markdown"));
    expect(el.textContent).toContain("The export was not saved.");
    expect(exportMarkdown({ exportedAtMs: 0, privateSessions: [], keptConversations: [] })).toContain("## Private sessions\n\nNone.");
  });
});

describe("the account", () => {
  it("only an online account can be deleted, after the confirmation, and then this computer's data goes too", async () => {
    const b = bridge({ account_service_address: "http://127.0.0.1:9", desktop_wipe_local_data: null, session_token_clear: null, retrieval_set_account: null });
    const svc = fakeAccountService({ "DELETE /account": { deleted: true } });
    const { el } = await mount(<SettingsPrivacyPage />);
    await click(byText(el, "button", "Delete your account"));
    await confirmWith(el, "Delete my account");
    expect(svc.called("DELETE /account")).toHaveLength(1);
    expect(b.called("desktop_wipe_local_data")).toEqual([{}]);
    expect(location.pathname + location.search).toBe("/signin?reason=account_deleted");
  });

  it("the built-in account offers no account deletion", async () => {
    bridge();
    fakeAccountService({});
    const { el } = await mount(<SettingsPrivacyPage />);
    expect(el.textContent).not.toContain("Delete your account");
  });
});
