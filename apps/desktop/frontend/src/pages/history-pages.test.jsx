import { describe, expect, it, vi } from "vitest";
import { act } from "react";
import { DATA_FOLDER_WAIT_MS, DATA_FOLDER_WAITING } from "../lib/dataFolder.js";
import { signedInPageTests, signInFor } from "../testing/signedInPage.js";
import { byText, click, mount, queryByText, settle, submit, type, until } from "../testing/render.jsx";
import { privateSessions } from "../lib/bindings/privateSessions.js";
import { keptConversationsCopy } from "../lib/bindings/keptConversationsCopy.js";
import { createAccountCalls, LIVE_END_PATH } from "../lib/live/accountCalls.js";
import { fakeAccountService, pageBridge } from "../components/settings/testing.js";
import { deferred } from "../testing/fakeBridge.js";
import { clearSession, readSession, saveSession } from "../lib/session.js";
import { useSession } from "../lib/useSession.js";
import { HistoryPage } from "./history-page.jsx";
import { PrivateSessionPage } from "./private-session-page.jsx";
import { AccountSessionPage } from "./account-session-page.jsx";

signedInPageTests();

const row = (n) => ({ id: `p${n}`, startedAtMs: 1_700_000_000_000 + n * 10_000_000, endedAtMs: 1_700_000_000_000 + n * 10_000_000 + 600_000, durationSeconds: 600, questions: 3, answered: 2, skipped: 1 });
// "Dec 16, 2026, 9:30 AM" in the test's locale: a date with its time, never "just now".
const DATE_TIME = /^[A-Z][a-z]{2} \d{1,2}, \d{4}, \d{1,2}:\d{2}\s?[AP]M$/;
const dialog = (el) => el.querySelector('[role="alertdialog"]');

