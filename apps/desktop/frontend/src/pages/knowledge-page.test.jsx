import { describe, expect, it, onTestFinished, vi } from "vitest";
import { act } from "react";
import { installFakeBridge } from "../testing/fakeBridge.js";
import { signedInPageTests, signInFor } from "../testing/signedInPage.js";
import { byText, chooseOption, click, key, mount, queryByText, settle, submit, type, unmountAll, until } from "../testing/render.jsx";
import { composeNote } from "../lib/bindings/memoryNotes.js";
import { DATA_FOLDER_GONE_REFUSAL } from "../lib/dataFolder.js";
import { keepPhoneNote } from "../lib/live/remoteNote.js";
import { SignedInShell } from "../components/shell/SignedInShell.jsx";
import { resetBaseSyncForTests } from "../lib/baseSync/useBaseSync.js";
import { KnowledgeBasePage, KnowledgePage, NOT_AVAILABLE } from "./knowledge-page.jsx";
import { textOf } from "../components/knowledge/OriginalViewer.jsx";
import { resetModelsStoreForTests } from "../lib/bindings/models.js";
import { HELP } from "../site/content/help.js";

const HITS = [
  { chunk_id: "c1", source_id: "s1", relative_path: "notes/threads.md", text: "# Threads\n\n## Basics\nA thread is a unit of execution. Issue #4 says so.", context_header: "Threads", origin: "local_folder", score: 0.9, injection_flag: null, page: null, code: null, read_with_cloud: false, holds_words: true },
  { chunk_id: "c2", source_id: "s1", relative_path: "guide.pdf", text: "Processes own memory.", context_header: "", origin: "local_folder", score: 0.5, injection_flag: "ignore previous instructions", page: 4, code: null, read_with_cloud: false, holds_words: true },
  { chunk_id: "c3", source_id: "s1", relative_path: "src/Pool.java", text: "# not a heading in code\nclass Pool {}", context_header: "Pool", origin: "local_folder", score: 0.4, injection_flag: null, page: null, code: { language: "java", lineStart: 10, lineEnd: 24 }, read_with_cloud: false, holds_words: true },
];

// A bridge whose new notes are refused with the key's reason until what
// can't be opened is removed; `counted(blocked)` is what the back end counts,
// and what it removes is counted while blocked.
function refusedUntilRemoved(why, counted) {
  const state = { blocked: true, notes: [] };
  return bridge({
    note_list: () => state.notes,
    note_put: ({ id, note }) => {
      if (state.blocked) throw `key_changed: ${why}`;
      state.notes = [{ id, kept_at_ms: 1, pinned: false, note }];
      return true;
    },
    sealed_elsewhere: () => counted(state.blocked),
    sealed_elsewhere_remove: () => {
      const removed = counted(true);
      state.blocked = false;
      return removed;
    },
  });
}

function bridge(script = {}) {
  return installFakeBridge({
    update_ready: null,
    models_state: { models: [] },
    folder_grant_list: [],
    index_bundle_synced_list: [],
    autostart_state: { enabled: false, offered: false },
    note_list: [],
    ...script,
  });
}

const view = (page = <KnowledgePage />) => mount(<SignedInShell>{page}</SignedInShell>);

signedInPageTests();

async function search(el, text) {
  await type(el.querySelector("[data-ask-box]"), text);
  await submit(el.querySelector('form[role="search"]'));
}

