import { describe, expect, it } from "vitest";
import { act } from "react";
import { signedInPageTests } from "../testing/signedInPage.js";
import { byText, click, mount, queryByText, settle, until } from "../testing/render.jsx";
import { removeFakeBridge } from "../testing/fakeBridge.js";
import { BUILT_IN, fakeAccountService, pageBridge, REMOTE } from "../components/settings/testing.js";
import { createModelsStore } from "../lib/bindings/models.js";
import { SHORTCUTS_KEY } from "../lib/bindings/audioInput.js";
import { computerCalls, EGRESS_PAGE, ledgerPage } from "../components/settings/computerCalls.js";
import { MicrophoneSection } from "../components/settings/MicrophoneSection.jsx";
import { SPEECH_MODEL_LINK } from "../lib/bindings/transcriptionBridge.js";
import { SettingsComputerPage } from "./settings-computer-page.jsx";
import { clockText, dateTimeText } from "../lib/time.js";

signedInPageTests();

function bridge(script = {}) {
  return pageBridge({
    capture_session_mic_name: null,
    audio_default_input_name: "USB Microphone",
    capture_permission_status: { microphone: "granted", system_audio: "not_required" },
    speech_model_state: { status: "ready", sizeBytes: 40_000_000, doneBytes: 40_000_000 },
    folder_grant_list: [],
    note_list: [],
    originals_cached_bytes: 0,
    desktop_account_data_bytes: 0,
    list_egress_ledger: [],
    egress_summary: [],
    disk_encryption_status: "on",
    autostart_state: { enabled: false, offered: true },
    update_check: { status: "unsupported", version: null, notes: null },
    ...script,
  });
}

const view = () => mount(<SettingsComputerPage modelsStore={createModelsStore()} />);
const section = (el, title) => byText(el, "h2", title).parentElement;

