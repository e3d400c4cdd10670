import { afterEach, describe, expect, it, vi } from "vitest";
import { deferred } from "../testing/fakeBridge.js";
import { liveFlowTests, runningSession } from "./live/liveHarness.js";
import { endsOnQuit, listenForQuit, QUIT_QUESTION_EVENT, QUIT_REQUEST_EVENT, quitSavingText, quitUndeletedText, quitUnsavedText, SAVE_WORD_AFTER_MS } from "./quitRoad.js";

liveFlowTests({ fakeClock: true });
afterEach(() => endsOnQuit(null));

// The question as the user meets it: `shown` counts the questions put,
// `open` says whether one is on the screen, `session` whether it is the
// session's (else a plain quit), `answer(yes)` answers it.
function user() {
  const u = { shown: 0, open: false, session: null, done: null };
  u.confirm = (done, question) => {
    u.shown++;
    u.open = true;
    u.session = true;
    u.done = done;
    u.question = question;
    return {
      close: () => {
        u.open = false;
      },
      reword: (session) => {
        u.session = session;
      },
    };
  };
  u.answer = (yes) => {
    u.open = false;
    u.done(yes);
  };
  return u;
}

// A private session whose keeping waits for `saving`, answered by the page
// that listens for the program's quit requests.
async function privateSessionListening(u = user()) {
  const saving = deferred();
  const h = await runningSession({ answerSource: "private" }, { script: { private_session_save: () => saving.promise, desktop_quit: null } });
  await h.live.typed("What is a lock?");
  endsOnQuit(h.live);
  const stop = listenForQuit(u.confirm);
  await vi.waitFor(() => expect(h.bridge.listeners(QUIT_REQUEST_EVENT)).toBe(1));
  const steps = () => h.bridge.called("desktop_quit").map((a) => a.step);
  return { h, saving, u, steps, stop };
}