describe("search of the kept material", () => {
  it("shows ranked passages with their file and page or lines", async () => {
    const b = bridge({ local_retrieval_search: HITS });
    const { el } = await view();
    await search(el, "  what is a thread  ");
    expect(b.called("local_retrieval_search")).toEqual([{ query: "what is a thread", topK: 6 }]);
    const rows = [...el.querySelectorAll('[aria-label="Passages"] > li .reference-source')].map((p) => p.textContent);
    expect(rows).toEqual(["notes/threads.md (Threads)", "guide.pdf, page 4", "src/Pool.java, lines 10-24 (Pool)"]);
    // A note's heading reads as words, not Markdown; code stays as written.
    const quotes = [...el.querySelectorAll('[aria-label="Passages"] > li blockquote')].map((q) => q.textContent);
    // The heading the source line names is said once.
    expect(quotes).toEqual(["Basics\nA thread is a unit of execution. Issue #4 says so.", "Processes own memory.", "# not a heading in code\nclass Pool {}"]);
    expect(el.textContent).toContain("reads like instructions to an AI (ignore previous instructions)");
  });

  // The search speaks of what the user keeps in the words of the rest of the
  // page, the app and Help: its box is the one Help sends the user to.
  it("names what it searches as your material, as the app and Help do", async () => {
    bridge({ local_retrieval_search: HITS });
    const { el } = await view();
    const label = el.querySelector("[data-ask-box]").getAttribute("aria-label");
    expect(label).toBe("Search your material");
    const help = HELP.flatMap((a) => a.sections).find((sec) => sec.h === "Search what you keep");
    expect(help.body.join(" ")).toContain(`"${label}"`);
    await search(el, "what is a thread");
    await until(() => expect(el.querySelector('[aria-label="Passages"]')).toBeTruthy());
    const answer = el.querySelector('section[aria-label="Search"]').textContent;
    expect(answer).toContain("Passages found in your material:");
    for (const text of [answer, help.body.join(" ")]) expect(text).not.toMatch(/kept files/i);
  });

  it.each([
    ["files match other words", HITS],
    ["no file matches", []],
  ])("names what it searches, and words found only in a note are shown in the notes list: %s", async (_, hits) => {
    const note = (id, text, tags = []) => ({ id, kept_at_ms: id.length, pinned: false, note: composeNote({ text, tags, source: "paste" }) });
    bridge({
      local_retrieval_search: hits,
      note_list: [note("note-a", "Team offsite in Lisbon, May 12"), note("note-b", "Standup moves to 9:30", ["lisbon"]), note("note-c", "Offsite budget")],
    });
    const { el } = await view();
    const box = el.querySelector("[data-ask-box]");
    expect(box.getAttribute("placeholder")).toBe("Search your material");
    expect(box.getAttribute("aria-label")).toBe("Search your material");
    const shownNotes = () => [...el.querySelectorAll("#notes article .note-text")].map((n) => n.textContent);
    await until(() => expect(shownNotes()).toHaveLength(3));
    await search(el, "offsite LISBON");
    await until(() => expect(shownNotes()).toEqual(["Team offsite in Lisbon, May 12"]));
    expect(el.querySelector("#notes").textContent).toContain("1 note holds the words searched for.");
    const answer = el.querySelector('section[aria-label="Search"]').textContent;
    expect(answer).not.toMatch(/Nothing you keep matches|Nothing in your material matches that yet/);
    if (!hits.length) expect(answer).toContain("Nothing in your material matches that. 1 note holds these words.");
    // A tag holds a word too; a word in no note leaves none shown, and says so.
    await search(el, "lisbon");
    await until(() => expect(shownNotes()).toHaveLength(2));
    await search(el, "kyoto");
    await until(() => expect(shownNotes()).toEqual([]));
    expect(el.querySelector("#notes").textContent).toContain("No note holds the words searched for.");
    // A cleared box lists every note again.
    await type(box, "");
    await until(() => expect(shownNotes()).toHaveLength(3));
    expect(el.querySelector("#notes").textContent).not.toContain("words searched for");
  });

  it.each([
    ["standup?", ["Standup moves to 9:30"]],
    ["Standup.", ["Standup moves to 9:30"]],
    ["(9:30)", ["Standup moves to 9:30"]],
    ["offsite, Lisbon", ["Team offsite in Lisbon, May 12"]],
    ["Offsite—budget!", ["Offsite budget"]],
  ])("a search's words are its letters and digits: %s lists its note, pointed to above the unrelated passages found", async (words, notes) => {
    const note = (id, text, tags = []) => ({ id, kept_at_ms: id.length, pinned: false, note: composeNote({ text, tags, source: "paste" }) });
    bridge({
      local_retrieval_search: HITS,
      note_list: [note("note-a", "Team offsite in Lisbon, May 12"), note("note-b", "Standup moves to 9:30"), note("note-c", "Offsite budget")],
    });
    const { el } = await view();
    const shownNotes = () => [...el.querySelectorAll("#notes article .note-text")].map((n) => n.textContent);
    await until(() => expect(shownNotes()).toHaveLength(3));
    await search(el, words);
    await until(() => expect(shownNotes()).toEqual(notes));
    expect(el.querySelector("#notes").textContent).not.toContain("No note holds the words searched for.");
    // The files found come after the pointer to the note, at the top of the answer.
    const answer = el.querySelector('section[aria-label="Search"]');
    const pointer = [...answer.querySelectorAll("a")].find((a) => a.textContent === "1 note holds these words");
    const passages = answer.querySelector('[aria-label="Passages"]');
    expect(pointer).toBeTruthy();
    expect(passages).toBeTruthy();
    expect(pointer.compareDocumentPosition(passages) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    // Following it takes the keyboard to the note, and leaves the address as it was.
    await act(async () => pointer.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 })));
    expect(location.hash).toBe("");
    expect(document.activeElement.closest("article[data-note]").querySelector(".note-text").textContent).toBe(notes[0]);
  });

  it.each([
    ["no passage holds them", [], ["revenue.csv", "garden.md"]],
    ["one passage holds them", ["kickoff.md"], ["revenue.csv", "garden.md"]],
  ])("passages found are those holding the words, the nearest apart: %s", async (_, holding, nearest) => {
    const hit = (path, holds) => ({ ...HITS[1], chunk_id: path, relative_path: path, text: "Where is the Oporto kickoff held?", injection_flag: null, page: null, holds_words: holds });
    const note = { id: "note-a", kept_at_ms: 1, pinned: false, note: composeNote({ text: "Oporto kickoff at 10", tags: [], source: "paste" }) };
    bridge({ local_retrieval_search: [...holding.map((p) => hit(p, true)), ...nearest.map((p) => hit(p, false))], note_list: [note] });
    const { el } = await view();
    await search(el, "Oporto kickoff?");
    const answer = el.querySelector('section[aria-label="Search"]');
    await until(() => expect(answer.querySelector('[aria-label="Closest passages"]')).toBeTruthy());
    const files = (label) => [...answer.querySelectorAll(`[aria-label="${label}"] > li .reference-source strong`)].map((s) => s.textContent);
    expect(files("Passages")).toEqual(holding);
    expect(files("Closest passages")).toEqual(nearest);
    expect(answer.textContent.includes("Passages found in your material:")).toBe(holding.length > 0);
    expect(answer.textContent.includes("Nothing matched closely. The closest passages:")).toBe(holding.length === 0);
    // Help tells it as the page shows it: not every passage shown answers.
    const help = HELP.flatMap((a) => a.sections).find((sec) => sec.h === "Search what you keep").body.join(" ");
    expect(help).toContain('"Nothing matched closely."');
    // The note is pointed to first, beside what the search found.
    const pointer = [...answer.querySelectorAll("a")].find((a) => a.textContent === "1 note holds these words");
    expect(pointer.compareDocumentPosition(answer.querySelector("ol")) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    // The words are marked where a passage holds them.
    expect([...answer.querySelectorAll("blockquote mark")].map((m) => m.textContent)).toEqual([...holding, ...nearest].flatMap(() => ["Oporto", "kickoff"]));
  });

  it("names each passage's folder where more than one is kept", async () => {
    const folder = (id, path) => ({ source_id: id, display_path: path, file_count: 1, chunk_count: 1, failed_file_count: 0, skipped_files: [], last_indexed_at: null, waiting: null });
    const hits = [HITS[0], { ...HITS[1], source_id: "s2", injection_flag: null }];
    bridge({ local_retrieval_search: hits, folder_grant_list: [folder("s1", "/home/u/work"), folder("s2", "/home/u/garden")] });
    const { el } = await view();
    await search(el, "thread");
    const rows = () => [...el.querySelectorAll('[aria-label="Passages"] > li .reference-source')].map((p) => p.textContent);
    await until(() => expect(rows()).toEqual(["notes/threads.md in work (Threads)", "guide.pdf in garden, page 4"]));
  });

  it("a failed search and an empty answer say so", async () => {
    const b = bridge({
      local_retrieval_search: () => {
        throw "local_ai_engine_not_ready";
      },
    });
    const { el } = await view();
    await search(el, "threads");
    expect(el.textContent).toContain("Couldn't search: local_ai_engine_not_ready");
    expect(el.querySelector('[role="alert"]').classList.contains("error-message")).toBe(true);
    b.answer("local_retrieval_search", [{ junk: 1 }]);
    await search(el, "processes");
    expect(el.textContent).toContain("Nothing in your material matches that yet.");
    // Clearing the box clears what the search said.
    await type(el.querySelector('input[type="search"]'), "");
    expect(el.textContent).not.toContain("Nothing in your material matches that yet.");
  });

  it.each([
    // No connection is said as the banner says it, and another failure is not said to be one.
    ["offline", false, { id: "embedder", status: "waiting", sizeBytes: 100e6 }, "The search model is waiting for the internet.", []],
    ["after a download that failed for want of a connection", true, { id: "embedder", status: "failed", failure: "offline", sizeBytes: 100e6 }, "The search model is waiting for the internet.", []],
    ["after a download that failed for another cause", true, { id: "embedder", status: "failed", failure: "checksum", sizeBytes: 100e6 }, "The search model's download failed.", []],
    ["while it downloads", true, { id: "embedder", status: "downloading", sizeBytes: 100e6, doneBytes: 40e6 }, "Getting ready... 40 MB of 100 MB.", []],
    // A note holding the words is pointed to beside it, not instead of it.
    ["offline, a note holding the words", false, { id: "embedder", status: "waiting", sizeBytes: 100e6 }, "The search model is waiting for the internet.", ["Semaphore drill"]],
    ["while it downloads, a note holding the words", true, { id: "embedder", status: "downloading", sizeBytes: 100e6, doneBytes: 40e6 }, "Getting ready... 40 MB of 100 MB.", ["Semaphore drill"]],
  ])("an empty answer without the search model says the kept folders were not searched, %s", async (_, online, embedder, said, notes) => {
    const was = Object.getOwnPropertyDescriptor(globalThis.navigator, "onLine");
    Object.defineProperty(globalThis.navigator, "onLine", { configurable: true, get: () => online });
    try {
      resetModelsStoreForTests();
      bridge({
        local_retrieval_search: [],
        models_state: { models: [embedder] },
        note_list: notes.map((text, i) => ({ id: `note-${i}`, kept_at_ms: i, pinned: false, note: composeNote({ text, tags: [], source: "paste" }) })),
      });
      const { el } = await view();
      await search(el, "semaphore");
      const answer = () => el.querySelector('section[aria-label="Search"]').textContent;
      const pointer = notes.length ? " 1 note holds these words." : "";
      await vi.waitFor(() => expect(answer()).toContain(`Your kept folders were not searched: they are searched once the search model is on this computer. ${said}${pointer}`));
      expect(answer()).not.toContain("Nothing in your material matches");
    } finally {
      await unmountAll();
      resetModelsStoreForTests();
      if (was) Object.defineProperty(globalThis.navigator, "onLine", was);
      else delete globalThis.navigator.onLine;
    }
  });

  it("opens a text file to read, and hands another file to another program where the back end takes its kind", async () => {
    const pdf = [0x25, 0x50, 0x44, 0x46, 0x00, 0xff];
    const docx = [0x50, 0x4b, 0x03, 0x04, 0x00, 0xff];
    const b = bridge({
      local_retrieval_search: [HITS[0], HITS[1], { ...HITS[1], chunk_id: "c4", relative_path: "minutes/report.docx", page: null }],
      kept_file_read: ({ relativePath }) =>
        relativePath.endsWith(".md") ? Array.from(new TextEncoder().encode("# Threads\nA thread is a unit.")) : relativePath.endsWith(".docx") ? docx : pdf,
      originals_opens_in_app: ({ fileName }) => fileName === "report.docx",
      originals_open_in_app: null,
    });
    const { el } = await view();
    await search(el, "thread");
    await click(el.querySelectorAll('[aria-label="Passages"] button')[0]);
    expect(b.called("kept_file_read")[0]).toEqual({ sourceId: "s1", relativePath: "notes/threads.md" });
    expect(document.querySelector(".original-text").textContent).toBe("# Threads\nA thread is a unit.");
    await key(document.body, "Escape");
    expect(document.querySelector(".original-viewer")).toBeNull();

    // A PDF is not a kind the back end opens elsewhere: only its copy is offered.
    await click(el.querySelectorAll('[aria-label="Passages"] button')[1]);
    await until(() => expect(document.body.textContent).toContain("This file isn't shown here. Save a copy to open it."));
    expect(b.called("originals_opens_in_app")).toContainEqual({ fileName: "guide.pdf" });
    expect(queryByText(document.body, "button", "Open in another app")).toBeNull();
    expect(byText(document.body, "button", "Save a copy")).toBeTruthy();
    await key(document.body, "Escape");

    await click(el.querySelectorAll('[aria-label="Passages"] button')[2]);
    await until(() => expect(document.body.textContent).toContain("This file opens in another program."));
    await click(byText(document.body, "button", "Open in another app"));
    const [, body, headers] = b.calls.find((c) => c[0] === "originals_open_in_app");
    expect(Array.from(body)).toEqual(docx);
    expect(headers).toEqual({ "x-file-name": btoa("report.docx") });
    expect(document.querySelector(".original-viewer [role=alert]")).toBeNull();
  });

  it.each([
    // the save dialog's answer, what the viewer says of it
    ["a path", "/home/ada/Documents/guide.pdf", "Saved to ~/Documents/guide.pdf."],
    ["a cancel", null, "The copy was not saved."],
  ])("a copy saved from the viewer says where it went, as the export does, on %s", async (_, answer, said) => {
    const b = bridge({
      local_retrieval_search: HITS,
      kept_file_read: () => [0x25, 0x50, 0x44, 0x46, 0x00, 0xff],
      originals_save_copy: answer,
    });
    const { el } = await view();
    await search(el, "thread");
    await click(el.querySelectorAll('[aria-label="Passages"] button')[1]);
    await click(byText(document.body, "button", "Save a copy"));
    expect(b.called("originals_save_copy")).toHaveLength(1);
    const status = document.querySelector(".original-viewer [role=status]");
    expect(status && status.textContent.replace(/[\u2066-\u2069]/g, "")).toBe(said);
    expect(document.querySelector(".original-viewer [role=alert]")).toBeNull();
  });

  it.each([
    // the file's text, whether the viewer shows it as text
    ["# Threads\nA thread is a unit.", true],
    ["%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n", false],
    ["\n%PDF-1.7\n%%EOF\n", false],
    ["{\\rtf1\\ansi Threads}", false],
    ["PK\u0003\u0004mimetypeapplication/vnd.oasis", false],
    ["A note that names %PDF-1.4 in its text.", true],
  ])("shows %j as text: %s", (text, shown) => {
    expect(textOf(new TextEncoder().encode(text)) !== null).toBe(shown);
  });

  it("a file name with a right-to-left override is shown isolated, the override visible, in the results and the viewer", async () => {
    const disguised = "report\u202Egnp.md";
    bridge({
      local_retrieval_search: [{ ...HITS[1], relative_path: disguised, context_header: "", injection_flag: null }],
      kept_file_read: () => Array.from(new TextEncoder().encode("text")),
    });
    const { el } = await view();
    await search(el, "memory");
    const source = el.querySelector('[aria-label="Passages"] .reference-source');
    const name = source.querySelector("bdi");
    expect(name.textContent).toBe("report[U+202E]gnp.md");
    // Nothing of the page holds the override itself, so nothing after it turns around.
    expect(source.textContent.includes("\u202E")).toBe(false);
    await click(el.querySelector('[aria-label="Passages"] button'));
    const dialog = document.querySelector(".original-viewer");
    expect(dialog.querySelector("h2 bdi").textContent).toBe("report[U+202E]gnp.md");
    expect(dialog.getAttribute("aria-label")).toBe("report[U+202E]gnp.md");
    expect(document.body.innerHTML.includes("\u202E")).toBe(false);
  });

  it("a file whose kept folder is missing says so, not that the folder isn't kept", async () => {
    bridge({
      local_retrieval_search: HITS,
      folder_grant_list: [{ source_id: "s1", display_path: "/home/u/notes", file_count: 1, chunk_count: 1, unreachable: true }],
      kept_file_read: () => {
        throw "this folder is no longer kept on this computer";
      },
    });
    const { el } = await view();
    await search(el, "thread");
    await click(el.querySelector('[aria-label="Passages"] button'));
    expect(document.querySelector(".original-viewer [role=alert]").textContent).toBe(
      "Couldn't open the file: its folder isn't where it was: it was moved or deleted, or it is on a drive that isn't connected. Put it back, or connect the drive, and try again.",
    );
  });

  it("a folder that goes missing is shown so, and the search it was in is asked again", async () => {
    let gone = false;
    const kept = { source_id: "s1", display_path: "/home/u/notes", file_count: 1, chunk_count: 3, last_indexed_at: "2026-12-16T08:00:00Z", waiting: null, skipped_files: [], failed_file_count: 0 };
    const b = bridge({
      local_retrieval_search: () => (gone ? [] : HITS),
      folder_grant_list: () => [{ ...kept, unreachable: gone }],
    });
    const { el, client } = await view();
    await search(el, "thread");
    expect(el.querySelectorAll('[aria-label="Passages"] > li')).toHaveLength(3);
    const row = () => el.querySelector('article[aria-label="/home/u/notes"]');
    expect(row().querySelector("h3").textContent).toBe("notes");
    expect(row().querySelector(".folder-path").textContent).toBe("~/notes");
    expect(row().querySelector(".badge")).toBeNull();
    gone = true;
    await act(async () => client.refetchQueries({ queryKey: ["folders"] }));
    await vi.waitFor(() => expect(row().querySelector(".badge").textContent).toBe("Missing"));
    const missing = row().querySelector(".folder-missing");
    expect(missing.textContent).toContain("Brisvander can't find this folder. It was moved or deleted, or it is on a drive that isn't connected.");
    expect(missing.textContent).toContain("Its 3 passages are left out of answers and searches until it is back.");
    // Its own action, named apart from the section's one "Keep a folder".
    expect([...missing.querySelectorAll("button")].map((x) => x.textContent)).toEqual(["Keep it where it is now"]);
    expect([...el.querySelectorAll("button")].filter((x) => x.textContent === "Keep a folder")).toHaveLength(1);
    expect(row().textContent).not.toContain("1 file, 3 passages");
    await vi.waitFor(() => expect(b.called("local_retrieval_search")).toHaveLength(2));
    await vi.waitFor(() => expect(el.textContent).toContain("Nothing in your material matches that yet."));
  });

  it("a drive in a kept folder that is taken out is named on its card, and the search it was in is asked again", async () => {
    let away = false;
    const kept = { source_id: "s1", display_path: "/home/u/notes", file_count: 5, chunk_count: 3, last_indexed_at: "2026-12-16T08:00:00Z", waiting: null, skipped_files: [], failed_file_count: 0, unreachable: false };
    const b = bridge({
      local_retrieval_search: () => (away ? [] : HITS),
      folder_grant_list: () => [{ ...kept, unmounted_dirs: away ? ["drive"] : [] }],
    });
    const { el, client } = await view();
    await search(el, "thread");
    const row = () => el.querySelector('article[aria-label="/home/u/notes"]');
    expect(row().querySelector(".folder-drive-away")).toBeNull();
    away = true;
    await act(async () => client.refetchQueries({ queryKey: ["folders"] }));
    await vi.waitFor(() => expect(row().querySelector(".folder-drive-away")).not.toBeNull());
    const notice = row().querySelector(".folder-drive-away");
    expect(notice.querySelector("p").textContent).toBe(
      "A drive in this folder isn't connected: drive. Its files are left out of answers and searches until it is back.",
    );
    expect(notice.textContent).toContain("If a drive is gone for good, delete its empty folder and its files leave the index.");
    // The folder itself is there.
    expect(row().querySelector(".badge")).toBeNull();
    expect(row().textContent).toContain("5 files, 3 passages");
    await vi.waitFor(() => expect(b.called("local_retrieval_search")).toHaveLength(2));
  });

  it("a folder or a drive in it that doesn't answer says so, apart from one that isn't connected", async () => {
    const kept = { source_id: "s1", display_path: "/home/u/notes", file_count: 5, chunk_count: 3, last_indexed_at: "2026-12-16T08:00:00Z", waiting: null, skipped_files: [], failed_file_count: 0, unreachable: false };
    let listed = { ...kept, unmounted_dirs: ["usb"], not_answering_dirs: ["share"] };
    bridge({ local_retrieval_search: () => HITS, folder_grant_list: () => [listed] });
    const { el, client } = await view();
    await search(el, "thread");
    const row = () => el.querySelector('article[aria-label="/home/u/notes"]');
    await vi.waitFor(() => expect(row().querySelector(".folder-drive-silent")).not.toBeNull());
    expect(row().querySelector(".folder-drive-silent p").textContent).toBe(
      "A drive in this folder isn't answering: share. Its files are left out of answers and searches until it answers again.",
    );
    expect(row().querySelector(".folder-drive-away p").textContent).toBe(
      "A drive in this folder isn't connected: usb. Its files are left out of answers and searches until it is back.",
    );
    expect(row().querySelector(".badge")).toBeNull();

    listed = { ...kept, unreachable: true, not_answering: true };
    await act(async () => client.refetchQueries({ queryKey: ["folders"] }));
    await vi.waitFor(() => expect(row().querySelector(".badge").textContent).toBe("Not answering"));
    const out = row().querySelector(".folder-missing");
    expect(out.textContent).toContain("The drive this folder is on isn't answering.");
    expect(out.textContent).toContain("Its 3 passages are left out of answers and searches until it answers again.");
    expect(out.textContent).not.toContain("moved or deleted");
    expect(row().querySelector(".folder-drive-silent")).toBeNull();
  });

  it("a file that can't be read says why", async () => {
    bridge({
      local_retrieval_search: HITS,
      kept_file_read: () => {
        throw "the file was moved or deleted";
      },
    });
    const { el } = await view();
    await search(el, "thread");
    await click(el.querySelector('[aria-label="Passages"] button'));
    expect(document.body.textContent).toContain("Couldn't open the file: the file was moved or deleted");
  });
});