describe("this computer", () => {
  it("reads each section from the bridge", async () => {
    bridge({
      folder_grant_list: [{ source_id: "s1", display_path: "~/notes", file_count: 12, chunk_count: 340 }],
      note_list: [{ id: "note-1", kept_at_ms: 1, pinned: false, note: JSON.stringify({ v: 1, text: "Remember", link: null, question: null, tags: [], source: "card" }) }],
      originals_cached_bytes: 2_500_000,
      desktop_account_data_bytes: 3_000_000,
      disk_encryption_status: "off",
    });
    const { el } = await view();
    expect(section(el, "Microphone").textContent).toContain("Brisvander listens with USB Microphone.");
    const kept = section(el, "Kept on this computer").textContent;
    expect(kept).toContain("Folders: 1, 12 files, 340 passages");
    expect(kept).toContain("Notes: 1");
    expect(kept).toContain("Copies of your knowledge bases' files: 2.5 MB");
    expect(kept).toContain("in all: 3.0 MB");
    expect(section(el, "Disk encryption").textContent).toContain("isn't encrypted");
    expect(section(el, "Updates").textContent).toContain("Brisvander can't update itself on this system.");
    expect(section(el, "Live shortcuts").textContent).toContain("Ctrl+Alt+S");
  });

  it("writes the counts kept here in the number format the pages share", async () => {
    bridge({
      folder_grant_list: [
        { source_id: "s1", display_path: "/home/u/Documents", file_count: 6004, chunk_count: 6004 },
        { source_id: "s2", display_path: "/home/u/notes", file_count: 1, chunk_count: 1200 },
      ],
    });
    const { el } = await view();
    const kept = section(el, "Kept on this computer");
    expect(kept.textContent).toContain("Folders: 2, 6,005 files, 7,204 passages");
    expect([...kept.querySelectorAll(".kept-folders li")].map((li) => li.textContent.replace(/[\u2068\u2069]/g, ""))).toEqual(["~/Documents: 6,004 files", "~/notes: 1 file"]);
    expect(kept.textContent).not.toMatch(/\d{4}/);
  });

  it("shows no total of synced knowledge while nothing is synced", async () => {
    bridge({ index_bundle_synced_list: [], originals_cached_bytes: 0, desktop_account_data_bytes: 353 });
    const { el } = await view();
    await until(() => section(el, "Kept on this computer").textContent.includes("Synced knowledge:"));
    const kept = section(el, "Kept on this computer").textContent;
    expect(kept).toContain("Synced knowledge: nothing is synced to this computer.");
    expect(kept).not.toContain("353");
  });

  it.each([
    // account, what is synced here, the rows of what is kept
    ["on this computer", { originals_cached_bytes: 0, index_bundle_synced_list: [] }, ["Folders: none", "Notes: 0"]],
    ["on this computer, with copies an earlier account synced", { originals_cached_bytes: 2_500_000, index_bundle_synced_list: [], desktop_account_data_bytes: 3_000_000 }, ["Folders: none", "Notes: 0", "Copies of your knowledge bases' files: 2.5 MB", "Synced knowledge and copies in all: 3.0 MB"]],
    ["online", { originals_cached_bytes: 0, index_bundle_synced_list: [] }, ["Folders: none", "Notes: 0", "Copies of your knowledge bases' files: 0 bytes", "Synced knowledge: nothing is synced to this computer."]],
  ])("with the account %s lists only what can be kept here", async (account, script, want) => {
    bridge({ ...script, ...(account.startsWith("on this computer") ? { account_service_address: BUILT_IN } : {}) });
    const { el } = await view();
    const rows = () => [...section(el, "Kept on this computer").querySelectorAll(".kept-rows > li")].map((li) => li.textContent);
    await until(() => expect(rows()).toEqual(want));
  });

  it.each([
    ["disk encryption", { disk_encryption_status: () => Promise.reject("lsblk failed") }, "Disk encryption", "Couldn't check disk encryption: lsblk failed"],
    ["the kept folders", { folder_grant_list: () => Promise.reject("index lock poisoned") }, "Kept on this computer", "Folders: couldn't be read (index lock poisoned)"],
    ["the login setting", { autostart_state: () => Promise.reject("no session bus") }, "Launch at login", "Couldn't read the login setting: no session bus"],
    ["the update status", { update_check: () => Promise.reject("feed unreachable") }, "Updates", "Couldn't check for updates: feed unreachable"],
    ["the record", { list_egress_ledger: () => Promise.reject("database is locked") }, "What left this computer", "Couldn't read the record: database is locked"],
    ["the microphone", { audio_default_input_name: () => Promise.reject("no sound server") }, "Microphone", "Couldn't read the microphone: no sound server"],
  ])("a failure of %s says so", async (_, script, title, text) => {
    bridge(script);
    const { el } = await view();
    expect(section(el, title).textContent).toContain(text);
  });

  it("measures the machine on request", async () => {
    const b = bridge({ capability_probe: { logical_cores: 8, measured_p95_ms: 40, tier: "S", strategy_implemented: true, low_ram_mode: false, total_memory_mb: 16384 } });
    const { el } = await view();
    expect(b.called("capability_probe")).toEqual([]);
    await click(byText(el, "button", "Measure this computer"));
    const text = section(el, "Memory and speed").textContent;
    // The speed in words, not the tier's letter.
    expect(text).toContain("SpeedFast: every on-device feature runs at full speed.Processors");
    expect(text).toContain("16.0 GB");
  });

  it("turns launch at login on, and says so when that fails", async () => {
    let enabled = false;
    const b = bridge({
      autostart_state: () => ({ enabled, offered: true }),
      autostart_set: ({ enabled: on }) => {
        if (on && b.called("autostart_set").length > 1) throw "could not write the autostart entry";
        enabled = on;
        return null;
      },
    });
    const { el } = await view();
    const box = () => el.querySelector('input[name="autostart"]');
    await click(box());
    expect(b.called("autostart_set")).toEqual([{ enabled: true }]);
    expect(box().checked).toBe(true);
    await click(box());
    await click(box());
    expect(section(el, "Launch at login").textContent).toContain("could not write the autostart entry");
  });

  // Before any choice was made too: the offer's marker says nothing of
  // whether the desktop can launch the program at login.
  it("offers the login switch before launch at login was ever chosen", async () => {
    let state = { enabled: false, offered: false };
    const b = bridge({
      autostart_state: () => state,
      autostart_set: ({ enabled }) => {
        state = { enabled, offered: true };
        return state;
      },
    });
    const { el } = await view();
    const text = section(el, "Launch at login").textContent;
    expect(text).not.toContain("isn't available");
    const box = () => el.querySelector('input[name="autostart"]');
    expect(box().checked).toBe(false);
    await click(box());
    expect(b.called("autostart_set")).toEqual([{ enabled: true }]);
    await until(() => box().checked);
  });

  it("checks for updates where the platform has them", async () => {
    const b = bridge({ update_check: { status: "idle", version: null, notes: null } });
    const { el } = await view();
    expect(section(el, "Updates").textContent).toContain("Brisvander is up to date.");
    await click(byText(el, "button", "Check for updates"));
    expect(b.called("update_check").length).toBe(3);
    expect(queryByText(section(el, "Updates"), "p", "Brisvander is up to date.")).not.toBeNull();
  });

  it("in a browser calls nothing", async () => {
    removeFakeBridge();
    const { el } = await mount(<SettingsComputerPage />);
    expect(el.textContent).toContain("Open Brisvander on your computer");
  });
});

// A model's row as "[badge] detail <done/size>": its state badge, the detail
// beside it and a download's bar. The value holds nothing else.
function modelRow(el, id) {
  const value = el.querySelector(`[data-model="${id}"]`);
  const badge = value.querySelector(":scope > .badge");
  const bar = value.querySelector(":scope > progress");
  const detail = value.querySelector(":scope > .model-detail");
  const text = [badge ? `[${badge.textContent}]` : null, detail ? detail.textContent : null, bar ? `<${bar.value}/${bar.max}>` : null].filter(Boolean).join(" ");
  expect(value.textContent).toBe(`${badge ? badge.textContent : ""}${detail ? detail.textContent : ""}`);
  return text;
}

