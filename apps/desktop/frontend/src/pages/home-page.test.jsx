import { beforeEach, describe, expect, it, vi } from "vitest";
import { deferred, installFakeBridge } from "../testing/fakeBridge.js";
import { signedInPageTests, signInFor } from "../testing/signedInPage.js";
import { mount, settle, until } from "../testing/render.jsx";
import { GUIDE_SEEN_PREFIX } from "../lib/guide.js";
import { SOUND_CHECK_KEY } from "../lib/setupChecklist.js";
import { SignedInShell } from "../components/shell/SignedInShell.jsx";
import { HomePage } from "./home-page.jsx";
import { clockText, dateTimeText } from "../lib/time.js";
import { act } from "react";
import { privateSessions } from "../lib/bindings/privateSessions.js";

const READY = { models: [{ id: "embedder", status: "ready", sizeBytes: 10, doneBytes: 10 }, { id: "reranker", status: "ready", sizeBytes: 10, doneBytes: 10 }] };
const KEPT = [{ source_id: "s1", display_path: "/notes", file_count: 2, chunk_count: 30, waiting: null, reading: { files: 1, held_for: null } }];

function bridge(script = {}) {
  return installFakeBridge({
    update_ready: null,
    models_state: { models: [] },
    folder_grant_list: [],
    private_session_list: { sessions: [], total: 0 },
    ...script,
  });
}

const view = () => mount(<SignedInShell><HomePage /></SignedInShell>);
const items = (el) => [...el.querySelectorAll(".checklist li")].map((li) => [li.textContent.replace("✓ ", ""), li.hasAttribute("data-done")]);

signedInPageTests();
// Where a computer that isn't connected lands.
beforeEach(() => history.replaceState(null, "", "/home"));