// The note commands that change the stored rows of `store`, as the back end
// does: a note put again replaces itself, kept at `keptAt`.
function noteChanges(store, keptAt) {
  return {
    note_put: ({ id, note }) => {
      store.rows = [...store.rows.filter((n) => n.id !== id), { id, kept_at_ms: keptAt, pinned: false, note }];
      return true;
    },
    note_pin: ({ id, pinned }) => {
      store.rows = store.rows.map((n) => (n.id === id ? { ...n, pinned } : n));
      return true;
    },
    note_remove: ({ id }) => {
      store.rows = store.rows.filter((n) => n.id !== id);
      return null;
    },
  };
}

describe("notes", () => {
  it("lists a note the phone added while the page is shown", async () => {
    const store = { rows: [] };
    bridge({ note_list: () => store.rows, ...noteChanges(store, 3) });
    const { el } = await view();
    const panel = () => el.querySelector("#notes");
    expect(panel().querySelectorAll("article")).toHaveLength(0);
    await act(() => keepPhoneNote({ workspaceId: "ws1", note: { text: "Ask about the on-call rota" } }));
    await until(() => expect(panel().querySelectorAll("article")).toHaveLength(1));
    expect(panel().querySelector("article").textContent).toContain("Ask about the on-call rota");
  });

  it("lists, adds, edits, pins and deletes notes", async () => {
    const store = {
      rows: [
        { id: "note-a", kept_at_ms: 1, pinned: false, note: composeNote({ text: "Older note", tags: "java" }) },
        { id: "note-b", kept_at_ms: 2, pinned: false, note: "not json" },
      ],
    };
    const b = bridge({ note_list: () => store.rows, ...noteChanges(store, 3) });
    const { el } = await view();
    const panel = () => el.querySelector("#notes");
    expect(panel().querySelectorAll("article")).toHaveLength(1);
    expect(panel().textContent).toContain("#java");

    await click(byText(panel(), "button", "Write a note"));
    // The form's own action leads it.
    expect([...panel().querySelectorAll("form button.primary")].map((x) => x.textContent)).toEqual(["Add note"]);
    await type(panel().querySelector('textarea[aria-label="Note"]'), "  Thread pools reuse threads  ");
    await type(panel().querySelector('input[aria-label="Tags"]'), "#Java, concurrency!");
    await submit(panel().querySelector("form"));
    const put = b.called("note_put")[0];
    expect(put.workspaceId).toBe("ws1");
    expect(put.id).toMatch(/^note-[0-9a-f-]{36}$/);
    expect(JSON.parse(put.note)).toEqual({ v: 1, text: "Thread pools reuse threads", link: null, question: null, tags: ["java", "concurrency"], source: "paste" });
    expect(panel().querySelectorAll("article")).toHaveLength(2);
    expect(panel().querySelector("article").textContent).toContain("Thread pools reuse threads");

    const older = [...panel().querySelectorAll("article")].find((a) => a.textContent.includes("Older note"));
    await click(byText(older, "button", "Edit"));
    expect(panel().querySelectorAll("form")).toHaveLength(1);
    const editor = panel().querySelector("form");
    await type(editor.querySelector("textarea"), "Older note, corrected");
    await submit(editor);
    expect(b.called("note_put")[1].id).toBe("note-a");
    expect(JSON.parse(b.called("note_put")[1].note).text).toBe("Older note, corrected");

    const corrected = [...panel().querySelectorAll("article")].find((a) => a.textContent.includes("corrected"));
    await click(byText(corrected, "button", "Pin"));
    expect(b.called("note_pin")).toEqual([{ workspaceId: "ws1", id: "note-a", pinned: true }]);
    // A mark of the note, shown as a badge, not a line of its text.
    expect(panel().querySelector("article .badge").textContent).toBe("Pinned");

    await click(byText(panel().querySelector("article"), "button", "Delete"));
    await click(byText(document.querySelector('[role="alertdialog"]'), "button", "Delete"));
    expect(b.called("note_remove")).toEqual([{ workspaceId: "ws1", id: "note-a" }]);
    expect(panel().querySelectorAll("article")).toHaveLength(1);
  });

  it("notes whose key is missing are said, not taken for none, and go only when the user removes them", async () => {
    let unreadable = 255;
    const b = bridge({
      note_list: [],
      note_unreadable: () => unreadable,
      note_remove_unreadable: () => {
        const n = unreadable;
        unreadable = 0;
        return n;
      },
    });
    const { el } = await view();
    const panel = () => el.querySelector("#notes");
    expect(panel().textContent).toContain("255 notes can't be opened: the key that seals them is missing from this computer's secure storage.");
    expect(panel().textContent).not.toContain("No notes yet.");
    expect(byText(panel(), "button", "Write a note")).toBeTruthy();
    await click(byText(panel(), "button", "Remove them"));
    // Asked first; a cancel removes nothing.
    await click(byText(document.querySelector('[role="alertdialog"]'), "button", "Cancel"));
    expect(b.called("note_remove_unreadable")).toHaveLength(0);
    await click(byText(panel(), "button", "Remove them"));
    await click(byText(document.querySelector('[role="alertdialog"]'), "button", "Remove"));
    expect(b.called("note_remove_unreadable")).toEqual([{ workspaceId: "ws1" }]);
    expect(panel().textContent).not.toContain("can't be opened");
    expect(panel().textContent).toContain("No notes yet.");
  });

  it("one note that can't be opened is spoken of as one", async () => {
    bridge({ note_list: [], note_unreadable: () => 1 });
    const { el } = await view();
    const box = () => el.querySelector("#notes .notes-unreadable");
    await vi.waitFor(() => expect(box()).not.toBeNull());
    expect([...box().querySelectorAll("p")].map((p) => p.textContent)).toEqual([
      "1 note can't be opened: the key that seals it is missing from this computer's secure storage.",
      "It opens again once that key is back. Removing it can't be undone.",
    ]);
    expect(byText(box(), "button", "Remove it")).toBeTruthy();
  });

  it("a list the locked keyring refused says so by the keyring's name and is read again on Try again", async () => {
    let locked = true;
    const b = bridge({
      note_list: () => {
        if (locked) throw "key_denied: the keyring was not unlocked for this app (unlock): the unlock prompt was dismissed";
        return [{ id: "note-a", kept_at_ms: 1, pinned: false, note: composeNote({ text: "Kept", tags: "" }) }];
      },
      keychain_try_again: () => {
        locked = false;
        return null;
      },
    });
    const { el } = await view();
    const panel = () => el.querySelector("#notes");
    expect(panel().textContent).toContain("Unlock your login keyring to open your notes.");
    expect(panel().textContent).not.toContain("key_denied");
    await click(byText(panel(), "button", "Try again"));
    expect(b.called("keychain_try_again")).toHaveLength(1);
    expect(panel().querySelectorAll("article")).toHaveLength(1);
    expect(panel().textContent).not.toContain("Unlock your login keyring");
  });

  it("a blank note is never sent, a refused one says so, and an unreadable list is named", async () => {
    const b = bridge({
      note_list: () => {
        throw "the kept notes could not be read";
      },
      note_put: () => {
        throw "key_denied: the secret store refused";
      },
    });
    const { el } = await view();
    const panel = el.querySelector("#notes");
    expect(panel.textContent).toContain("Couldn't read your notes: the kept notes could not be read");
    await click(byText(panel, "button", "Write a note"));
    await type(panel.querySelector("textarea"), "   ");
    await submit(panel.querySelector("form"));
    expect(b.called("note_put")).toHaveLength(0);
    expect(panel.textContent).toContain("Write something first.");
    await type(panel.querySelector("textarea"), "Keep me");
    await submit(panel.querySelector("form"));
    expect(panel.textContent).toContain("Couldn't save the note. Try again.");
    expect(panel.querySelector("textarea").value).toBe("Keep me");
  });

  it.each([
    // what the note's save met, whether the program said the folder went, what the form says
    ["the data folder deleted", "could not write the note: No such file or directory", true, DATA_FOLDER_GONE_REFUSAL],
    ["the data folder's store gone", "folder_gone: the data folder was deleted or moved while Brisvander ran", false, DATA_FOLDER_GONE_REFUSAL],
    [
      "the data folder's drive not answering",
      "Brisvander's data folder isn't answering, so this can't be done now: the drive it is on may be slow, disconnected or off the network. Try again once the drive answers.",
      false,
      "Brisvander's data folder isn't answering, so this can't be done now: the drive it is on may be slow, disconnected or off the network. Try again once the drive answers.",
    ],
  ])("a note refused with %s says the data folder's reason, not to try again", async (_, refusal, gone, said) => {
    const b = bridge({
      note_put: () => {
        throw refusal;
      },
    });
    const { el } = await view();
    if (gone) await act(async () => b.emit("data-folder-event", { gone: true, folder: "/home/sam/.local/share/app.brisvander.desktop" }));
    const panel = () => el.querySelector("#notes");
    await click(byText(panel(), "button", "Write a note"));
    await type(panel().querySelector("textarea"), "Keep me");
    await submit(panel().querySelector("form"));
    expect(panel().querySelector('[role="alert"]').textContent).toBe(said);
    expect(panel().textContent).not.toContain("Couldn't save the note. Try again.");
    expect(queryByText(panel(), "button", "Remove what can't be opened")).toBeNull();
    expect(panel().querySelector("textarea").value).toBe("Keep me");
  });

  const NOT_ANSWERING =
    "Brisvander's data folder isn't answering, so this can't be done now: the drive it is on may be slow, disconnected or off the network. Try again once the drive answers.";
  it.each([
    // what is done, the command refused, what the program said of the folder, the words met, what the panel says
    ["pin", "note_pin", true, "could not write the note: No such file or directory", DATA_FOLDER_GONE_REFUSAL, "Couldn't pin the note."],
    ["pin", "note_pin", false, NOT_ANSWERING, NOT_ANSWERING, "Couldn't pin the note."],
    ["delete", "note_remove", true, "could not remove the note: No such file or directory", DATA_FOLDER_GONE_REFUSAL, "Couldn't delete the note. Try again."],
    ["delete", "note_remove", false, NOT_ANSWERING, NOT_ANSWERING, "Couldn't delete the note. Try again."],
  ])("a note's %s refused says the data folder's reason (%s, folder said gone: %s)", async (what, command, gone, refusal, said, generic) => {
    const store = { rows: [{ id: "note-a", kept_at_ms: 1, pinned: false, note: composeNote({ text: "Older note" }) }] };
    const b = bridge({
      note_list: () => store.rows,
      ...noteChanges(store, 3),
      [command]: () => {
        throw refusal;
      },
    });
    const { el } = await view();
    if (gone) await act(async () => b.emit("data-folder-event", { gone: true, folder: "/home/sam/.local/share/app.brisvander.desktop" }));
    const panel = () => el.querySelector("#notes");
    if (what === "pin") await click(byText(panel().querySelector("article"), "button", "Pin"));
    else {
      await click(byText(panel().querySelector("article"), "button", "Delete"));
      await click(byText(document.querySelector('[role="alertdialog"]'), "button", "Delete"));
    }
    expect(b.called(command)).toHaveLength(1);
    expect(panel().textContent).toContain(said);
    expect(panel().textContent).not.toContain(generic);
    expect(panel().querySelectorAll("article")).toHaveLength(1);
  });

  it("a note refused for the keyring's missing key says why in its own words, written or split, and keeps the text", async () => {
    const why = "This computer's keyring no longer holds the key your notes were sealed with. Restore the keyring, or remove the notes that can't be opened.";
    const b = bridge({
      note_put: () => {
        throw `key_changed: ${why}`;
      },
    });
    const { el } = await view();
    const panel = () => el.querySelector("#notes");
    await click(byText(panel().querySelector(".empty-state"), "button", "Write a note"));
    await type(panel().querySelector("textarea"), "Keep me");
    await submit(panel().querySelector("form"));
    expect(b.called("note_put")).toHaveLength(1);
    expect(panel().querySelector("form .error-message").textContent).toBe(why);
    expect(panel().textContent).not.toContain("key_changed");
    expect(panel().textContent).not.toContain("Try again");
    expect(panel().querySelector("textarea").value).toBe("Keep me");
    const pasted = "Deploys run at two. ".repeat(300);
    await type(panel().querySelector("textarea"), pasted);
    await click(byText(panel(), "button", "Split into 2 notes"));
    expect(panel().querySelector("form .error-message").textContent).toBe(`Saved 0 of 2 notes. ${why}`);
    // Nothing was saved: every piece stays in the field.
    expect(panel().querySelector("textarea").value.replace(/\s/g, "")).toBe(pasted.replace(/\s/g, ""));
  });

  it("a note refused for the keyring's missing key where nothing of that key is left takes the new key on asking, and the next note is kept", async () => {
    const why = "This computer's keyring no longer holds the key this workspace's notes and conversations are sealed with, and what is sealed now would be lost once it is back. Restore the keyring, or remove what can't be opened to go on with a new key.";
    const b = refusedUntilRemoved(why, () => ({ notes: 0, conversations: 0, screenshots: 0, records: 0 }));
    const { el } = await view();
    const panel = () => el.querySelector("#notes");
    await click(byText(panel().querySelector(".empty-state"), "button", "Write a note"));
    await type(panel().querySelector("textarea"), "Keep me");
    await submit(panel().querySelector("form"));
    expect(panel().querySelector("form .error-message").textContent).toBe(why);
    // Nothing to list, so nothing to ask: the back end takes the new key.
    await click(byText(panel(), "button", "Remove what can't be opened"));
    await until(() => expect(b.called("sealed_elsewhere_remove")).toEqual([{ workspaceId: "ws1" }]));
    await until(() => expect(queryByText(panel(), "button", "Remove what can't be opened")).toBeNull());
    await submit(panel().querySelector("form"));
    await until(() => expect(panel().querySelector("form")).toBeNull());
    expect(b.called("note_put")).toHaveLength(2);
    await until(() => expect(panel().querySelectorAll("article")).toHaveLength(1));
  });

  it("a note refused for the keyring's missing key offers to remove what can't be opened, says what goes and asks first, and the next note is kept", async () => {
    const why = "This computer's keyring no longer holds the key a session that ended unexpectedly was kept with. Restore the keyring to keep that session in History, or remove what can't be opened.";
    const b = refusedUntilRemoved(why, (blocked) => ({ notes: 0, conversations: 1, screenshots: 0, records: blocked ? 2 : 0 }));
    const { el } = await view();
    const panel = () => el.querySelector("#notes");
    const dialog = () => document.querySelector('[role="alertdialog"]');
    await click(byText(panel().querySelector(".empty-state"), "button", "Write a note"));
    await type(panel().querySelector("textarea"), "Keep me");
    await submit(panel().querySelector("form"));
    expect(panel().querySelector("form .error-message").textContent).toBe(why);
    // Asked first, with what would go in the user's words; a cancel removes nothing.
    await click(byText(panel(), "button", "Remove what can't be opened"));
    await until(() => expect(dialog()).not.toBeNull());
    expect([...dialog().querySelectorAll("li")].map((li) => li.textContent)).toEqual(["1 kept conversation", "2 sessions that ended unexpectedly"]);
    await click(byText(dialog(), "button", "Cancel"));
    expect(b.called("sealed_elsewhere_remove")).toHaveLength(0);
    expect(panel().querySelector("form .error-message").textContent).toBe(why);
    await click(byText(panel(), "button", "Remove what can't be opened"));
    await until(() => expect(dialog()).not.toBeNull());
    await click(byText(dialog(), "button", "Remove"));
    expect(b.called("sealed_elsewhere_remove")).toEqual([{ workspaceId: "ws1" }]);
    await until(() => expect(queryByText(panel(), "button", "Remove what can't be opened")).toBeNull());
    expect(panel().querySelector("form .error-message")).toBeNull();
    // The text stayed, and is kept now.
    expect(panel().querySelector("textarea").value).toBe("Keep me");
    await submit(panel().querySelector("form"));
    await until(() => expect(panel().querySelector("form")).toBeNull());
    expect(b.called("note_put")).toHaveLength(2);
    await until(() => expect(panel().querySelectorAll("article")).toHaveLength(1));
  });

  // The notes panel with nothing kept yet and its form open, keeping what is put.
  async function writingNotes() {
    let notes = [];
    const b = bridge({
      note_list: () => notes,
      note_put: ({ id, note }) => {
        notes = [...notes, { id, kept_at_ms: notes.length + 1, pinned: false, note }];
        return true;
      },
    });
    const { el } = await view();
    const panel = () => el.querySelector("#notes");
    // The empty list offers its one action.
    await click(byText(panel().querySelector(".empty-state"), "button", "Write a note"));
    return { b, panel };
  }

  it("a text longer than a note keeps every character: the limit and a count show, saving is refused, and splitting saves all of it", async () => {
    const { b, panel } = await writingNotes();
    const field = () => panel().querySelector('textarea[aria-label="Note"]');
    // Near the limit the form counts; at it nothing is said against it.
    await type(field(), "a".repeat(3700));
    expect(panel().querySelector(".note-count").textContent).toBe("3,700 of 4,000 characters");
    // A paste of a million characters, lines of prose.
    const line = "Deploys run every night at two, after the release team's checks pass.\n";
    const pasted = `${line.repeat(Math.ceil(1_000_000 / line.length)).slice(0, 999_999)}!`;
    await type(field(), pasted);
    expect(field().value).toBe(pasted);
    const count = panel().querySelector(".note-count");
    expect(count.getAttribute("role")).toBe("alert");
    expect(count.textContent).toMatch(/^This note is 1,000,000 characters long; a note holds up to 4,000\. Shorten it, or split it into \d+ notes\.$/);
    await submit(panel().querySelector("form"));
    expect(b.called("note_put")).toHaveLength(0);
    expect(field().value).toBe(pasted);
    // Split: every character of the paste is in the notes, in order, none over the limit.
    const splitButton = [...panel().querySelectorAll("button")].find((x) => /^Split into \d+ notes$/.test(x.textContent));
    const pieces = Number(splitButton.textContent.match(/\d+/)[0]);
    await click(splitButton);
    const texts = b.called("note_put").map((c) => JSON.parse(c.note).text);
    expect(texts).toHaveLength(pieces);
    expect(texts.every((t) => t.length <= 4000)).toBe(true);
    expect(texts.join("").replace(/\s/g, "")).toBe(pasted.replace(/\s/g, ""));
    expect(panel().querySelector('textarea[aria-label="Note"]')).toBeNull();
  });

  it("a text split into many notes reads the list again once they are saved, not once for each", async () => {
    const { b, panel } = await writingNotes();
    await type(panel().querySelector('textarea[aria-label="Note"]'), "Deploys run every night at two.\n".repeat(1000));
    const before = b.called("note_list").length;
    await click([...panel().querySelectorAll("button")].find((x) => /^Split into \d+ notes$/.test(x.textContent)));
    const pieces = b.called("note_put").length;
    expect(pieces).toBeGreaterThan(5);
    await until(() => expect(panel().querySelectorAll("article")).toHaveLength(pieces));
    await settle();
    // The panel's own read after the split, and at most one more for the change it told.
    expect(b.called("note_list").length - before).toBeLessThanOrEqual(2);
  });

  it("a link that can't be kept is named, and nothing of the note is saved without it", async () => {
    const b = bridge({ note_put: true });
    const { el } = await view();
    const panel = el.querySelector("#notes");
    await click(byText(panel.querySelector(".empty-state"), "button", "Write a note"));
    await type(panel.querySelector("textarea"), "Deploys run at two");
    await type(panel.querySelector('input[aria-label="Link"]'), "ftp://files.example.com/deploys");
    await submit(panel.querySelector("form"));
    expect(b.called("note_put")).toHaveLength(0);
    expect(panel.querySelector("form").textContent).toContain("The link must be a web address (http:// or https://) of at most 2,048 characters.");
    expect(panel.querySelector("textarea").value).toBe("Deploys run at two");
  });

  it.each([
    ["more tags than a note holds", "one two three four five six seven eight nine", "This note has 9 tags; a note holds up to 8."],
    ["a tag that can't be one", "java c++", '"\u2068c++\u2069" can\'t be a tag: a tag is up to 32 letters a to z, digits, hyphens or underscores.'],
  ])("%s is named before saving, and the form keeps what was typed", async (_, tags, why) => {
    const b = bridge({ note_put: true });
    const { el } = await view();
    const panel = el.querySelector("#notes");
    await click(byText(panel.querySelector(".empty-state"), "button", "Write a note"));
    await type(panel.querySelector("textarea"), "Deploys run at two");
    await type(panel.querySelector('input[aria-label="Tags"]'), tags);
    await submit(panel.querySelector("form"));
    expect(b.called("note_put")).toHaveLength(0);
    expect(panel.querySelector("form .error-message").textContent).toBe(why);
    expect(panel.querySelector("textarea").value).toBe("Deploys run at two");
    expect(panel.querySelector('input[aria-label="Tags"]').value).toBe(tags);
    // A long text split into notes is refused for its tags too.
    await type(panel.querySelector("textarea"), "Deploys run at two. ".repeat(300));
    await click(byText(panel, "button", "Split into 2 notes"));
    expect(b.called("note_put")).toHaveLength(0);
    expect(panel.querySelector("form .error-message").textContent).toBe(why);
  });

  it("a split whose second save fails keeps the form open with the unsaved rest and the error", async () => {
    const kept = [];
    const b = bridge({
      note_list: () => kept.map((note, i) => ({ id: `note-${i}`, kept_at_ms: i + 1, pinned: false, note })),
      note_put: ({ note }) => {
        if (kept.length === 1) throw "the store could not be read or written: No space left on device";
        kept.push(note);
        return true;
      },
    });
    const { el } = await view();
    const panel = () => el.querySelector("#notes");
    await click(byText(panel().querySelector(".empty-state"), "button", "Write a note"));
    const paragraph = (n) => `${`Paragraph ${n} of the pasted text. `.repeat(90).trim()}`;
    const pasted = [1, 2, 3].map(paragraph).join("\n\n");
    await type(panel().querySelector('textarea[aria-label="Note"]'), pasted);
    await click(byText(panel(), "button", "Split into 3 notes"));
    expect(b.called("note_put")).toHaveLength(2);
    expect(JSON.parse(kept[0]).text).toBe(paragraph(1));
    // Nothing unsaved leaves the page: the form stays with the two pieces not saved.
    const field = panel().querySelector('textarea[aria-label="Note"]');
    expect(field).not.toBeNull();
    expect(field.value).toBe([2, 3].map(paragraph).join("\n\n"));
    expect(panel().querySelector("form").textContent).toContain("Saved 1 of 3 notes. Couldn't save the rest. Try again.");
    expect(panel().querySelectorAll("article")).toHaveLength(1);
  });

  it("every one of 273 notes is listed, and the oldest, written by hand, can be edited and deleted", async () => {
    // The store's order, page by page as the back end gives it: newest first, equal times by id.
    const store = {
      rows: Array.from({ length: 273 }, (_, i) => ({
        id: `note-${String(i).padStart(3, "0")}`,
        kept_at_ms: 1_000 + Math.floor(i / 3),
        pinned: false,
        note: composeNote({ text: i === 0 ? "Written by hand" : `Piece ${i} of the paste`, source: i === 0 ? "card" : "paste" }),
      })),
    };
    const order = (a, b) => b.kept_at_ms - a.kept_at_ms || (a.id < b.id ? -1 : 1);
    const b = bridge({
      note_list: ({ after }) => {
        const sorted = [...store.rows].sort(order);
        let from = 0;
        if (after) {
          const [ms, id] = after.split("|");
          from = sorted.findIndex((n) => order(n, { kept_at_ms: Number(ms), id }) > 0);
          if (from < 0) from = sorted.length;
        }
        return sorted.slice(from, from + 200);
      },
      ...noteChanges(store, 5_000),
    });
    const scrolled = [];
    const had = Element.prototype.scrollIntoView;
    Element.prototype.scrollIntoView = function () {
      scrolled.push(this);
    };
    onTestFinished(() => {
      Element.prototype.scrollIntoView = had;
    });
    const { el } = await view();
    const panel = () => el.querySelector("#notes");
    const more = () => [...panel().querySelectorAll("button")].find((x) => x.textContent.startsWith("Show more notes"));
    const showAll = async () => {
      while (more()) await click(more());
    };
    await showAll();
    expect(panel().querySelectorAll("article")).toHaveLength(273);
    expect(b.called("note_list").length).toBeGreaterThan(1);
    const handWritten = () => [...panel().querySelectorAll("article")].find((a) => a.textContent.includes("Written by hand"));
    await click(byText(handWritten(), "button", "Edit"));
    await type(panel().querySelector("form textarea"), "Written by hand, and edited");
    await submit(panel().querySelector("form"));
    expect(b.called("note_put").map((c) => c.id)).toEqual(["note-000"]);
    // Newest now, it is first in the list: the page follows it and says it was saved.
    await vi.waitFor(() => expect(document.activeElement).toBe(handWritten()));
    expect(panel().querySelector("article").textContent).toContain("Written by hand, and edited");
    expect(handWritten().querySelector('.badge[role="status"]').textContent).toBe("Saved");
    expect(scrolled).toContain(handWritten());
    await showAll();
    expect(panel().querySelectorAll("article")).toHaveLength(273);
    await click(byText(handWritten(), "button", "Delete"));
    await click(byText(document.querySelector('[role="alertdialog"]'), "button", "Delete"));
    expect(b.called("note_remove")).toEqual([{ workspaceId: "ws1", id: "note-000" }]);
    await showAll();
    expect(panel().querySelectorAll("article")).toHaveLength(272);
    expect(handWritten()).toBeUndefined();
  });

  it("a long note shows its first lines with Show all, keeping its line breaks", async () => {
    const text = Array.from({ length: 12 }, (_, i) => `Line ${i + 1} of the note.`).join("\n");
    bridge({ note_list: [{ id: "note-a", kept_at_ms: 1, pinned: false, note: composeNote({ text }) }] });
    const { el } = await view();
    const shown = el.querySelector("#notes .note-text");
    expect(shown.textContent).toBe(text);
    expect(shown.classList.contains("clamped")).toBe(true);
    await click(byText(el.querySelector("#notes"), "button", "Show all"));
    expect(el.querySelector("#notes .note-text").classList.contains("clamped")).toBe(false);
    expect(byText(el.querySelector("#notes"), "button", "Show less").getAttribute("aria-expanded")).toBe("true");
  });
});

