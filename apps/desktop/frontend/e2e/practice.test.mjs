// The practice page in Debian's Chromium, practising on this computer: the
// built page and its lazily loaded module, a fake shell bridge whose back
// end lives in the test, a note question answered, checked and moved past.
import { test } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { artifactDir, installShellBridge, scriptedBackEnd, withBrowser } from "./browser.mjs";

const QUESTION = { id: "a".repeat(64), text: "What is a mutex?", origin: "heading", sourceId: "s1", relativePath: "threads.md", topic: "Threads", attempts: 0, lastCoverage: null, lastPractisedAtMs: null };

function fakeBackEnd() {
  return scriptedBackEnd({
    account_service_address: () => "http://127.0.0.1:1",
    keychain_heads_up_needed: () => ({ needed: false, prompts: 0 }),
    session_token_load: ({ account }) => (account ? null : "refresh-1"),
    models_state: () => ({ models: ["embedder", "reranker", "answer_check"].map((id) => ({ id, status: "ready" })) }),
    folder_grant_list: () => [{ source_id: "s1", display_path: "/home/u/notes" }],
    practice_weak_spots: () => [],
    practice_asked_questions: () => ({ questions: [], total: 0 }),
    practice_note_questions: () => ({ questions: [QUESTION], next: null }),
    practice_feedback: () => ({ noAnswer: false, coverage: 0.5, covered: ["A mutex lets one thread in at a time."], notMentioned: ["It guards shared state."], notInNotes: [], source: { relativePath: "threads.md", contextHeader: "Locks", page: null } }),
  });
}

test("a note question is answered, checked against the notes and moved past", async () => {
  await withBrowser(async ({ browser, origin }) => {
    const backEnd = fakeBackEnd();
    const page = await browser.newPage();
    await page.exposeFunction("__bvBackEnd", (command, args) => backEnd.invoke(command, args));
    await page.addInitScript(installShellBridge, { workspaceId: "ws-1" });
    if (process.env.BV_E2E_DEBUG) page.on("console", (m) => console.log("page:", m.text()));
    await page.goto(`${origin}/practice?source=local`);
    await page.getByRole("heading", { name: "Practice on this computer" }).waitFor();
    assert.equal(new URL(page.url()).search, "");
    await page.getByRole("heading", { name: "What is a mutex?" }).waitFor();
    await page.getByText("From your notes: threads.md").waitFor();

    await page.getByLabel("Your answer").fill("A mutex lets one thread in at a time.");
    await page.getByRole("button", { name: "Check against my notes" }).click();
    await page.getByText("You covered 50% of your notes' answer.").waitFor();
    await page.getByText("From threads.md: Locks").waitFor();
    await page.screenshot({ path: join(artifactDir(), "practice-feedback.png") });
    const [, args] = backEnd.calls.find((c) => c[0] === "practice_feedback");
    assert.deepEqual(args, {
      question: { id: QUESTION.id, text: QUESTION.text, origin: "heading", sourceId: "s1", relativePath: "threads.md", topic: "Threads" },
      answer: "A mutex lets one thread in at a time.",
      sourceId: null,
      spoken: false,
    });
    assert.ok(backEnd.calls.some((c) => c[0] === "transcript_bridge_prewarm" && c[1].checks === true));

    await page.getByRole("button", { name: "Next question" }).click();
    await page.getByText("You've practiced every question here").waitFor();
  });
});