describe("models", () => {
  it("shows each model's state and follows the progress events of the models and the speech model", async () => {
    const b = bridge({
      models_state: {
        models: [
          { id: "embedder", status: "ready", sizeBytes: 90_000_000, doneBytes: 90_000_000 },
          { id: "reranker", status: "downloading", sizeBytes: 100_000_000, doneBytes: 25_000_000 },
        ],
      },
      speech_model_state: { status: "downloading", sizeBytes: 40_000_000, doneBytes: 10_000_000 },
      speech_model_cancel: null,
      speech_model_download: null,
    });
    const { el } = await view();
    const model = (id) => modelRow(el, id);
    expect(model("embedder")).toBe("[Ready] 90.0 MB");
    expect(model("reranker")).toBe("[Downloading] 25.0 MB of 100 MB (25%) <25000000/100000000>");
    expect(model("speech")).toBe("[Downloading] 10.0 MB of 40.0 MB (25%) <10000000/40000000>");
    await act(async () => b.emit("models:progress", { id: "reranker", status: "downloading", sizeBytes: 100_000_000, doneBytes: 75_000_000 }));
    expect(model("reranker")).toBe("[Downloading] 75.0 MB of 100 MB (75%) <75000000/100000000>");
    await act(async () => b.emit("models:progress", { id: "answer_check", status: "failed", sizeBytes: 50_000_000, doneBytes: 0, noSpace: { needBytes: 50_000_000 } }));
    expect(model("answer_check")).toBe("[Download failed] 50.0 MB, not enough disk space (50.0 MB needed)");
    // A model waiting its turn says for what; a download with nothing come yet says what it does.
    await act(async () => b.emit("models:progress", { id: "multilingual_rerank", status: "waiting", sizeBytes: 30_000_000, doneBytes: 0 }));
    expect(model("multilingual_rerank")).toBe("[Waiting to download] 30.0 MB, it downloads after the ranking model");
    await act(async () => b.emit("models:progress", { id: "reranker", status: "downloading", sizeBytes: 100_000_000, doneBytes: 0 }));
    expect(model("reranker")).toBe("[Downloading] Starting, 100 MB to come");
    const was = Object.getOwnPropertyDescriptor(globalThis.navigator, "onLine");
    Object.defineProperty(globalThis.navigator, "onLine", { configurable: true, get: () => false });
    try {
      await act(async () => b.emit("models:progress", { id: "reranker", status: "downloading", sizeBytes: 100_000_000, doneBytes: 0 }));
      // The model works offline; only its download waits, and what has come stays said.
      expect(model("reranker")).toBe("[Waiting for the internet] 100 MB, it downloads once this computer is online");
      await act(async () => b.emit("models:progress", { id: "multilingual_rerank", status: "waiting", sizeBytes: 30_000_000, doneBytes: 0 }));
      expect(model("multilingual_rerank")).toBe("[Waiting for the internet] 30.0 MB, it downloads once this computer is online");
      await act(async () => b.emit("models:progress", { id: "reranker", status: "downloading", sizeBytes: 100_000_000, doneBytes: 40_000_000 }));
      expect(model("reranker")).toBe("[Waiting for the internet] 40.0 MB of 100 MB (40%), it goes on once this computer is online <40000000/100000000>");
      await act(async () => b.emit("speech-model:progress", { status: "downloading", sizeBytes: 40_000_000, doneBytes: 10_000_000 }));
      expect(model("speech")).toBe("[Waiting for the internet] 10.0 MB of 40.0 MB (25%), it goes on once this computer is online <10000000/40000000>");
      await act(async () => b.emit("speech-model:progress", { status: "downloading", sizeBytes: 40_000_000, doneBytes: 0 }));
      expect(model("speech")).toBe("[Waiting for the internet] 40.0 MB, it downloads once this computer is online");
      expect(el.querySelector('[aria-label="Models"]').textContent).not.toContain("0 bytes");
    } finally {
      if (was) Object.defineProperty(globalThis.navigator, "onLine", was);
      else delete globalThis.navigator.onLine;
    }
    await act(async () => b.emit("models:progress", { id: "reranker", status: "downloading", sizeBytes: 100_000_000, doneBytes: 75_000_000 }));
    // Why a download failed, and when it is tried again by itself.
    const at = Date.now() + 60 * 60_000;
    const time = clockText(at);
    for (const [failure, reason] of [
      ["offline", "this computer couldn't reach the download server (no connection?)"],
      ["server", "the download server couldn't provide the file"],
      ["checksum", "the downloaded file didn't match its checksum, so it wasn't kept"],
      ["disk_full", "the disk is full"],
    ]) {
      await act(async () => b.emit("models:progress", { id: "repeat_check", status: "failed", sizeBytes: 20_000_000, doneBytes: 0, failure, retryAtMs: at }));
      // No connection is said as a download offline is: the model waits for the internet and tries again by itself.
      expect(model("repeat_check")).toBe(
        failure === "offline"
          ? `[Waiting for the internet] 20.0 MB, it downloads once this computer is online. It tries again by itself at ${time}.`
          : `[Download failed] 20.0 MB, ${reason}. It tries again by itself at ${time}.`,
      );
      // The speech model's download, which the user starts, says why too.
      await act(async () => b.emit("speech-model:progress", { status: "failed", sizeBytes: 40_000_000, doneBytes: 0, failure }));
      expect(model("speech")).toBe(`[Download failed] 40.0 MB, ${reason}`);
    }
    await act(async () => b.emit("speech-model:progress", { status: "downloading", sizeBytes: 40_000_000, doneBytes: 10_000_000 }));
    // Every model by its name and what it is for, never by its id.
    await act(async () => b.emit("models:progress", { id: "multilingual_rerank", status: "waiting", sizeBytes: 0, doneBytes: 0 }));
    const names = [...el.querySelectorAll('[aria-label="Models"] li strong')].map((n) => n.parentElement.textContent);
    expect(names.join(" ")).not.toMatch(/repeat_check|multilingual_rerank|answer_check/);
    expect(names.find((n) => n.startsWith("Repeated question model"))).toBe("Repeated question modelnotices a question asked again in other words");
    expect(names.find((n) => n.startsWith("Ranking model for other languages"))).toBeTruthy();
    await click(byText(el, "button", "Cancel"));
    expect(b.called("speech_model_cancel")).toEqual([{}]);
    await act(async () => b.emit("speech-model:progress", { status: "missing", sizeBytes: 40_000_000, doneBytes: 0 }));
    expect(model("speech")).toBe("[Not downloaded] 40.0 MB");
    await click(byText(el, "button", "Download"));
    expect(b.called("speech_model_download")).toEqual([{}]);
    await click(byText(el, "button", "Try the download again"));
    expect(b.called("models_download_again")).toEqual([{}]);
    expect(b.called("models_prefetch_start")).toEqual([{}]);
  });

  it("says which model's files are being checked and which one's copy didn't match its checksum", async () => {
    const b = bridge({
      models_state: {
        models: [
          { id: "embedder", status: "checking", sizeBytes: 90_000_000, doneBytes: 0 },
          { id: "reranker", status: "waiting", sizeBytes: 100_000_000, doneBytes: 0, damaged: true },
        ],
      },
    });
    const { el } = await view();
    const model = (id) => modelRow(el, id);
    await until(() => el.querySelector('[data-model="reranker"]'));
    expect(model("embedder")).toBe("[Checking its files] 90.0 MB");
    expect(model("reranker")).toBe("[Waiting to download] 100 MB, the copy on this computer didn't match its checksum, so it is downloaded again");
    await act(async () => b.emit("models:progress", { id: "embedder", status: "ready", sizeBytes: 90_000_000, doneBytes: 90_000_000 }));
    expect(model("embedder")).toBe("[Ready] 90.0 MB");
    await act(async () => b.emit("models:progress", { id: "reranker", status: "ready", sizeBytes: 100_000_000, doneBytes: 100_000_000 }));
    expect(model("reranker")).toBe("[Ready] 100 MB");
  });

  it("says which models this version does not use, and offers no download for them", async () => {
    bridge({
      models_state: {
        models: [
          { id: "embedder", status: "ready", sizeBytes: 90_000_000, doneBytes: 90_000_000 },
          { id: "answer_check", status: "failed", sizeBytes: 220_000_000, doneBytes: 0, failure: "server", notInThisVersion: true },
          { id: "repeat_check", status: "waiting", sizeBytes: 86_400_000, doneBytes: 0, notInThisVersion: true },
        ],
      },
    });
    const { el } = await view();
    const model = (id) => modelRow(el, id);
    await until(() => el.querySelector('[data-model="answer_check"]'));
    expect(model("answer_check")).toBe("[Not used in this version] Nothing is downloaded for it");
    expect(model("repeat_check")).toBe("[Not used in this version] Nothing is downloaded for it");
    expect(queryByText(el, "button", "Try the download again")).toBeNull();
  });

  it("a failed speech model action says so", async () => {
    bridge({ speech_model_state: { status: "failed", sizeBytes: 40_000_000, doneBytes: 0 }, speech_model_download: () => Promise.reject("mirror unreachable") });
    const { el } = await view();
    await click(byText(el, "button", "Try again"));
    expect(el.textContent).toContain("Couldn't start the download: mirror unreachable");
  });

  it("opened from a missing speech model's link, goes to the speech model's row once it is drawn", async () => {
    const scrolled = [];
    // The test's document lays nothing out and has no scrolling of its own.
    const had = Object.getOwnPropertyDescriptor(Element.prototype, "scrollIntoView");
    Element.prototype.scrollIntoView = function () {
      scrolled.push(this.id);
    };
    const address = location.pathname;
    history.replaceState(null, "", SPEECH_MODEL_LINK.to);
    try {
      // The models' state arrives after the page is drawn.
      let answer;
      bridge({ models_state: () => new Promise((resolve) => (answer = resolve)) });
      const { el } = await view();
      await until(() => expect(scrolled).toEqual(["speech-model"]));
      expect(document.activeElement).toBe(el.querySelector("#speech-model"));
      answer({ models: [] });
    } finally {
      history.replaceState(null, "", address);
      if (had) Object.defineProperty(Element.prototype, "scrollIntoView", had);
      else delete Element.prototype.scrollIntoView;
    }
  });
});