describe("synced knowledge bases", () => {
  it.each([
    ["the account on this computer, with nothing synced here", `${location.origin}/__account`, [], false],
    ["the account on this computer, with a base an online account synced here", `${location.origin}/__account`, ["kb1"], true],
    ["an online account, with nothing synced here", "http://127.0.0.1:9", [], true],
  ])("are shown to %s", async (_, address, here, shown) => {
    bridge({ account_service_address: address, index_bundle_synced_list: here, record_egress_event: null });
    const { el } = await view();
    await vi.waitFor(() => expect(el.querySelector("#notes")).not.toBeNull());
    await settle();
    expect(queryByText(el, "h2", "Synced knowledge bases") !== null).toBe(shown);
    if (here.length) expect(byText(el, "button", "Forget on this computer")).not.toBeNull();
  });

  it("lists the bases on this computer and forgets one after the confirmation", async () => {
    localStorage.setItem("brisvander.knowledgeSync.ws1.kb1", JSON.stringify({ signature: "3:1:2", syncedAt: 1 }));
    localStorage.setItem("brisvander.syncedBases.ws1", JSON.stringify(["kb1", "kb2"]));
    const b = bridge({ index_bundle_synced_list: ["kb1"], index_bundle_forget: true, originals_forget_base: null });
    const { el } = await view();
    expect(el.querySelector('a[href="/knowledge/kb1"]')).not.toBeNull();
    b.answer("index_bundle_synced_list", []);
    await click(byText(el, "button", "Forget on this computer"));
    await click(byText(document.querySelector('[role="alertdialog"]'), "button", "Forget"));
    expect(b.called("index_bundle_forget")).toEqual([{ knowledgeBaseId: "kb1" }]);
    expect(b.called("originals_forget_base")).toEqual([{ workspaceId: "ws1", knowledgeBaseId: "kb1" }]);
    expect(localStorage.getItem("brisvander.knowledgeSync.ws1.kb1")).toBeNull();
    expect(JSON.parse(localStorage.getItem("brisvander.syncedBases.ws1"))).toEqual(["kb2"]);
    expect(el.querySelector('a[href="/knowledge/kb1"]')).toBeNull();
  });

  it("keeps a base's original files whole from its switch, and says so when the pin doesn't take", async () => {
    const b = bridge({ index_bundle_synced_list: ["kb1"], originals_pinned: [], originals_pin: true, live_session_runs: true, originals_cached_bytes: 0 });
    const { el } = await view();
    const box = () => [...el.querySelectorAll("label")].find((l) => l.textContent.includes("Keep all its original files here")).querySelector("input");
    expect(box().checked).toBe(false);
    b.answer("originals_pinned", ["kb1"]);
    await act(async () => box().click());
    await vi.waitFor(() => expect(box().checked).toBe(true));
    expect(b.called("originals_pin")).toEqual([{ workspaceId: "ws1", knowledgeBaseId: "kb1", pinned: true }]);
    b.answer("originals_pin", false);
    await act(async () => box().click());
    await vi.waitFor(() => expect(el.textContent).toContain("Couldn't change whether kb1 is kept whole on this computer."));
    expect(b.called("originals_pin")[1]).toEqual({ workspaceId: "ws1", knowledgeBaseId: "kb1", pinned: false });
    resetBaseSyncForTests();
  });

  it("a failed list or forget shows its reason", async () => {
    const b = bridge({
      index_bundle_synced_list: ["kb1"],
      index_bundle_forget: () => {
        throw "could not remove the cached bundle: permission denied";
      },
    });
    const { el } = await view();
    await click(byText(el, "button", "Forget on this computer"));
    await click(byText(document.querySelector('[role="alertdialog"]'), "button", "Forget"));
    expect(document.querySelector('[role="alertdialog"]').textContent).toContain("could not remove the cached bundle: permission denied");
    expect(b.called("originals_forget_base")).toHaveLength(0);
  });

  it("a list that fails says so and does not also claim none is synced", async () => {
    bridge({
      index_bundle_synced_list: () => {
        throw "Command index_bundle_synced_list not found";
      },
    });
    const { el } = await view();
    await vi.waitFor(() => expect(el.querySelector('[role="alert"]')).not.toBeNull());
    expect(el.textContent).toContain("Couldn't list the knowledge bases on this computer: Command index_bundle_synced_list not found");
    expect(el.textContent).not.toContain("No knowledge base is synced to this computer.");
  });

});