describe("history", () => {
  it("with nothing kept on this computer shows one empty page with its action", async () => {
    pageBridge({ private_session_list: { sessions: [], total: 0 }, kept_list: [] });
    fakeAccountService({});
    const { el } = await mount(<HistoryPage />);
    const empty = el.querySelector(".empty-state");
    expect(empty.textContent).toContain("No private session on this computer yet.");
    expect(empty.textContent).toContain("No conversation is kept on this computer.");
    expect(empty.querySelector('a[href="/live"]').textContent).toBe("Start a live session");
    expect(el.querySelector("h2")).toBeNull();
  });

  it("says it waits for the data folder's drive while its reads outlast a read, and lists once the drive answers", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    const drive = deferred();
    pageBridge({ live_session_recover: () => drive.promise.then(() => []), private_session_list: () => drive.promise.then(() => ({ sessions: [row(1)], total: 1 })), kept_list: () => drive.promise.then(() => []) });
    fakeAccountService({});
    const { el } = await mount(<HistoryPage />);
    const said = () => [...el.querySelectorAll('[role="status"]')].map((p) => p.textContent);
    expect(said()).toEqual(["Loading...", "Loading..."]);
    await act(async () => vi.advanceTimersByTime(DATA_FOLDER_WAIT_MS));
    expect(said()).toEqual([DATA_FOLDER_WAITING, DATA_FOLDER_WAITING]);
    drive.resolve();
    await vi.waitFor(() => expect(el.querySelectorAll('[aria-label="Private sessions"] li')).toHaveLength(1));
    expect(said()).toEqual([]);
    vi.useRealTimers();
  });

  // The live page keeps a session ended from the tray while History is open,
  // and a kept conversation as its answers come, through these same calls.
  it.each([
    ["a private session", () => privateSessions.save(row(1)), '[aria-label="Private sessions"] li'],
    ["a conversation", () => keptConversationsCopy.put("ws1", "live-1", [{ q: "Why?", a: "Because." }]), '[aria-label="Kept conversations"] li'],
  ])("lists %s kept while it is shown", async (_, keep, rows) => {
    const kept = { sessions: [], conversations: [] };
    pageBridge({
      private_session_list: () => ({ sessions: [...kept.sessions], total: kept.sessions.length }),
      kept_list: () => [...kept.conversations],
      private_session_save: (args) => (kept.sessions.push(args.session), "p1"),
      kept_put: (args) => (kept.conversations.push({ id: args.id, kept_at_ms: 1, turns: args.turns }), true),
    });
    fakeAccountService({});
    const { el } = await mount(<HistoryPage />);
    expect(el.querySelector(".empty-state")).not.toBeNull();
    await act(() => keep());
    await until(() => expect(el.querySelectorAll(rows)).toHaveLength(1));
    expect(el.querySelector(".empty-state")).toBeNull();
  });

  it("starts the list anew when a session is kept after more pages were shown", async () => {
    let sessions = Array.from({ length: 52 }, (_, i) => row(60 - i));
    const b = pageBridge({
      private_session_list: (args) => {
        const at = args.before ? sessions.findIndex((s) => `${s.endedAtMs}|${s.id}` === args.before) + 1 : 0;
        return { sessions: sessions.slice(at, at + 50), total: sessions.length };
      },
      private_session_save: (args) => ((sessions = [args.session, ...sessions]), "p99"),
      kept_list: [],
    });
    fakeAccountService({});
    const { el } = await mount(<HistoryPage />);
    await click(byText(el, "button", "Show more"));
    expect(el.querySelectorAll('[aria-label="Private sessions"] li')).toHaveLength(52);
    await act(() => privateSessions.save(row(99)));
    // The newest first; none left out between the first page and the next.
    await until(() => expect(el.textContent).toContain("53 private sessions"));
    expect(el.querySelectorAll('[aria-label="Private sessions"] li')).toHaveLength(50);
    await click(byText(el, "button", "Show more"));
    const ids = [...el.querySelectorAll('[aria-label="Private sessions"] li a')].map((a) => a.getAttribute("href").split("/").pop());
    expect(ids).toEqual(sessions.map((s) => s.id));
    expect(b.called("private_session_list").length).toBe(4);
  });

  it("lists the private sessions page by page after the last row's end and id", async () => {
    const first = Array.from({ length: 50 }, (_, i) => row(60 - i));
    const b = pageBridge({
      private_session_list: (args) => (args.before ? { sessions: [row(3), row(2)], total: 52 } : { sessions: first, total: 52 }),
      kept_list: [],
    });
    fakeAccountService({});
    const { el } = await mount(<HistoryPage />);
    expect(el.querySelectorAll('[aria-label="Private sessions"] li')).toHaveLength(50);
    expect(el.textContent).toContain("52 private sessions, kept only on this computer.");
    await click(byText(el, "button", "Show more"));
    expect(b.called("private_session_list")).toEqual([{}, { before: `${row(11).endedAtMs}|p11` }]);
    expect(el.querySelectorAll('[aria-label="Private sessions"] li')).toHaveLength(52);
    expect(queryByText(el, "button", "Show more")).toBeNull();
    expect(el.querySelector('a[href="/history/this-computer/p2"]')).not.toBeNull();
  });

  it("lists a session the last run left unfinished once it is kept, marked as ended unexpectedly", async () => {
    let recovered = false;
    const b = pageBridge({
      live_session_recover: () => {
        recovered = true;
        return [{ id: "p1", savedAtMs: row(1).endedAtMs, kept: { ...row(1), endedUnexpectedly: true }, liveSessionId: null }];
      },
      private_session_list: () => ({ sessions: recovered ? [{ ...row(1), endedUnexpectedly: true }, row(0)] : [row(0)], total: recovered ? 2 : 1 }),
      kept_list: [],
    });
    fakeAccountService({});
    const { el } = await mount(<HistoryPage />);
    expect(b.called("live_session_recover")).toEqual([{ workspace: "ws1" }]);
    const values = [...el.querySelectorAll('[aria-label="Private sessions"] .row-value')].map((v) => v.textContent);
    expect(values).toEqual(["10 min, 3 questions, 2 answered, ended unexpectedly", "10 min, 3 questions, 2 answered"]);
  });

  it("marks a session kept after its page stopped as such, not as ended unexpectedly", async () => {
    pageBridge({ private_session_list: { sessions: [{ ...row(1), pageStopped: true }, row(0)], total: 2 }, kept_list: [] });
    fakeAccountService({});
    const { el } = await mount(<HistoryPage />);
    const values = [...el.querySelectorAll('[aria-label="Private sessions"] .row-value')].map((v) => v.textContent);
    expect(values).toEqual(["10 min, 3 questions, 2 answered, stopped with its page", "10 min, 3 questions, 2 answered"]);
  });

  it("titles every session by its kind and the date and time it ran, a session of a moment ago too", async () => {
    const now = Date.now();
    pageBridge({
      private_session_list: {
        sessions: [
          { ...row(1), startedAtMs: now - 30_000, endedAtMs: now - 10_000, sessionType: "mock_interview" },
          { ...row(3), sessionType: "ai_permitted_session" },
          // Kept before sessions kept their kind, or of a kind this version does not know.
          { ...row(2), startedAtMs: null },
          { ...row(4), sessionType: "something_new" },
        ],
        total: 4,
      },
      kept_list: [{ id: "k1", kept_at_ms: now - 5_000, turns: 2 }],
    });
    fakeAccountService({});
    const { el } = await mount(<HistoryPage />);
    const titles = [...el.querySelectorAll(".rows .row-label")].map((l) => l.textContent.replace(/, $/, ""));
    expect(titles).toHaveLength(5);
    const kinds = ["Mock Interview", "Live Assistance", "Private session", "Private session", "Kept conversation"];
    for (const [t, kind] of titles.map((t, i) => [t, kinds[i]])) {
      expect(t.startsWith(`${kind}, `), t).toBe(true);
      expect(t.slice(kind.length + 2)).toMatch(DATE_TIME);
    }
  });

  it("shows a kept conversation and deletes it after the confirmation", async () => {
    let rows = [{ id: "k1", kept_at_ms: 1_700_000_000_000, turns: 2 }, { bad: true }];
    const b = pageBridge({
      private_session_list: { sessions: [], total: 0 },
      kept_list: () => rows,
      kept_get: JSON.stringify({ v: 1, turns: [{ q: "What is a mutex?", a: "A lock." }, { q: " ", a: "skipped" }] }),
      kept_remove: () => {
        rows = [];
        return null;
      },
    });
    fakeAccountService({});
    const { el } = await mount(<HistoryPage />);
    expect(el.textContent).toContain("No private session on this computer yet.");
    await click(byText(el, "button", "Show"));
    expect(b.called("kept_get")).toEqual([{ workspaceId: "ws1", id: "k1" }]);
    expect(el.querySelectorAll('[aria-label="Questions and answers"] li')).toHaveLength(1);
    await click(byText(el, "button", "Delete"));
    await click(byText(dialog(el), "button", "Cancel"));
    expect(b.called("kept_remove")).toEqual([]);
    await click(byText(el, "button", "Delete"));
    await click(byText(dialog(el), "button", "Delete"));
    expect(b.called("kept_remove")).toEqual([{ workspaceId: "ws1", id: "k1" }]);
    expect(el.textContent).toContain("No conversation is kept on this computer.");
  });

  it("a failed list says so, and lists the account's sessions only where the account has them", async () => {
    signInFor("token-1");
    pageBridge({
      private_session_list: () => {
        throw "private sessions lock poisoned";
      },
      kept_list: () => {
        throw "key_denied: refused";
      },
    });
    fakeAccountService({ "GET /sessions": { sessions: [{ id: "s1", title: "Design review" }] } });
    const { el } = await mount(<HistoryPage />);
    expect(el.textContent).toContain("Couldn't read the private sessions: private sessions lock poisoned");
    // The kept conversations' binding reads a failed list as none.
    expect(el.textContent).toContain("No conversation is kept on this computer.");
    expect(el.querySelector('a[href="/history/s1"]').textContent).toBe("Design review");
  });

  it("lists a session the account took the end of while it is shown", async () => {
    signInFor("token-1");
    pageBridge({ private_session_list: { sessions: [], total: 0 }, kept_list: [] });
    const sessions = [];
    fakeAccountService({ "GET /sessions": () => ({ sessions: [...sessions] }) });
    const { el } = await mount(<HistoryPage />);
    await until(() => expect(el.textContent).toContain("No session on your account yet."));
    // The live page's end of a session, as the account takes it.
    const calls = createAccountCalls({ account: { post: async () => sessions.push({ id: "s1", title: "Design review" }) } });
    await act(() => calls.postSignedIn(LIVE_END_PATH, { sessionId: "s1" }));
    await until(() => expect(el.querySelector('a[href="/history/s1"]')).not.toBeNull());
  });

  it("with the built-in account leaves the account's sessions out", async () => {
    signInFor("token-1");
    pageBridge({ private_session_list: { sessions: [], total: 0 }, kept_list: [] });
    fakeAccountService({ "GET /sessions": () => Promise.reject(Object.assign(new Error("n/a"), { status: 503, code: "service.not_available" })) });
    const { el } = await mount(<HistoryPage />);
    expect(el.textContent).not.toContain("On your account");
  });
});