describe("a quit while a live session runs", () => {
  it("a way out that does not ask ends the session as End does and says ended once the private session is kept", async () => {
    const { h, saving, u, steps } = await privateSessionListening();
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: false });
    await vi.waitFor(() => expect(h.bridge.called("private_session_save")).toHaveLength(1));
    expect(steps()).toEqual([]);
    saving.resolve("ps-1");
    await vi.waitFor(() => expect(steps()).toEqual(["ended"]));
    expect(u.shown).toBe(0);
    const [{ session }] = h.bridge.called("private_session_save");
    expect(session.items.map((i) => i.question)).toEqual(["What is a lock?"]);
    expect(h.state()).toMatchObject({ active: false, summary: { privateKept: "kept" } });
  });

  it.each([
    // the user's answer, the steps said, whether the session ended
    [true, ["asking", "ending", "ended"], true],
    [false, ["asking", "kept"], false],
  ])("a way out that asks puts the question first; answered %s it says %j", async (yes, said, ends) => {
    const { h, saving, u, steps } = await privateSessionListening();
    saving.resolve("ps-1");
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    await vi.waitFor(() => expect(steps()).toEqual(["asking"]));
    expect(u.open).toBe(true);
    expect(u.question).toBe("session");
    expect(h.bridge.called("capture_session_stop")).toEqual([]);
    u.answer(yes);
    await vi.waitFor(() => expect(steps()).toEqual(said));
    expect(h.bridge.called("private_session_save")).toHaveLength(ends ? 1 : 0);
    expect(h.state().active).toBe(!ends);
  });

  it.each([
    // the user's answer, the steps said
    [true, ["asking", "ending", "ended"]],
    [false, ["asking", "kept"]],
  ])("a session that ends while the user is asked leaves a plain quit; answered %s it says %j", async (yes, said) => {
    const { h, saving, u, steps } = await privateSessionListening();
    saving.resolve("ps-1");
    await vi.waitFor(() => expect(h.bridge.listeners(QUIT_QUESTION_EVENT)).toBe(1));
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    await vi.waitFor(() => expect(steps()).toEqual(["asking"]));
    // Ended from the tray: the program says the question is about a session no more.
    await h.live.end("user");
    h.bridge.emit(QUIT_QUESTION_EVENT, { session: false });
    expect(u).toMatchObject({ open: true, session: false, shown: 1 });
    // A session that starts again makes it the session's question again.
    h.bridge.emit(QUIT_QUESTION_EVENT, { session: true });
    expect(u.session).toBe(true);
    h.bridge.emit(QUIT_QUESTION_EVENT, { session: false });
    u.answer(yes);
    await vi.waitFor(() => expect(steps()).toEqual(said));
    expect(h.bridge.called("private_session_save")).toHaveLength(1);
  });

  it("what the question is about, said while no question is open, changes nothing", async () => {
    const { h, u, steps } = await privateSessionListening();
    await vi.waitFor(() => expect(h.bridge.listeners(QUIT_QUESTION_EVENT)).toBe(1));
    h.bridge.emit(QUIT_QUESTION_EVENT, { session: false });
    await vi.advanceTimersByTimeAsync(1000);
    expect(steps()).toEqual([]);
    expect(u).toMatchObject({ shown: 0, session: null });
    expect(h.state().active).toBe(true);
  });

  it("a way out that does not ask, coming while the user is asked, takes the question away and ends the session", async () => {
    const { h, saving, u, steps } = await privateSessionListening();
    saving.resolve("ps-1");
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    await vi.waitFor(() => expect(steps()).toEqual(["asking"]));
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: false });
    await vi.waitFor(() => expect(steps()).toEqual(["asking", "ending", "ended"]));
    expect(u.open).toBe(false);
    expect(u.shown).toBe(1);
    expect(h.bridge.called("private_session_save")).toHaveLength(1);
  });

  it("a page that stops listening with the question open takes it away and says kept, the session running", async () => {
    const { h, saving, u, steps, stop } = await privateSessionListening();
    saving.resolve("ps-1");
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    await vi.waitFor(() => expect(steps()).toEqual(["asking"]));
    stop();
    await vi.waitFor(() => expect(steps()).toEqual(["asking", "kept"]));
    expect(u.open).toBe(false);
    expect(h.bridge.listeners(QUIT_REQUEST_EVENT)).toBe(0);
    expect(h.bridge.listeners(QUIT_QUESTION_EVENT)).toBe(0);
    expect(h.state().active).toBe(true);
    expect(h.bridge.called("private_session_save")).toHaveLength(0);
  });

  it("an end already under way is waited for until the session is kept, and keeps it once", async () => {
    const { h, saving, steps } = await privateSessionListening();
    const ended = h.live.end("user");
    await vi.waitFor(() => expect(h.bridge.called("private_session_save")).toHaveLength(1));
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: false });
    await vi.advanceTimersByTimeAsync(5000);
    expect(steps()).toEqual([]);
    saving.resolve("ps-1");
    await ended;
    await vi.waitFor(() => expect(steps()).toEqual(["ended"]));
    expect(h.bridge.called("private_session_save")).toHaveLength(1);
  });

  it.each([
    ["no live page was opened", false],
    ["its session has ended", true],
  ])("with nothing running (%s) a way out that asks says ended at once", async (_, opened) => {
    const { h, saving, u, steps, stop } = await privateSessionListening();
    saving.resolve("ps-1");
    await h.live.end("user");
    if (!opened) endsOnQuit(null);
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    await vi.waitFor(() => expect(steps()).toEqual(["ended"]));
    expect(u.shown).toBe(0);
    stop();
    expect(h.bridge.listeners(QUIT_REQUEST_EVENT)).toBe(0);
  });
});