describe("session files", () => {
  const at = new Date().toISOString();
  const kept = (id, purpose, slot, extra = {}) => ({ id, purpose, slot, source: "paste", fileName: null, pagesTotal: null, pagesUsed: null, truncated: false, text: `text of ${id}`, keep: true, createdAt: at, lastUsedAt: at, ...extra });
  const seed = (files) => localStorage.setItem("brisvander.localSessionFiles.ws1", JSON.stringify({ files, choices: { job_interview: true } }));
  const section = (el) => el.querySelector('[aria-labelledby="session-files-title"]');
  const group = (el, title) => [...section(el).querySelectorAll('[role="group"]')].find((g) => g.querySelector("h3") && g.querySelector("h3").textContent === title);
  const rowOf = (g, name) => [...g.querySelectorAll("li")].find((li) => li.textContent.includes(name));

  it("lists this computer's kept files with their purpose and slot, shows a text, deletes one and adds one through the picker", async () => {
    seed([kept("local-a", "job_interview", 1, { source: "file", fileName: "cv.pdf", pagesTotal: 14, pagesUsed: 10 }), kept("local-b", "meeting", 2, { keep: false })]);
    const b = bridge({ session_file_read: { text: "Role: build payment systems.", pagesTotal: 1, pagesUsed: 1 } });
    const { el } = await view();
    expect(section(el).textContent).not.toContain(NOT_AVAILABLE);
    const here = group(el, "On this computer");
    expect(rowOf(here, "cv.pdf").textContent).toContain("Job interview: Your CV or resume (First 10 of 14 pages used) Kept for next time");
    expect(rowOf(here, "Pasted text").textContent).toContain("Meeting: Background document");
    expect(rowOf(here, "Pasted text").textContent).toContain("Deleted 12 hours after its last use");
    await click(byText(rowOf(here, "cv.pdf"), "button", "View text"));
    expect(rowOf(here, "cv.pdf").querySelector("pre").textContent).toBe("text of local-a");
    await click(byText(rowOf(here, "Pasted text"), "button", "Delete"));
    await vi.waitFor(() => expect(rowOf(group(el, "On this computer"), "Pasted text")).toBeUndefined());
    expect(JSON.parse(localStorage.getItem("brisvander.localSessionFiles.ws1")).files.map((f) => f.id)).toEqual(["local-a"]);
    // Adding: the picker of this computer's store, under a purpose chosen here.
    await click(byText(here, "button", "Add files"));
    await chooseOption(here.querySelector('[role="combobox"]'), "job_interview");
    const input = here.querySelector('input[aria-label="File for Job description"]');
    Object.defineProperty(input, "files", { value: [new File(["Role"], "role.md", { type: "text/markdown" })], configurable: true });
    await act(async () => input.dispatchEvent(new Event("change", { bubbles: true })));
    await vi.waitFor(() => expect(rowOf(group(el, "On this computer"), "role.md")).toBeDefined());
    expect(b.called("session_file_read")[0].fileName).toBe("role.md");
    expect(rowOf(group(el, "On this computer"), "role.md").textContent).toContain("Job interview: Job description");
  });

  it("deletes all of this computer's files after the confirmation; an empty store says so", async () => {
    seed([kept("local-a", "class", 1)]);
    bridge();
    const { el } = await view();
    await click(byText(group(el, "On this computer"), "button", "Delete all"));
    await click(byText(document.querySelector('[role="alertdialog"]'), "button", "Delete all"));
    await vi.waitFor(() => expect(group(el, "On this computer").textContent).toContain("No session files are kept here."));
    expect(JSON.parse(localStorage.getItem("brisvander.localSessionFiles.ws1"))).toEqual({ files: [], choices: {} });
  });

  it("an account that keeps session files shows them too; one that doesn't shows only this computer's", async () => {
    signInFor("at");
    const files = [{ id: "f1", purpose: "client_call", slot: 1, fileName: "brief.docx", pagesTotal: 2, pagesUsed: 2, truncated: false, keep: true, characters: 900 }];
    const fetches = [];
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url) => {
        fetches.push(String(url));
        return new Response(JSON.stringify(String(url).includes("/session-files") ? { files, choices: {} } : {}), { status: 200 });
      }),
    );
    bridge({ account_service_address: "http://127.0.0.1:9", record_egress_event: null });
    const { el } = await view();
    await vi.waitFor(() => expect(group(el, "In your account")).toBeDefined());
    await vi.waitFor(() => expect(rowOf(group(el, "In your account"), "brief.docx").textContent).toContain("Client or sales call: Client brief (2 pages)"));
    const asked = fetches.filter((u) => u.includes("/session-files"));
    expect(asked.length).toBeGreaterThan(0);
    expect(asked.every((u) => u.startsWith("http://127.0.0.1:9/session-files?workspaceId=ws1"))).toBe(true);
    await unmountAll();
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ error: { code: "service.not_available", message: "x" } }), { status: 503 })));
    bridge({ account_service_address: "http://127.0.0.1:9", record_egress_event: null });
    const again = await view();
    await vi.waitFor(() => expect(group(again.el, "On this computer")).toBeDefined());
    expect(group(again.el, "In your account")).toBeUndefined();
    expect(section(again.el).querySelector('[role="alert"]')).toBeNull();
  });
});