describe("after another user's sign-in", () => {
  // The page as the signed-in routes show it: gone while no one is signed in.
  function WhileSignedIn() {
    const { session } = useSession();
    return session ? <HistoryPage /> : null;
  }
  const signIn = (accessToken) => act(() => saveSession({ accessToken, refreshToken: "", workspaceId: "ws1" }));

  it.each([
    ["read before the sign-out", false],
    ["answered only after the next sign-in", true],
  ])("shows none of the last user's account sessions %s", async (_, late) => {
    await signIn("token-a");
    const answers = { "token-a": deferred(), "token-b": deferred() };
    fakeAccountService({ "GET /sessions": () => answers[readSession().accessToken].promise });
    const { el } = await mount(<WhileSignedIn />);
    const ada = { sessions: [{ id: "a1", title: "Ada's design review" }] };
    if (!late) {
      answers["token-a"].resolve(ada);
      await until(() => expect(el.querySelector('a[href="/history/a1"]')).not.toBeNull());
    }
    await act(() => clearSession());
    await signIn("token-b");
    if (late) answers["token-a"].resolve(ada);
    await settle();
    expect(el.querySelector("h1").textContent).toBe("History");
    expect(el.textContent).not.toContain("Ada's design review");
    answers["token-b"].resolve({ sessions: [{ id: "b1", title: "Bo's standup" }] });
    await until(() => expect(el.querySelector('a[href="/history/b1"]')).not.toBeNull());
    expect(el.textContent).not.toContain("Ada's design review");
  });
});