describe("live shortcuts", () => {
  const press = (input, init) => act(async () => input.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init })));

  it.each([
    ["a free combination is kept", { key: "k", code: "KeyK", ctrlKey: true, altKey: true }, true, "Ctrl+Alt+K", "status"],
    ["one another app holds is refused", { key: "k", code: "KeyK", ctrlKey: true, altKey: true }, false, "Ctrl+Alt+K is in use by another app. Choose other keys.", "alert"],
    ["one modifier is too few", { key: "k", code: "KeyK", ctrlKey: true }, null, "Use at least two of Ctrl, Alt, Shift and Super with the key.", "alert"],
    ["a system combination is refused", { key: "S", code: "KeyS", ctrlKey: true, shiftKey: true }, null, "Ctrl+Shift+S is a shortcut of the system.", "alert"],
    ["another action's keys are refused", { key: "a", code: "KeyA", ctrlKey: true, altKey: true }, null, "Ctrl+Alt+A is already used for another action.", "alert"],
  ])("%s", async (_, keys, available, text, role) => {
    const b = bridge({ live_shortcut_available: () => available });
    const { el } = await view();
    const box = section(el, "Live shortcuts");
    await click(box.querySelectorAll("li button")[0]);
    await press(box.querySelector("input"), keys);
    await until(() => expect(box.querySelector(`[role="${role}"]`).textContent).toContain(text));
    expect(b.called("live_shortcut_available")).toEqual(available === null ? [] : [{ keys: "Ctrl+Alt+K" }]);
    const stored = JSON.parse(localStorage.getItem(SHORTCUTS_KEY));
    if (available) expect(stored.screenshot).toBe("Ctrl+Alt+K");
    else expect(stored).toBeNull();
  });

  it.each([
    ["an account with Cloud AI lists the screenshot's keys", REMOTE, { cloudAnswers: true }, ["Ask about the screen", "Answer the last thing said", "Let clicks pass through the answers window"]],
    ["the account on this computer, which has no Cloud AI to read a screenshot, lists none for it", BUILT_IN, null, ["Answer the last thing said", "Let clicks pass through the answers window"]],
  ])("%s", async (_, address, offers, rows) => {
    bridge({ account_service_address: address });
    fakeAccountService({ "GET /live/settings": () => {
      if (!offers) throw { status: 503, code: "service.not_available", message: "This needs a Brisvander account online." };
      return offers;
    } });
    const { el } = await view();
    const box = section(el, "Live shortcuts");
    const labels = () => [...box.querySelectorAll("li .row-label")].map((l) => l.firstChild.textContent);
    await until(() => expect(labels()).toEqual(rows));
    expect(box.textContent.includes("Ctrl+Alt+S")).toBe(rows.includes("Ask about the screen"));
    // Where it is listed, it says the sessions that don't take it.
    expect(box.textContent.includes("Not in private sessions, which send no screenshot.")).toBe(rows.includes("Ask about the screen"));
  });

  it("says where the desktop has no global shortcuts, and lists no keys and offers no change that could never work", async () => {
    const b = bridge({ desktop_limits: { shortcuts: "global shortcuts are not available on Wayland", keepOnTop: null } });
    const { el } = await view();
    const box = section(el, "Live shortcuts");
    await until(() => expect(box.textContent).toContain("Global shortcuts are not available on Wayland sessions, so no keys can be set for live sessions here."));
    // It speaks of no keys it does not show.
    expect(box.textContent).not.toContain("these keys");
    expect(box.textContent).not.toContain("These keys work in every app");
    for (const keys of ["Ctrl+Alt+S", "Ctrl+Alt+A", "Ctrl+Alt+T"]) expect(box.textContent).not.toContain(keys);
    expect(box.querySelector("kbd")).toBeNull();
    expect(box.querySelectorAll("button")).toHaveLength(0);
    expect(b.called("live_shortcut_available")).toEqual([]);
  });
});