// A private session ended, its save failed: a way out that asks (Ctrl+Q, the
// menu's Quit, the window's close that quits) puts "This session isn't saved
// yet. Quit anyway?" first; one that does not (the tray, a signal) goes on,
// trying the save once more.
describe("a quit while a private session's save is owed", () => {
  async function unsavedSession({ error = "disk_full: No space left on device" } = {}) {
    const u = user();
    let fails = true;
    const save = () => {
      if (fails) throw error;
      return "ps-1";
    };
    const h = await runningSession({ answerSource: "private" }, { script: { private_session_save: save, desktop_quit: null } });
    await h.live.typed("What is a lock?");
    await h.live.end("user");
    await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("failed"));
    endsOnQuit(h.live);
    listenForQuit(u.confirm);
    await vi.waitFor(() => expect(h.bridge.listeners(QUIT_REQUEST_EVENT)).toBe(1));
    const steps = () => h.bridge.called("desktop_quit").map((a) => a.step);
    return { h, u, steps, mend: () => (fails = false) };
  }

  it.each([
    // the user's answer, the steps said, the saves tried in all
    [false, ["asking", "kept"], 1],
    [true, ["asking", "ending", "ended"], 2],
  ])("a way out that asks puts the question first; answered %s it says %j", async (yes, said, saves) => {
    const { h, u, steps } = await unsavedSession();
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    await vi.waitFor(() => expect(steps()).toEqual(["asking"]));
    expect(u.question).toBe("unsaved");
    expect(h.live.owedSave()).toEqual({ why: "the disk is full", kept: true });
    // The program says no session runs: this question is not the session's, and stays as it is.
    h.bridge.emit(QUIT_QUESTION_EVENT, { session: false });
    expect(u.session).toBe(true);
    u.answer(yes);
    await vi.waitFor(() => expect(steps()).toEqual(said));
    expect(h.bridge.called("private_session_save")).toHaveLength(saves);
  });

  it("a way out that does not ask tries the save once more and goes on, and one kept at that try is asked of no more", async () => {
    const { h, u, steps, mend } = await unsavedSession();
    mend();
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: false });
    await vi.waitFor(() => expect(steps()).toEqual(["ended"]));
    expect(u.shown).toBe(0);
    expect(h.bridge.called("private_session_save")).toHaveLength(2);
    expect(h.live.owedSave()).toBeNull();
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    await vi.waitFor(() => expect(steps()).toEqual(["ended", "ended"]));
    expect(u.shown).toBe(0);
  });

  it("asks nothing once the save went through", async () => {
    const { h, u, steps, mend } = await unsavedSession();
    mend();
    expect(await h.live.retrySave()).toBe(true);
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    await vi.waitFor(() => expect(steps()).toEqual(["ended"]));
    expect(u.shown).toBe(0);
  });

  it("says what a quit now would lose: all of it where nothing was kept on this computer", async () => {
    const { h } = await unsavedSession({ error: "read_only: Read-only file system" });
    expect(quitUnsavedText(h.live.owedSave())).toBe(
      "It couldn't be saved in History: the data folder is read-only. Brisvander tries again while it runs. If you quit now, the next start puts it in History as far as it was kept, once it can be saved.",
    );
    expect(quitUnsavedText({ why: "the disk is full", kept: false })).toBe(
      "It couldn't be saved in History: the disk is full, and nothing of it is kept on this computer. If you quit now, it's lost.",
    );
  });
});

// The session's question was put, and its end then failed to save it with
// nothing kept: the quit asks the owed save's question before it goes on,
// whether the session ended meanwhile (the question reworded as a plain
// quit) or with the quit's own End and quit.
describe("a quit question over a session whose save becomes owed", () => {
  it.each([
    // how the session ended, the answer to the owed save's question, the steps said, the way it ended
    ["from the tray while the user was asked", false, ["asking", "ending", "asking", "kept"], "tray"],
    ["from the tray while the user was asked", true, ["asking", "ending", "asking", "ended"], "tray"],
    ["with End and quit", false, ["asking", "ending", "asking", "kept"], "quit"],
    ["with End and quit", true, ["asking", "ending", "asking", "ended"], "quit"],
  ])("ended %s, it asks before quitting; answered %s it says %j", async (_, yes, said, how) => {
    const u = user();
    const save = () => {
      throw "folder_gone: the data folder was deleted or moved while Brisvander ran";
    };
    const h = await runningSession({ answerSource: "private" }, { script: { private_session_save: save, desktop_quit: null } });
    await h.live.typed("What is a lock?");
    endsOnQuit(h.live);
    listenForQuit(u.confirm);
    await vi.waitFor(() => expect(h.bridge.listeners(QUIT_QUESTION_EVENT)).toBe(1));
    const steps = () => h.bridge.called("desktop_quit").map((a) => a.step);
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    await vi.waitFor(() => expect(steps()).toEqual(["asking"]));
    expect(u.question).toBe("session");
    if (how === "tray") {
      await h.live.end("user");
      await vi.waitFor(() => expect(h.state().summary.privateKept).toBe("failed"));
      h.bridge.emit(QUIT_QUESTION_EVENT, { session: false });
      expect(u.session).toBe(false);
    }
    u.answer(true);
    await vi.waitFor(() => expect(steps()).toEqual(["asking", "ending", "asking"]));
    expect(u).toMatchObject({ shown: 2, open: true, question: "unsaved" });
    expect(h.live.owedSave()).toEqual({ why: "Brisvander's data folder was deleted or moved while it ran", kept: false });
    u.answer(yes);
    await vi.waitFor(() => expect(steps()).toEqual(said));
    expect(u.shown).toBe(2);
  });
});