describe("private session", () => {
  const DETAIL = { ...row(1), items: [{ kind: "answered", question: "What is a thread?", answer: "A unit of execution." }, { kind: "skipped", question: "And a fiber?", answer: null }] };

  it("shows its summary, questions and the receipt of what left the computer during it", async () => {
    const b = pageBridge({
      private_session_get: DETAIL,
      egress_summary: [
        { category: "model", direction: "inbound", byteCount: 2_500_000, events: 1 },
        { category: "content", direction: "outbound", byteCount: 1200, events: 3 },
      ],
    });
    const { el } = await mount(<PrivateSessionPage sessionId="p1" />);
    expect(b.called("private_session_get")).toEqual([{ id: "p1" }]);
    expect(b.called("egress_summary")).toEqual([{ sinceMs: DETAIL.startedAtMs - 1000, untilMs: DETAIL.endedAtMs + 3000 }]);
    expect(el.textContent).toContain("3 asked, 2 answered, 1 without an answer");
    expect(el.textContent).toContain("No answer");
    const cells = [...el.querySelectorAll('[aria-label="What left this computer"] tbody tr')].map((r) => r.textContent);
    expect(cells).toEqual(["Model downloadsreceived2.5 MB1", "Your contentsent1.2 KB3"]);
  });

  it("names the file each kept answer came from", async () => {
    const items = [
      { kind: "answered", question: "Where is the kickoff?", answer: "In Cairo.", source: "From \u2068beaver.txt\u2069" },
      { kind: "skipped", question: "And a fiber?", answer: null },
    ];
    pageBridge({ private_session_get: { ...row(1), items }, egress_summary: [] });
    const { el } = await mount(<PrivateSessionPage sessionId="p1" />);
    await until(() => expect(el.querySelector(".kept-question")).not.toBeNull());
    const shown = [...el.querySelectorAll(".kept-question")].map((q) => [...q.parentElement.querySelectorAll("p")].map((p) => p.textContent));
    expect(shown).toEqual([
      ["Where is the kickoff?", "In Cairo.", "From beaver.txt"],
      ["And a fiber?", "No answer"],
    ]);
    expect(el.querySelector(".kept-source bdi.name").textContent).toBe("beaver.txt");
  });

  it.each([
    // questions, answered, skipped: what its summary says of them
    [3, 2, 1, "3 asked, 2 answered, 1 without an answer"],
    [3, 3, 0, "3 asked, 3 answered"],
    [0, 0, 0, "None asked"],
  ])("says of %i questions, %i answered and %i skipped: %s", async (questions, answered, skipped, text) => {
    pageBridge({ private_session_get: { ...DETAIL, questions, answered, skipped }, egress_summary: [] });
    const { el } = await mount(<PrivateSessionPage sessionId="p1" />);
    const summary = el.querySelector('[aria-labelledby="summary-title"] dl');
    expect(summary.textContent).toContain(`Questions${text}`);
    expect(summary.textContent).not.toContain(": ");
  });

  it("that ended unexpectedly says so, and that what was said until then is kept", async () => {
    pageBridge({ private_session_get: { ...row(1), endedUnexpectedly: true, items: [{ kind: "answered", question: "Q?", answer: "A." }] }, egress_summary: [] });
    const { el } = await mount(<PrivateSessionPage sessionId="p1" />);
    expect(el.textContent).toContain("This session ended unexpectedly: Brisvander or its window closed while it ran. What was said until then is kept.");
    expect(byText(el, "dt", "Ended").nextElementSibling.textContent).toMatch(/, unexpectedly$/);
  });

  it("that stopped with its page says so, never that Brisvander or its window closed", async () => {
    pageBridge({ private_session_get: { ...row(1), pageStopped: true, items: [{ kind: "answered", question: "Q?", answer: "A." }] }, egress_summary: [] });
    const { el } = await mount(<PrivateSessionPage sessionId="p1" />);
    expect(el.textContent).toContain("This session stopped when Brisvander's page stopped working, and the page was loaded again. What was said until then is kept.");
    expect(el.textContent).not.toContain("unexpectedly");
    expect(byText(el, "dt", "Ended").nextElementSibling.textContent).toMatch(/, when its page stopped$/);
  });

  it("is titled by its kind and the date and time it started", async () => {
    pageBridge({ private_session_get: { ...DETAIL, startedAtMs: Date.now() - 60_000, endedAtMs: Date.now() }, egress_summary: [] });
    const { el } = await mount(<PrivateSessionPage sessionId="p1" />);
    const title = el.querySelector("h1").textContent;
    expect(title.startsWith("Private session, "), title).toBe(true);
    expect(title.slice("Private session, ".length)).toMatch(DATE_TIME);
  });

  it.each([
    ["no start time", { startedAtMs: null, durationSeconds: 600 }, (d) => d.endedAtMs - 600_000 - 1000],
    ["neither start nor length", { startedAtMs: null, durationSeconds: null }, (d) => d.endedAtMs - 1000],
  ])("with %s the receipt starts from what is known", async (_, patch, since) => {
    const d = { ...DETAIL, ...patch };
    const b = pageBridge({ private_session_get: d, egress_summary: [] });
    const { el } = await mount(<PrivateSessionPage sessionId="p1" />);
    expect(b.called("egress_summary")[0].sinceMs).toBe(since(d));
    expect(el.textContent).toContain("Nothing left this computer during this session.");
  });

  it("deletes after the confirmation and goes back to History; a failure stays in the dialog", async () => {
    let fail = true;
    const b = pageBridge({
      private_session_get: DETAIL,
      egress_summary: [],
      private_session_delete: () => {
        if (fail) throw "database is locked";
        return true;
      },
    });
    const { el } = await mount(<PrivateSessionPage sessionId="p1" />);
    await click(byText(el, "button", "Delete this session"));
    await click(byText(dialog(el), "button", "Delete"));
    expect(dialog(el).textContent).toContain("database is locked");
    fail = false;
    await click(byText(dialog(el), "button", "Delete"));
    expect(b.called("private_session_delete")).toEqual([{ id: "p1" }, { id: "p1" }]);
    expect(location.pathname).toBe("/history");
  });

  it("a session that is gone, and a failed read, say so", async () => {
    pageBridge({ private_session_get: null });
    const { el } = await mount(<PrivateSessionPage sessionId="gone" />);
    expect(el.textContent).toContain("This session is no longer kept on this computer.");
    pageBridge({
      private_session_get: () => {
        throw "private sessions lock poisoned";
      },
    });
    const second = await mount(<PrivateSessionPage sessionId="p9" />);
    expect(second.el.textContent).toContain("Couldn't read this session: private sessions lock poisoned");
  });
});