describe("the record of what left this computer", () => {
  // Newest first, as the ledger answers: the newest row has the highest id.
  const rows = (n) =>
    Array.from({ length: n }, (_, i) => ({ occurred_at: `2026-12-16 10:${String(i % 60).padStart(2, "0")}:00`, destination: "api", direction: "outbound", byte_count: i + 1, purpose: `POST /r${i}`, category: "content", id: n - i }));
  // The ledger's read as the command answers it: the newest rows first below
  // `before`, after the `offset` first of them, at most `limit` and never
  // more than 500.
  const ledger = (all) => ({ limit, offset = 0, before }) =>
    all.filter((r) => before === undefined || r.id < before).slice(offset, offset + Math.min(limit, 500));

  it("pages newest first, asking for a page and one more row below the last row shown", async () => {
    const all = rows(250);
    const b = bridge({
      list_egress_ledger: ledger(all),
      egress_summary: [{ category: "content", direction: "outbound", byteCount: 31_375, events: 250 }],
    });
    const { el } = await view();
    const box = section(el, "What left this computer");
    const purposes = () => [...box.querySelectorAll('[aria-label="Transfers"] tbody tr')].map((r) => r.children[2].textContent);
    expect(purposes()).toHaveLength(100);
    expect(purposes()[0]).toBe("POST /r0");
    expect(box.querySelector('[aria-label="Totals"] tbody').textContent).toBe("Your contentsent31.4 KB250");
    await click(byText(box, "button", "Older"));
    await click(byText(box, "button", "Older"));
    expect(purposes()).toHaveLength(50);
    expect(purposes()[0]).toBe("POST /r200");
    expect(box.textContent).toContain("Transfers 201 to 250");
    expect(byText(box, "button", "Older").disabled).toBe(true);
    expect(b.called("list_egress_ledger")).toEqual([{ limit: 101 }, { limit: 101, before: 151 }, { limit: 101, before: 51 }]);
    expect(b.called("egress_summary")[0].sinceMs).toBe(0);
    await click(byText(box, "button", "Newer"));
    expect(purposes()[0]).toBe("POST /r100");
  });

  it("shows no row twice when a transfer is recorded between two pages", async () => {
    const all = rows(250);
    bridge({ list_egress_ledger: ledger(all) });
    const { el } = await view();
    const box = section(el, "What left this computer");
    const purposes = () => [...box.querySelectorAll('[aria-label="Transfers"] tbody tr')].map((r) => r.children[2].textContent);
    await until(() => expect(purposes()).toHaveLength(100));
    const first = purposes();
    // A live session records a transfer while the first page is shown.
    all.unshift({ occurred_at: "2026-12-16 11:00:00", destination: "api", direction: "outbound", byte_count: 9, purpose: "POST /new", category: "content", id: 251 });
    await click(byText(box, "button", "Older"));
    await until(() => expect(purposes()[0]).toBe("POST /r100"));
    expect(purposes().filter((p) => first.includes(p))).toEqual([]);
    expect(box.textContent).toContain("Transfers 101 to 200");
    await click(byText(box, "button", "Older"));
    await until(() => expect(purposes()[0]).toBe("POST /r200"));
    expect(purposes()).toHaveLength(50);
  });

  it("counts the totals over the transfers the pages number, also while transfers are recorded", async () => {
    const all = rows(162);
    // The summary as the command answers it: every row, or up to throughId;
    // a live session records a transfer just after the first one is read.
    let summaries = 0;
    const summary = ({ throughId }) => {
      const counted = all.filter((r) => throughId === undefined || r.id <= throughId);
      if (++summaries === 1) all.unshift({ occurred_at: "2026-12-16 11:00:00", destination: "api", direction: "outbound", byte_count: 9, purpose: "POST /new", category: "content", id: 163 });
      return [{ category: "content", direction: "outbound", byteCount: counted.reduce((n, r) => n + r.byte_count, 0), events: counted.length }];
    };
    bridge({ list_egress_ledger: ledger(all), egress_summary: summary });
    const { el } = await view();
    const box = section(el, "What left this computer");
    const events = () => box.querySelector('[aria-label="Totals"] tbody td:last-child')?.textContent;
    await until(() => expect(events()).toBe("162"));
    await click(byText(box, "button", "Older"));
    await until(() => expect(box.textContent).toContain("Transfers 101 to 162"));
    expect(events()).toBe("162");
  });

  it("lists repeated attempts as one row with their count, bytes and last time, and the rest beside them", async () => {
    // Five minutes offline: a model download tried again every few seconds.
    const at = (s) => new Date(Date.UTC(2026, 11, 16, 10, 5, 0) - s * 1000).toISOString().replace("T", " ").slice(0, 19);
    const attempts = Array.from({ length: 81 }, (_, i) => ({ occurred_at: at(i * 3 + 1), destination: "models.example", direction: "outbound", byte_count: 200, purpose: "GET /models/embedder", category: "model" }));
    const transfers = [
      { occurred_at: at(0), destination: "api", direction: "outbound", byte_count: 1_000, purpose: "POST /answers", category: "content" },
      ...attempts.slice(0, 40),
      { occurred_at: at(150), destination: "api", direction: "inbound", byte_count: 5_000, purpose: "POST /answers", category: "content" },
      ...attempts.slice(40),
    ];
    bridge({ list_egress_ledger: ledger(transfers) });
    const { el } = await view();
    const box = section(el, "What left this computer");
    await until(() => expect(box.querySelectorAll('[aria-label="Transfers"] tbody tr')).toHaveLength(3));
    const cells = [...box.querySelectorAll('[aria-label="Transfers"] tbody tr')].map((r) => [...r.children].slice(1).map((c) => c.textContent));
    expect(cells).toEqual([
      ["Your content sentapi", "POST /answers", "1.0 KB"],
      ["Model downloads sentmodels.example", "GET /models/embedder", "16.2 KB"],
      ["Your content receivedapi", "POST /answers", "5.0 KB"],
    ]);
    // A transfer made once says no count; the repeated one says its count under its last time.
    const times = [...box.querySelectorAll('[aria-label="Transfers"] tbody tr')].map((r) => r.querySelector(".ledger-times")?.textContent ?? null);
    expect(times).toEqual([null, "81 times", null]);
    const last = box.querySelectorAll('[aria-label="Transfers"] tbody tr')[1].querySelector("time");
    expect(last.getAttribute("datetime")).toBe("2026-12-16T10:04:59.000Z");
    expect(last.textContent).toMatch(/^last /);
    expect(last.getAttribute("title")).toBe(`${dateTimeText(Date.UTC(2026, 11, 16, 10, 0, 57))} to ${dateTimeText(Date.UTC(2026, 11, 16, 10, 4, 59))}`);
    // The page still counts the transfers themselves.
    expect(box.textContent).toContain("Transfers 1 to 83");
  });

  it("shows a request that never went out as tried, says why, and leaves its bytes out of what was sent", async () => {
    // Offline: the embedder's download was tried three times, never reaching
    // its host; once it reached the host but its secure connection failed;
    // one answer request went out and came back before.
    const row = (id, over) => ({ occurred_at: `2026-12-16 10:0${id}:00`, destination: "models.example", direction: "outbound", byte_count: 200, purpose: "GET /models/embedder", category: "model", id, not_sent: "no_connection", ...over });
    const all = [
      row(7, {}),
      row(6, { not_sent: "no_secure_connection" }),
      row(5, {}),
      row(4, { destination: "api", purpose: "POST /answers", category: "content", direction: "inbound", byte_count: 5_000, not_sent: undefined }),
      row(3, {}),
      row(2, { not_sent: undefined }),
      row(1, { destination: "api", purpose: "POST /answers", category: "content", byte_count: 1_000, not_sent: undefined }),
    ];
    bridge({
      list_egress_ledger: ledger(all),
      egress_summary: [
        { category: "content", direction: "inbound", byteCount: 5_000, events: 1 },
        { category: "content", direction: "outbound", byteCount: 1_000, events: 1 },
        { category: "model", direction: "outbound", byteCount: 200, events: 1 },
        { category: "model", direction: "outbound", byteCount: 800, events: 4, notSent: true },
      ],
    });
    const { el } = await view();
    const box = section(el, "What left this computer");
    const cells = (label) => [...box.querySelectorAll(`[aria-label="${label}"] tbody tr`)].map((r) => [...r.children].map((c) => c.textContent));
    await until(() => expect(cells("Transfers")).toHaveLength(5));
    expect(cells("Transfers").map((c) => c.slice(1))).toEqual([
      ["Model downloads triedmodels.example", "GET /models/embedder", "Not sent: no connection"],
      ["Model downloads triedmodels.example", "GET /models/embedder", "Not sent: no secure connection"],
      ["Your content receivedapi", "POST /answers", "5.0 KB"],
      ["Model downloads sentmodels.example", "GET /models/embedder", "200 bytes"],
      ["Your content sentapi", "POST /answers", "1.0 KB"],
    ]);
    expect(cells("Transfers").map((c) => c[0].match(/\d+ times$/)?.[0] ?? null)).toEqual(["3 times", null, null, null, null]);
    await until(() => expect(cells("Totals")).toHaveLength(3));
    // What was tried and never left has no direction or size under those headings: it is said below them.
    expect(cells("Totals")).toEqual([
      ["Your content", "received", "5.0 KB", "1"],
      ["Your content", "sent", "1.0 KB", "1"],
      ["Model downloads", "sent", "200 bytes", "1"],
    ]);
    expect(box.querySelector(".egress-tried").textContent).toBe("Not sent, though tried: Model downloads (4 times).");
  });

  it("with nothing recorded says so once and offers no paging", async () => {
    bridge({ list_egress_ledger: ledger([]), egress_summary: [] });
    const { el } = await view();
    const box = section(el, "What left this computer");
    await until(() => expect(box.textContent).toContain("Nothing has left this computer."));
    await settle();
    expect(box.textContent).not.toContain("No transfer is recorded.");
    expect(queryByText(box, "button", "Newer")).toBeNull();
    expect(queryByText(box, "button", "Older")).toBeNull();
  });

  it("turns only the page's own rows into records and skips rows of other shapes, numbering what the page covers", () => {
    const answer = rows(EGRESS_PAGE + 1);
    answer[50] = { junk: true };
    const second = ledgerPage(answer, 1);
    expect(second.rows).toHaveLength(EGRESS_PAGE - 1);
    expect(second).toMatchObject({ hasNext: true, first: 101, last: 200 });
    expect(ledgerPage(rows(17), 1)).toMatchObject({ hasNext: false, first: 101, last: 117 });
    expect(ledgerPage(null, 0)).toEqual({ rows: [], hasNext: false, next: null, first: 1, last: 0, newestId: null });
    // A last row without its id leaves nowhere to read the next page from.
    const anonymous = rows(EGRESS_PAGE + 1).map(({ id, ...r }) => r);
    expect(ledgerPage(anonymous, 0)).toMatchObject({ hasNext: false, next: null });
  });

  it("reaches every transfer the totals count, however many", async () => {
    const all = rows(10_050);
    bridge({ list_egress_ledger: ledger(all) });
    const seen = [];
    let page = await computerCalls.egressPage(0);
    for (let n = 1; page.hasNext; n += 1) {
      seen.push(...page.rows.map((r) => r.purpose));
      page = await computerCalls.egressPage(n, page.next);
    }
    expect(page).toMatchObject({ hasNext: false, first: 10_001, last: 10_050 });
    seen.push(...page.rows.map((r) => r.purpose));
    expect(seen).toEqual(all.map((r) => r.purpose));
  });
});