describe("a knowledge base's page", () => {
  it("without an account offering it, says it isn't available", async () => {
    bridge();
    const { el } = await view(<KnowledgeBasePage knowledgeBaseId="kb1" search="" />);
    expect(el.textContent).toContain(NOT_AVAILABLE);
    expect(el.querySelector('[role="tablist"]')).toBeNull();
  });

  it("on an account that doesn't offer knowledge bases, says it isn't available and lists only this computer's", async () => {
    signInFor("at");
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ error: { code: "service.not_available", message: "x" } }), { status: 503 })));
    bridge({ account_service_address: "http://127.0.0.1:9" });
    const { el } = await view(<KnowledgeBasePage knowledgeBaseId="kb1" search="" />);
    expect(el.textContent).toContain(NOT_AVAILABLE);
    expect(el.querySelector('[role="alert"]')).toBeNull();
    await unmountAll();
    const list = await view();
    expect(list.el.textContent).toContain("No knowledge base is synced to this computer.");
    await vi.waitFor(() => expect(list.el.textContent).toContain("Knowledge bases come with an online Brisvander account."));
    expect(list.el.textContent).not.toContain("isn't available in this version");
    expect(list.el.querySelector('[role="alert"]')).toBeNull();
  });

  it("shows the tabs the account offers and searches this base's passages", async () => {
    signInFor("at");
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ id: "kb1", name: "Team handbook", offers: ["ask", "search"] }), { status: 200 })));
    history.replaceState(null, "", "/knowledge/kb1?tab=search");
    const b = bridge({
      account_service_address: "http://127.0.0.1:9",
      local_retrieval_search: [
        { ...HITS[0], source_id: "kb1", origin: "synced_bundle", relative_path: "handbook.md" },
        { ...HITS[1], source_id: "s1" },
      ],
    });
    const { el } = await view(<KnowledgeBasePage knowledgeBaseId="kb1" search="?tab=search" />);
    expect(el.querySelector("h1").textContent).toBe("Team handbook");
    expect([...el.querySelectorAll('[role="tab"]')].map((t) => [t.textContent, t.getAttribute("aria-selected")])).toEqual([
      ["Ask", "false"],
      ["Search", "true"],
    ]);
    await search(el, "handbook");
    expect(b.called("local_retrieval_search")).toHaveLength(1);
    expect([...el.querySelectorAll(".reference-source strong")].map((s) => s.textContent)).toEqual(["handbook.md"]);
    expect(queryByText(el, "button", "Open the original")).not.toBeNull();
  });
});