describe("home", () => {
  it.each([
    ["nothing done", {}, false, [false, false, false, false]],
    ["a folder and the models", { folder_grant_list: KEPT, models_state: READY }, false, [false, true, true, false]],
    ["everything", { folder_grant_list: KEPT, models_state: READY }, true, null],
  ])("the checklist with %s", async (_, script, complete, want) => {
    if (complete) {
      localStorage.setItem("brisvander.deviceEnrollment", JSON.stringify({ deviceId: "d1", workspaceId: "ws1" }));
      localStorage.setItem(SOUND_CHECK_KEY, "1");
    }
    bridge(script);
    const { el } = await view();
    if (want === null) {
      expect(el.textContent).not.toContain("Finish setting up");
      return;
    }
    expect(el.textContent).toContain("Finish setting up");
    expect(items(el)).toEqual([
      ["Connect this computer", want[0]],
      ["Keep a folder", want[1]],
      ["Download the on-device models", want[2]],
      ["Run a sound check", want[3]],
    ]);
    // A progress: the bar counts the steps done, each step says its state, and a step to do has one action.
    const bar = el.querySelector(".checklist progress");
    expect([bar.getAttribute("max"), bar.getAttribute("value")]).toEqual(["4", String(want.filter(Boolean).length)]);
    for (const li of el.querySelectorAll(".checklist li")) {
      expect(li.querySelector(".checklist-state").getAttribute("aria-label")).toBe(li.hasAttribute("data-done") ? "Done" : "To do");
      expect(li.querySelectorAll("a")).toHaveLength(li.hasAttribute("data-done") ? 0 : 1);
    }
  });

  it("failed reads count as not done and still let the checklist load", async () => {
    bridge({
      folder_grant_list: () => {
        throw "local index lock poisoned";
      },
      models_state: () => {
        throw "not ready";
      },
    });
    const { el } = await view();
    expect(el.textContent).toContain("0 of 4 done");
    expect(el.textContent).toContain("Couldn't read the kept folders: local index lock poisoned");
    expect(el.textContent).toContain("Couldn't read the models' state.");
  });

  it.each([
    ["opens the guide with at most one item done", { models_state: READY }, false, true],
    ["leaves it closed with two items done", { models_state: READY, folder_grant_list: KEPT }, false, false],
    ["leaves it closed once seen in this workspace", {}, true, false],
  ])("%s", async (_, script, seen, opens) => {
    if (seen) localStorage.setItem(`${GUIDE_SEEN_PREFIX}ws1`, "1");
    bridge(script);
    await view();
    expect(document.querySelector("#guide-title") !== null).toBe(opens);
  });

  it("shows this computer's models, kept folders and memory, and the private sessions", async () => {
    const b = bridge({
      folder_grant_list: KEPT,
      models_state: { models: [{ id: "embedder", status: "downloading", sizeBytes: 100, doneBytes: 50 }, { id: "reranker", status: "ready", sizeBytes: 100, doneBytes: 100 }] },
      private_session_list: { sessions: [{ id: "p1", endedAtMs: 1765000000000, questions: 3 }, { bad: true }], total: 1 },
    });
    const { el } = await view();
    expect(el.textContent).toContain("Downloading (75%)");
    expect(el.textContent).toContain("1 folder, 30 passages; 1 file waits for text recognition");
    expect(el.textContent).toContain("Normal");
    expect(b.called("private_session_list")).toEqual([{}]);
    // A row as History has it: the session's kind and start as its title, its figures at the end.
    const link = el.querySelector('a[href="/history/this-computer/p1"]');
    expect(link.textContent).toBe(`Private session, ${dateTimeText(1765000000000)}`);
    expect(link.closest("li").querySelector(".row-value").textContent).toBe("-, 3 questions, 0 answered");
    expect(el.querySelector('[aria-label="Recent private sessions"]').className).toBe("rows session-rows");
  });

  describe("follows while it is shown", () => {
    const foldersLine = (el) => [...el.querySelectorAll("dt")].find((d) => d.textContent === "Kept folders").nextElementSibling.textContent;
    it.each([
      // Told by no event: read again while shown, as Knowledge does.
      ["a folder moved away", null, [{ ...KEPT[0], unreachable: true }], "can't be found"],
      // The back end tells it once a rescan caught the folder up.
      ["a folder caught up", "folder-catch-up-event", [{ ...KEPT[0], chunk_count: 31 }], "1 folder, 31 passages"],
    ])("%s", async (_, event, after, said) => {
      let list = KEPT;
      const b = bridge({ folder_grant_list: () => list });
      const { el } = await view();
      await until(() => expect(foldersLine(el)).toContain("1 folder, 30 passages"));
      list = after;
      if (event) act(() => b.emit(event, { reason: "rescan" }));
      await until(() => expect(foldersLine(el)).toContain(said), event ? 5000 : 20000);
    }, 30000);

    it("asks a list that does not answer once more after its read, however many rescans are told meanwhile", async () => {
      let list = KEPT;
      const stalled = deferred();
      const b = bridge({ folder_grant_list: () => list });
      const { el } = await view();
      await until(() => expect(foldersLine(el)).toContain("1 folder, 30 passages"));
      const before = b.called("folder_grant_list").length;
      // A drive that does not answer holds the next read.
      list = stalled.promise;
      for (let i = 0; i < 5; i++) act(() => b.emit("folder-reindex-batch-event", { latency_ms: 1, sync_lag_ms: 1 }));
      await settle();
      expect(b.called("folder_grant_list")).toHaveLength(before + 1);
      list = [{ ...KEPT[0], chunk_count: 31 }];
      await act(async () => stalled.resolve(KEPT));
      // The read after the one that was held shows the last change.
      await until(() => expect(foldersLine(el)).toContain("1 folder, 31 passages"));
    });

    it("a private session kept meanwhile", async () => {
      const sessions = [];
      bridge({
        private_session_list: () => ({ sessions: [...sessions], total: sessions.length }),
        private_session_save: (args) => (sessions.push(args.session), "p1"),
      });
      const { el } = await view();
      await until(() => expect(el.textContent).toContain("No private session yet."));
      await act(() => privateSessions.save({ id: "p1", endedAtMs: 1765000000000, questions: 2 }));
      await until(() => expect(el.querySelector('a[href="/history/this-computer/p1"]')).not.toBeNull());
      expect(el.textContent).not.toContain("No private session yet.");
    });
  });

  it.each([
    ["a folder that can't be found", [{ unreachable: true }], "~/gone can't be found, so its passages are left out of answers and searches. See it in Knowledge", "2 folders, 30 passages"],
    ["one on a drive that isn't answering", [{ unreachable: true, not_answering: true }], "~/gone is on a drive that isn't answering, so its passages are left out of answers and searches. See it in Knowledge", "2 folders, 30 passages"],
    ["two that can't be found", [{ unreachable: true }, { unreachable: true, source_id: "g2", display_path: "/home/u/gone2" }], "2 folders can't be found, so their passages are left out of answers and searches. See them in Knowledge", "3 folders, 30 passages"],
  ])("says so of %s, and counts none of its passages", async (_, out, said, counted) => {
    bridge({ folder_grant_list: [...KEPT, ...out.map((o) => ({ ...KEPT[0], source_id: "g1", display_path: "/home/u/gone", chunk_count: 500, waiting: null, ...o }))] });
    const { el } = await view();
    const dd = [...el.querySelectorAll("dt")].find((d) => d.textContent === "Kept folders").nextElementSibling;
    await until(() => expect(dd.querySelector(".home-folders-out")).not.toBeNull());
    expect(dd.querySelector(".home-folders-out").textContent.replace(/[\u2068\u2069]/g, "")).toBe(said);
    expect(dd.querySelector('.home-folders-out a[href="/knowledge"]')).not.toBeNull();
    expect(dd.textContent).toContain(counted);
  });

  it("writes its counts in the number format the pages share", async () => {
    bridge({ folder_grant_list: [{ ...KEPT[0], file_count: 6004, chunk_count: 6004, waiting: { files: 3, whole_folder: false, held_for: "live_session" }, reading: { files: 1200, held_for: null } }] });
    const { el } = await view();
    // Changed files and scanned pages wait for different things, each said as it is.
    expect(el.textContent).toContain("1 folder, 6,004 passages; 3 changed files wait to be taken in; 1,200 files wait for text recognition");
    expect(el.textContent).not.toMatch(/6004|1200/);
  });

  it.each([
    // No connection is said as a download offline is: it waits for the internet.
    ["no connection", { failure: "offline" }, "Waiting for the internet."],
    ["a checksum mismatch", { failure: "checksum" }, "The download failed: the downloaded file didn't match its checksum, so it wasn't kept."],
    ["a full disk", { noSpace: { needBytes: 5, freeBytes: 1 } }, "The download failed: the disk is full."],
    ["an unknown cause", {}, "The download failed."],
  ])("says why the models' download failed: %s", async (_, why, text) => {
    bridge({ models_state: { models: [{ id: "embedder", status: "failed", sizeBytes: 100, doneBytes: 0, ...why }, { id: "reranker", status: "ready" }] } });
    const { el } = await view();
    expect(el.textContent).toContain(text);
  });

  it("names the model whose next try it tells, as the banner above does", async () => {
    const at = Date.now() + 30 * 60_000;
    bridge({ models_state: { models: [{ id: "embedder", status: "failed", failure: "offline", retryAtMs: at }, { id: "reranker", status: "ready" }] } });
    const { el } = await view();
    const dt = [...el.querySelectorAll("dt")].find((d) => d.textContent === "On-device models");
    expect(dt.nextElementSibling.textContent).toBe(`Waiting for the internet. The search model tries again by itself at ${clockText(at)}.`);
    expect(el.querySelector('[data-banner="models"]').textContent).toContain(`The on-device models are waiting for the internet, so Brisvander can't search your files yet. The search model tries again by itself at ${clockText(at)}.`);
  });

  it("and the banner above name each failed model with its own next try, the same ones", async () => {
    const first = Date.now() + 10 * 60_000;
    const later = Date.now() + 40 * 60_000;
    bridge({
      models_state: {
        models: [
          { id: "embedder", status: "failed", failure: "offline", retryAtMs: later },
          { id: "reranker", status: "failed", failure: "offline", retryAtMs: first },
          // Not what search waits for: named on This computer only.
          { id: "multilingual_rerank", status: "failed", failure: "offline", retryAtMs: Date.now() + 60_000 },
        ],
      },
    });
    const { el } = await view();
    const both = `The ranking model tries again by itself at ${clockText(first)}, the search model at ${clockText(later)}.`;
    const dt = [...el.querySelectorAll("dt")].find((d) => d.textContent === "On-device models");
    expect(dt.nextElementSibling.textContent).toBe(`Waiting for the internet. ${both}`);
    expect(el.querySelector('[data-banner="models"]').textContent).toContain(`can't search your files yet. ${both}`);
  });

  it("with an account, lists the account's sessions through the account service", async () => {
    signInFor("at");
    const fetch = vi.fn(async () => new Response(JSON.stringify({ sessions: [{ id: "r1", title: "Design review" }] }), { status: 200 }));
    vi.stubGlobal("fetch", fetch);
    bridge({ account_service_address: "http://127.0.0.1:9" });
    const { el } = await view();
    expect(el.querySelector('a[href="/history/r1"]').textContent).toBe("Design review");
    const [url, init] = fetch.mock.calls[0];
    expect(url).toBe("http://127.0.0.1:9/sessions?workspaceId=ws1&limit=5");
    expect(init.headers.Authorization).toBe("Bearer at");
  });

  it.each([
    [503, { error: { code: "service.not_available", message: "This needs a Brisvander account online." } }],
    [404, { error: { code: "not_found", message: "No such path." } }],
  ])("an account that answers %i for its sessions leaves that part out without a failure", async (status, body) => {
    signInFor("at");
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify(body), { status })));
    bridge({ account_service_address: "http://127.0.0.1:9" });
    const { el } = await view();
    expect(el.textContent).not.toContain("On your account");
    expect(el.querySelector('[role="alert"]')).toBeNull();
    expect(fetch).toHaveBeenCalledTimes(1);
  });

  it("a failure of the account that does offer them is named", async () => {
    signInFor("at");
    vi.stubGlobal("fetch", vi.fn(async () => new Response(JSON.stringify({ error: { code: "auth.invalid_token", message: "Sign in again." } }), { status: 401 })));
    bridge({ account_service_address: "http://127.0.0.1:9" });
    const { el } = await view();
    expect(el.textContent).toContain("Couldn't load your account's sessions: Sign in again.");
  });
});