describe("microphone and sound check", () => {
  it("runs a sound check on request and opens the system's sound settings", async () => {
    const b = bridge({
      sound_probe_start: null,
      sound_probe_read: { mic: { samples: 9600, nonzero: 9000, peak: 0.4, rms: 0.1 }, loopback: { samples: 9600, nonzero: 9000, peak: 0.3, rms: 0.1 }, micFailure: null, loopbackFailure: null, expired: true, soundServerFix: null },
      sound_probe_stop: null,
      open_privacy_settings: null,
      sound_settings_available: true,
    });
    const { el } = await mount(<MicrophoneSection playTone={() => null} />);
    expect(b.called("sound_probe_start")).toEqual([]);
    await click(byText(el, "button", "Check sound"));
    await until(() => expect(b.called("sound_probe_stop")).toHaveLength(1));
    const rows = [...el.querySelectorAll('[aria-label="Sound check"] li')].map((li) => li.dataset.state);
    expect(rows[0]).toBe("Ready");
    await click(byText(el, "button", "Open sound settings"));
    expect(b.called("open_privacy_settings")).toEqual([{ target: "sound_input" }]);
  });

  it.each([
    ["says no program is installed", false],
    ["cannot tell", () => Promise.reject("unknown command")],
  ])("a desktop that %s offers no sound settings and points to the Live page's choice", async (_, available) => {
    const b = bridge({ sound_settings_available: available, open_privacy_settings: null });
    const { el } = await mount(<MicrophoneSection playTone={() => null} />);
    await until(() => expect(el.textContent).toContain("During a session, choose the microphone on the Live page, beside its sound."));
    expect(queryByText(el, "button", "Open sound settings")).toBeNull();
    expect(b.called("open_privacy_settings")).toEqual([]);
  });

  it("a sound settings program that does not start says so and points to the Live page's choice", async () => {
    bridge({ sound_settings_available: true, open_privacy_settings: () => Promise.reject("no sound settings program was found") });
    const { el } = await mount(<MicrophoneSection playTone={() => null} />);
    await until(() => expect(queryByText(el, "button", "Open sound settings")).not.toBeNull());
    expect(el.textContent).not.toContain("During a session, choose the microphone on the Live page");
    await click(byText(el, "button", "Open sound settings"));
    await until(() => expect(el.textContent).toContain("Couldn't open the sound settings: no sound settings program was found"));
    expect(el.textContent).toContain("During a session, choose the microphone on the Live page, beside its sound.");
  });

  it("a sound check that can't start says so", async () => {
    bridge({ sound_probe_start: () => Promise.reject("busy"), sound_probe_stop: null });
    const { el } = await mount(<MicrophoneSection playTone={() => null} />);
    await click(byText(el, "button", "Check sound"));
    await until(() => expect(el.textContent).toContain("The sound check couldn't start."));
  });
});