describe("launch at login", () => {
  const FOLDER = { source_id: "s1", display_path: "~/notes", root_path: "/home/u/notes", file_count: 3, chunk_count: 9 };
  const offer = (el) => el.querySelector('[aria-label="Launch at login"]');

  it.each([
    ["opening at sign-in", "Open at sign-in", true],
    ["not now", "Not now", false],
  ])("is offered once a folder is kept, until the user chooses: %s", async (_, button, enabled) => {
    let state = { enabled: false, offered: false };
    const b = bridge({
      folder_grant_list: [FOLDER],
      autostart_state: () => state,
      autostart_set: ({ enabled: on }) => {
        state = { enabled: on, offered: true };
        return state;
      },
    });
    const { el } = await view();
    await until(() => offer(el));
    expect(offer(el).textContent).toContain("so kept folders stay up to date");
    // One answer leads, the other quiet, the two in one row: not two equal buttons side by side.
    expect([...offer(el).querySelectorAll("button.quiet")].map((x) => x.textContent)).toEqual(["Not now"]);
    expect(offer(el).querySelector(".button-row").children).toHaveLength(2);
    await click(byText(offer(el), "button", button));
    expect(b.called("autostart_set")).toEqual([{ enabled }]);
    await until(() => !offer(el));
  });

  it.each([
    ["no folder is kept", [], { enabled: false, offered: false }],
    ["the choice was made", [FOLDER], { enabled: false, offered: true }],
    // An entry left by an earlier version, or written for another data folder:
    // "Not now" would have removed it.
    ["it already opens at sign-in", [FOLDER], { enabled: true, offered: false }],
  ])("is not offered where %s", async (_, grants, state) => {
    const b = bridge({ folder_grant_list: grants, autostart_state: state });
    const { el } = await view();
    await until(() => b.called("autostart_state").length > 0 && b.called("folder_grant_list").length > 0);
    await settle();
    expect(offer(el)).toBeNull();
  });

  it("says why the choice was not kept, and offers it still", async () => {
    const b = bridge({
      folder_grant_list: [FOLDER],
      autostart_set: () => {
        throw "could not record the start-at-sign-in choice: No space left on device";
      },
    });
    const { el } = await view();
    await until(() => offer(el));
    await click(byText(offer(el), "button", "Open at sign-in"));
    expect(b.called("autostart_set")).toEqual([{ enabled: true }]);
    await until(() => offer(el)?.textContent.includes("Couldn't change this: could not record the start-at-sign-in choice"));
    expect(byText(offer(el), "button", "Not now").disabled).toBe(false);
  });
});