describe("session on the account", () => {
  const SESSION = {
    id: "s1",
    title: "Design review",
    summary: "We chose the queue.",
    decisions: ["Use a queue"],
    actionItems: [],
    openQuestions: ["Who owns it?"],
    speakers: [{ id: "a", name: "Speaker 1" }],
    lines: [{ id: "l1", speakerId: "a", text: "We shuld use a queue." }],
  };

  it("renames a speaker, corrects a line and deletes the session, each through the account service", async () => {
    pageBridge();
    const svc = fakeAccountService({
      "GET /sessions/s1": SESSION,
      "POST /sessions/s1/speakers": { ok: true },
      "POST /sessions/s1/lines": { ok: true },
      "DELETE /sessions/s1": { removed: true },
    });
    const { el } = await mount(<AccountSessionPage sessionId="s1" />);
    expect(el.querySelector("h1").textContent).toBe("Design review");
    expect(el.textContent).toContain("Use a queue");
    await click(byText(el, "button", "Rename"));
    const rename = el.querySelector('form[aria-label="New name for Speaker 1"]');
    await type(rename.querySelector("input"), "Maya");
    await submit(rename);
    expect(svc.called("POST /sessions/s1/speakers").map((c) => c.body)).toEqual([{ workspaceId: "ws1", speakerId: "a", name: "Maya" }]);
    await click(byText(el, "button", "Correct"));
    const line = el.querySelector('form[aria-label="Corrected line"]');
    await type(line.querySelector("input"), "  We should use a queue. ");
    await submit(line);
    expect(svc.called("POST /sessions/s1/lines").map((c) => c.body)).toEqual([{ workspaceId: "ws1", lineId: "l1", text: "We should use a queue." }]);
    expect(svc.called("GET /sessions/s1").length).toBeGreaterThanOrEqual(3);
    await click(byText(el, "button", "Delete this session"));
    await click(byText(dialog(el), "button", "Delete"));
    expect(svc.called("DELETE /sessions/s1")[0].query).toEqual({ workspaceId: "ws1" });
    expect(location.pathname).toBe("/history");
  });

  it("a refused correction stays beside the line, and the built-in account says sessions need an online account", async () => {
    pageBridge();
    fakeAccountService({
      "GET /sessions/s1": SESSION,
      "POST /sessions/s1/lines": () => Promise.reject(Object.assign(new Error("That line is no longer there."), { status: 404, code: "line.not_found" })),
    });
    const { el } = await mount(<AccountSessionPage sessionId="s1" />);
    await click(byText(el, "button", "Correct"));
    await submit(el.querySelector('form[aria-label="Corrected line"]'));
    expect(el.querySelector('form[aria-label="Corrected line"] [role="alert"]').textContent).toBe("Couldn't save: That line is no longer there.");
    fakeAccountService({ "GET /sessions/s2": () => Promise.reject(Object.assign(new Error("n/a"), { status: 503, code: "service.not_available" })) });
    const other = await mount(<AccountSessionPage sessionId="s2" />);
    expect(other.el.textContent).toContain("Sessions kept on an account need a Brisvander account online.");
  });
});