// End's save waits on a drive that does not answer: a quit that asks says
// so and waits for its answer, goes on by itself once it is saved, asks the
// owed save's question once it failed, and goes at once on Quit anyway.
describe("a quit that asks while a private session's save waits on the drive", () => {
  it.each([
    // what happens while the word shows, the steps said, the questions put, how it happens
    ["the save answers", ["asking", "ending", "ended"], ["saving"], (saving) => saving.resolve("ps-1")],
    ["the save fails", ["asking", "ending", "asking"], ["saving", "unsaved"], (saving) => saving.reject("disk_full: No space left on device")],
    ["the user quits anyway", ["asking", "ended"], ["saving"], (_, u) => u.answer(true)],
    ["the user stays", ["asking", "kept"], ["saving"], (_, u) => u.answer(false)],
    [
      "a way out that does not ask comes and the save then fails",
      ["asking", "ending", "ended"],
      ["saving"],
      (saving, _, h) => {
        h.bridge.emit(QUIT_REQUEST_EVENT, { ask: false });
        saving.reject("disk_full: No space left on device");
      },
    ],
  ])("says it waits, and when %s it says %j", async (_, said, questions, meanwhile) => {
    const u = user();
    const put = [];
    const asked = u.confirm;
    u.confirm = (done, question) => (put.push(question), asked(done, question));
    const { h, saving, steps } = await privateSessionListening(u);
    const ending = h.live.end("user");
    await vi.waitFor(() => expect(h.bridge.called("private_session_save")).toHaveLength(1));
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    // A save that answers at once is no question: this one is said once it took a moment.
    await vi.advanceTimersByTimeAsync(SAVE_WORD_AFTER_MS);
    await vi.waitFor(() => expect(steps()).toEqual(["asking"]));
    expect(u).toMatchObject({ open: true, question: "saving" });
    expect(quitSavingText(h.live.savingNow())).toContain("waits for the drive of its data folder to answer. It quits as soon as the session is saved.");
    meanwhile(saving, u, h);
    await vi.waitFor(() => expect(steps()).toEqual(said));
    expect(put).toEqual(questions);
    if (questions.length === 1) expect(u.open).toBe(false);
    saving.resolve("ps-1");
    await ending;
  });
  it.each([
    // what happens while the word shows, the steps said
    ["the save answers", ["asking", "ending", "asking", "ending", "ended"], (saving) => saving.resolve("ps-1")],
    ["the user quits anyway", ["asking", "ending", "asking", "ended"], (_, u) => u.answer(true)],
  ])("End and quit whose save waits says it waits, and when %s it says %j", async (_, said, meanwhile) => {
    const { h, saving, u, steps } = await privateSessionListening();
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    await vi.waitFor(() => expect(steps()).toEqual(["asking"]));
    u.answer(true);
    await vi.waitFor(() => expect(h.bridge.called("private_session_save")).toHaveLength(1));
    await vi.advanceTimersByTimeAsync(SAVE_WORD_AFTER_MS);
    await vi.waitFor(() => expect(steps()).toEqual(["asking", "ending", "asking"]));
    expect(u).toMatchObject({ shown: 2, open: true, question: "saving" });
    meanwhile(saving, u);
    await vi.waitFor(() => expect(steps()).toEqual(said));
    saving.resolve("ps-1");
  });
});