describe("the open-source software of this computer's settings", () => {
  it("lists the packages of the program's licence file grouped by licence", async () => {
    bridge();
    const file = "Open-source software in Brisvander and its licences\n" + "=".repeat(72) + "\nlibssl3\n" + "=".repeat(72) +
      "\n\nApache License\nVersion 2.0, January 2004\n\n" + "=".repeat(72) + "\nreact, scheduler\n" + "=".repeat(72) +
      "\n\nMIT License\n\nPermission is hereby granted, free of charge\n";
    const asked = [];
    const realFetch = globalThis.fetch;
    globalThis.fetch = async (url) => {
      asked.push(String(url));
      return new Response(file, { status: 200 });
    };
    try {
      const { el } = await view();
      await until(() => expect(section(el, "Open-source software").querySelectorAll("h3").length).toBe(2));
      const open = section(el, "Open-source software");
      expect([...open.querySelectorAll("h3")].map((h) => h.textContent)).toEqual(["MIT (2)", "Apache-2.0 (1)"]);
      expect(open.textContent).toContain("react, scheduler");
      // The licence file is read once, from the program's own files; the account is asked what it offers apart.
      expect(asked.filter((u) => !u.includes("/live/settings"))).toEqual(["/open-source-licenses.txt"]);
    } finally {
      globalThis.fetch = realFetch;
    }
  });
});
