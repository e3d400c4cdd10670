// A phone works a live session in Debian's Chromium: the desktop's live page
// (the built page behind a fake shell bridge, as in live.test.mjs) runs the
// session against the fake account service and its relay, and a second
// page, signed in as a browser, follows it on "/live". The phone sees a
// question and its answer stream in, adds a note and a tag, asks, corrects a
// question, sends a photo from a file, changes the answer style and ends the
// session; the desktop page shows or acts on each. A private session does
// the same sealed, with the key of the phone's link, and a phone holding
// another key is told so.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createSessionKey, keyFragment } from "../src/lib/realtime/sealing.js";
import { QUESTION, livePage, withLive } from "./liveBrowser.mjs";
import { until, viewerPage } from "./viewerBrowser.mjs";

// Long enough that the phone sees it part-way.
const ANSWER = Array.from({ length: 40 }, (_, i) => `word${i}`).join(" ");
const PNG = Buffer.from("89504e470d0a1a0a0000000d4948445200000001000000010806000000" + "1f15c4890000000d49444154789c6360000000000200015e2a2b3a0000000049454e44ae426082", "hex");

// Keeps every text the phone's answer cards showed, so a test can tell that
// an answer came in pieces.
function recordAnswerTexts() {
  window.__bvSeen = [];
  new MutationObserver(() => {
    for (const t of document.querySelectorAll(".answer-card-text")) if (window.__bvSeen.at(-1) !== t.textContent) window.__bvSeen.push(t.textContent);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

async function openPhone(browser, fake, fragment = "") {
  const phone = await viewerPage(browser, fake);
  await phone.page.addInitScript(recordAnswerTexts);
  await phone.page.goto(`${fake.webOrigin}/live${fragment}`);
  return phone;
}

const card = (page, question) => page.getByRole("article", { name: question, exact: true });
// The desktop's relay session: its id, and whether it is open.
const relayId = (fake) => ([...fake.realtime.sessions.entries()].find(([, s]) => s.deviceId === "d1") || [null])[0];
const relayOf = (fake) => [...fake.realtime.sessions.values()].find((s) => s.deviceId === "d1" && !s.ended);

// The phone link the desktop shows, with a private session's key in its fragment.
async function phoneLink(desk) {
  return desk.locator("canvas[data-qr]").getAttribute("data-qr");
}

async function addNoteAndTag(phone) {
  await phone.getByLabel("Add a note for your computer to keep").fill("Ask Dana about the freeze");
  await phone.getByRole("button", { name: "Add note" }).click();
  await phone.getByText("Note sent to your computer.").waitFor();
  await phone.getByLabel("Tag this moment for your notes").fill("ops");
  await phone.getByRole("button", { name: "Add tags" }).click();
  await phone.getByText("Tags for this session: ops").waitFor();
}

async function askAndCorrect(phone, asked, heard, corrected) {
  await phone.getByLabel("Ask your computer").fill(asked);
  await phone.getByRole("button", { name: "Ask", exact: true }).click();
  await phone.locator(".viewer-question-text", { hasText: heard }).waitFor();
  await phone.getByRole("button", { name: `Correct "${heard}"` }).click();
  await phone.getByLabel("The question as it was asked").fill(corrected);
  await phone.getByRole("button", { name: "Send the correction" }).click();
  await phone.getByText("Correction sent to your computer.").waitFor();
}

async function endFromPhone(phone, desk) {
  await phone.getByRole("button", { name: "End the session" }).click();
  await phone.getByRole("button", { name: "End it now" }).click();
  await desk.getByRole("heading", { name: "Session ended" }).waitFor();
  await desk.getByText("Ended from your phone.").waitFor();
  await phone.getByText("The live session has ended.").waitFor();
}

const notesKept = (backEnd) => backEnd.calls.filter((c) => c[0] === "note_put").map((c) => JSON.parse(c[1].note));

test("a phone follows an ordinary session and works it: note, tag, question, correction, photo, style and the end", async () => {
  await withLive(async ({ browser, fake, live }) => {
    live.script.answer = ANSWER;
    const { page: desk, backEnd, start, ask } = await livePage(browser, fake, { commands: { note_put: () => true } });
    await start();
    await until(() => relayOf(fake), "the desktop's relay session");
    const { page: phone, close } = await openPhone(browser, fake);
    try {
      await phone.getByText("1 device follows this session.").waitFor();

      // A question heard on the computer, and its answer streaming in on the phone.
      await ask();
      await card(phone, QUESTION).locator(".answer-card-text", { hasText: ANSWER }).waitFor();
      const seen = await phone.evaluate(() => window.__bvSeen);
      assert.ok(seen.some((t) => t.startsWith("word0") && t.length < ANSWER.length), `the answer came in pieces: ${seen.slice(0, 5)}`);
      await card(desk, QUESTION).locator(".answer-card-text", { hasText: ANSWER }).waitFor();

      await addNoteAndTag(phone);
      await desk.getByText("Your phone added a note: Ask Dana about the freeze").waitFor();
      await desk.getByText("Tags from your phone: ops").waitFor();
      assert.deepEqual(notesKept(backEnd), [{ v: 1, text: "Ask Dana about the freeze", link: null, question: QUESTION, tags: [], source: "phone" }]);

      // The answer style changes on the phone; the next answer is asked in it.
      await phone.getByRole("radio", { name: "Brief" }).check();
      await until(async () => (await phone.locator("input[name=viewerAnswerStyle][value=brief]:checked").count()) === 1, "the style chosen");

      await askAndCorrect(phone, "When do deploys rum?", "When do deploys rum?", "When do deploys run?");
      await card(desk, "When do deploys run?").locator(".answer-card-text", { hasText: ANSWER }).waitFor();
      await card(desk, "When do deploys rum?").getByText("Corrected on your phone to: When do deploys run?").waitFor();
      await card(phone, "When do deploys run?").locator(".answer-card-text", { hasText: ANSWER }).waitFor();
      const streamed = live.requests.filter((r) => r.path === "POST /knowledge/local-answer-relay").map((r) => [r.body.question, r.body.session.answerStyle]);
      assert.deepEqual(streamed.slice(-1), [["When do deploys run?", "brief"]]);
      assert.ok(streamed.some(([q]) => q === "When do deploys rum?"), `${streamed}`);

      // A photo from a file: a draft on the account, read by the computer, its question asked there.
      await phone.locator("input[name=viewerPhoto]").setInputFiles({ name: "question.png", mimeType: "image/png", buffer: PNG });
      await phone.getByRole("button", { name: "Send the photo" }).click();
      await card(desk, "What does this function return?").waitFor();
      await card(phone, "What does this function return?").waitFor();
      await phone.getByText("Your computer is reading the questions in the picture...").waitFor({ state: "hidden" });
      const draft = live.requests.find((r) => r.path === "POST /screenshots/drafts").body;
      assert.deepEqual([draft.mime, draft.relaySessionId, draft.image], ["image/png", relayId(fake), `${PNG.toString("base64").length} chars`]);
      assert.match(live.requests.find((r) => r.path === "POST /screenshots/drafts/questions").body.draftId, /^draft-\d+$/);

      await endFromPhone(phone, desk);
      assert.equal(live.liveSessions[0].ended, true);
    } finally {
      close();
    }
  });
});

test("a phone works a private session sealed, with the key of its link; a phone holding another key is told so", async () => {
  await withLive(async ({ browser, fake, live }) => {
    live.script.answer = ANSWER;
    const commands = { note_put: () => true, local_best_passage: ({ query }) => ({ text: `From your notes: ${query}` }) };
    const { page: desk, backEnd, start, ask } = await livePage(browser, fake, { commands });
    await start({ privately: true });
    await until(() => relayOf(fake), "the desktop's relay session");
    const link = await phoneLink(desk);
    assert.match(link, /\/live#k=[A-Za-z0-9_-]{43}$/);
    const { page: phone, close } = await openPhone(browser, fake, link.slice(link.indexOf("#")));
    const other = await openPhone(browser, fake, await keyFragment(await createSessionKey()));
    try {
      await phone.getByText("Private session: what shows here is opened with this link's key, on this device.").waitFor();
      assert.equal(new URL(phone.url()).hash, "");

      // The question heard on the computer and its answer from this computer, then Cloud AI's streamed in.
      await ask();
      await card(phone, QUESTION).locator(".answer-card-text", { hasText: "Guard it with a lock." }).waitFor();
      await other.page.getByText("Some of this private session couldn't be opened with this link's key, so it isn't shown.").waitFor();
      assert.equal(await other.page.getByText(QUESTION).count(), 0);
      await phone.getByRole("radio", { name: "Detailed" }).check();
      await until(async () => (await phone.locator("input[name=viewerAnswerStyle][value=detailed]:checked").count()) === 1, "the style chosen");
      await card(desk, QUESTION).getByRole("button", { name: "Ask Cloud AI" }).click();
      await card(phone, QUESTION).locator(".answer-card-text", { hasText: ANSWER }).waitFor();
      const seen = await phone.evaluate(() => window.__bvSeen);
      assert.ok(seen.some((t) => t.startsWith("word0") && t.length < ANSWER.length), `the answer came in pieces: ${seen.slice(0, 5)}`);
      const streamed = live.requests.filter((r) => r.path === "POST /knowledge/local-answer-relay").map((r) => r.body.session.answerStyle);
      assert.deepEqual(streamed, ["detailed"]);

      await addNoteAndTag(phone);
      await desk.getByText("Your phone added a note: Ask Dana about the freeze").waitFor();
      await desk.getByText("Tags from your phone: ops").waitFor();
      assert.deepEqual(notesKept(backEnd).map((n) => [n.text, n.source]), [["Ask Dana about the freeze", "phone"]]);

      await askAndCorrect(phone, "Who owns the pipline?", "Who owns the pipline?", "Who owns the pipeline?");
      await card(desk, "Who owns the pipeline?").getByText("From your notes: Who owns the pipeline?").waitFor();
      await card(phone, "Who owns the pipeline?").getByText("From your notes: Who owns the pipeline?").waitFor();

      // No picture leaves a private session's phone.
      await phone.getByText("This is a private session. Photo questions need Cloud AI, so they are off.").waitFor();
      assert.equal(await phone.locator("input[name=viewerPhoto]").count(), 0);

      await endFromPhone(phone, desk);
      // The relay carried none of what was said or written, and nothing of it in clear.
      const session = fake.realtime.sessions.get(relayId(fake));
      const carried = JSON.stringify([session.events, fake.realtime.received]);
      for (const said of ["guard shared state", "pipline", "pipeline", "Dana", "word0"]) assert.equal(carried.includes(said), false, said);
      const fromPhones = new Set(fake.realtime.received.filter((r) => r.viewerOf).map((r) => r.message.type));
      assert.deepEqual([...fromPhones].filter((t) => ["viewer.question_asked", "question.corrected", "memory.note_requested", "memory.tags_requested"].includes(t)), []);
      assert.equal(live.requests.some((r) => r.path === "POST /screenshots/drafts"), false);
    } finally {
      close();
      other.close();
    }
  });
});