// The summary after an objection deletes the session when it closes, with
// its box ticked: a quit closes it for good, so the quit carries that out
// first, wherever the session was kept.
describe("a quit with an objection's summary open", () => {
  it.each([
    {
      name: "the account's copy and the conversation kept on this computer",
      answerSource: "local_first_cloud",
      deletes: (h) => ({ account: h.posted("/prep/sessions/live/delete"), here: h.bridge.called("kept_remove"), history: h.bridge.called("private_session_delete") }),
      deleted: { account: [{ sessionId: "live-1" }], here: [{ workspaceId: "ws1", id: "id-1" }], history: [] },
    },
    {
      name: "the private session in History",
      answerSource: "private",
      deletes: (h) => ({ account: h.posted("/prep/sessions/live/delete"), here: h.bridge.called("kept_remove"), history: h.bridge.called("private_session_delete") }),
      deleted: { account: [], here: [], history: [{ id: "ps-1" }] },
    },
  ])("deletes $name before it says ended", async ({ answerSource, deletes, deleted }) => {
    localStorage.setItem("brisvander-keep-conversations:ws1", "on");
    const h = await runningSession(
      { answerSource },
      { routes: { "/prep/sessions/live/delete": null }, script: { desktop_quit: null, kept_remove: true, private_session_save: "ps-1", private_session_delete: null } },
    );
    await h.live.typed("What is a lock?");
    await h.live.end("objection");
    expect(h.state().summary).toMatchObject({ offerDelete: true, deleteTicked: true });
    endsOnQuit(h.live);
    const u = user();
    listenForQuit(u.confirm);
    await vi.waitFor(() => expect(h.bridge.listeners(QUIT_REQUEST_EVENT)).toBe(1));
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    await vi.waitFor(() => expect(h.bridge.called("desktop_quit").map((a) => a.step)).toEqual(["ended"]));
    expect(u.shown).toBe(0);
    expect(deletes(h)).toEqual(deleted);
    // Each delete was done before the program heard it may quit.
    const said = h.names().indexOf("desktop_quit");
    const last = Math.max(...["POST /prep/sessions/live/delete", "kept_remove", "private_session_delete"].map((n) => h.names().lastIndexOf(n)));
    expect(last).toBeLessThan(said);
  });

  it.each([
    // the user's answer, the steps said
    [false, ["asking", "kept"]],
    [true, ["asking", "ended"]],
  ])("whose delete can't be done asks before quitting; answered %s it says %j", async (yes, said) => {
    const h = await runningSession(
      { answerSource: "local_first_cloud" },
      {
        routes: {
          "/prep/sessions/live/delete": () => {
            throw new Error("down");
          },
        },
        script: { desktop_quit: null },
      },
    );
    await h.live.typed("What is a lock?");
    await h.live.end("objection");
    endsOnQuit(h.live);
    const u = user();
    listenForQuit(u.confirm);
    await vi.waitFor(() => expect(h.bridge.listeners(QUIT_REQUEST_EVENT)).toBe(1));
    const steps = () => h.bridge.called("desktop_quit").map((a) => a.step);
    h.bridge.emit(QUIT_REQUEST_EVENT, { ask: true });
    await vi.waitFor(() => expect(steps()).toEqual(["asking"]));
    expect(u.question).toBe("undeleted");
    expect(quitUndeletedText(h.live.owedDelete())).toBe("Couldn't delete this session. Try again. If you quit now, it stays: delete it in History after the next start.");
    u.answer(yes);
    await vi.waitFor(() => expect(steps()).toEqual(said));
    expect(u.shown).toBe(1);
    // The delete was tried for the quit, and its summary still offers it.
    expect(h.posted("/prep/sessions/live/delete")).toHaveLength(1);
    expect(h.state().summary).toMatchObject({ deleteTicked: true, deleteError: "Couldn't delete this session. Try again." });
  });
});
