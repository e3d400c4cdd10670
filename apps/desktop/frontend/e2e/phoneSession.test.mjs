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
import { until } from "./viewerBrowser.mjs";
import { outsideSealedBytes } from "./fakeAccountServer.mjs";
import {
  ANSWER, PHOTOS_OFF, PHOTO_QUESTION, PNG, PRIVATE_NOTICE, WRONG_KEY,
  addNoteAndTag, askAndCorrect, card, chooseStyle, endOnPhone, openPhone, sawInPieces, sendPhoto,
} from "./phoneSteps.mjs";

// The desktop's relay session: its id, and whether it is open.
const relayId = (fake) => ([...fake.realtime.sessions.entries()].find(([, s]) => s.deviceId === "d1") || [null])[0];
const relayOf = (fake) => [...fake.realtime.sessions.values()].find((s) => s.deviceId === "d1" && !s.ended);

// The fragment of the link a private session's phone would follow, with the
// session's key. The page offers no code for a phone (none can sign in to
// this version), so the key is read as the page exports it for that link.
const recordExportedKeys = (page) =>
  page.addInitScript(() => {
    const exportKey = crypto.subtle.exportKey.bind(crypto.subtle);
    window.__bvExportedKeys = [];
    crypto.subtle.exportKey = async (format, key) => {
      const out = await exportKey(format, key);
      if (format === "raw") window.__bvExportedKeys.push(new Uint8Array(out));
      return out;
    };
  });
async function phoneFragment(desk) {
  await desk.waitForFunction(() => window.__bvExportedKeys.length > 0);
  const raw = await desk.evaluate(() => [...window.__bvExportedKeys.at(-1)]);
  return `#k=${Buffer.from(raw).toString("base64url")}`;
}

async function endFromPhone(phone, desk) {
  await endOnPhone(phone);
  await desk.getByRole("heading", { name: "Session ended" }).waitFor();
  await desk.getByText("Ended from your phone.").waitFor();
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
      const [pieces, seen] = await sawInPieces(phone, ANSWER);
      assert.ok(pieces, `the answer came in pieces: ${seen}`);
      await card(desk, QUESTION).locator(".answer-card-text", { hasText: ANSWER }).waitFor();

      await addNoteAndTag(phone);
      await desk.getByText("Your phone added a note: Ask Dana about the freeze").waitFor();
      await desk.getByText("Tags from your phone: ops").waitFor();
      assert.deepEqual(notesKept(backEnd), [{ v: 1, text: "Ask Dana about the freeze", link: null, question: QUESTION, tags: [], source: "phone" }]);

      // The answer style changes on the phone; the next answer is asked in it.
      await chooseStyle(phone, "Brief", "brief");

      await askAndCorrect(phone, "When do deploys rum?", "When do deploys rum?", "When do deploys run?");
      await card(desk, "When do deploys run?").locator(".answer-card-text", { hasText: ANSWER }).waitFor();
      await card(desk, "When do deploys rum?").getByText("Corrected on your phone to: When do deploys run?").waitFor();
      await card(phone, "When do deploys run?").locator(".answer-card-text", { hasText: ANSWER }).waitFor();
      const streamed = live.requests.filter((r) => r.path === "POST /knowledge/local-answer-relay").map((r) => [r.body.question, r.body.session.answerStyle]);
      assert.deepEqual(streamed.slice(-1), [["When do deploys run?", "brief"]]);
      assert.ok(streamed.some(([q]) => q === "When do deploys rum?"), `${streamed}`);

      // A photo from a file: a draft on the account, read by the computer, its question asked there.
      await sendPhoto(phone, PHOTO_QUESTION);
      await card(desk, PHOTO_QUESTION).waitFor();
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
    const { page: desk, backEnd, start, ask } = await livePage(browser, fake, { commands, before: recordExportedKeys });
    await start({ privately: true });
    await until(() => relayOf(fake), "the desktop's relay session");
    const fragment = await phoneFragment(desk);
    assert.match(fragment, /^#k=[A-Za-z0-9_-]{43}$/);
    const { page: phone, close } = await openPhone(browser, fake, fragment);
    const other = await openPhone(browser, fake, await keyFragment(await createSessionKey()));
    try {
      await phone.getByText(PRIVATE_NOTICE).waitFor();
      assert.equal(new URL(phone.url()).hash, "");

      // The question heard on the computer and its answer from this computer, then Cloud AI's streamed in.
      await ask();
      await card(phone, QUESTION).locator(".answer-card-text", { hasText: "Guard it with a lock." }).waitFor();
      await other.page.getByText(WRONG_KEY).waitFor();
      assert.equal(await other.page.getByText(QUESTION).count(), 0);
      await chooseStyle(phone, "Detailed", "detailed");
      await card(desk, QUESTION).getByRole("button", { name: "Ask Cloud AI" }).click();
      await card(phone, QUESTION).locator(".answer-card-text", { hasText: ANSWER }).waitFor();
      const [pieces, seen] = await sawInPieces(phone, ANSWER);
      assert.ok(pieces, `the answer came in pieces: ${seen}`);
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
      await phone.getByText(PHOTOS_OFF).waitFor();
      assert.equal(await phone.locator("input[name=viewerPhoto]").count(), 0);

      await endFromPhone(phone, desk);
      // The relay carried none of what was said or written, and nothing of it in clear.
      const session = fake.realtime.sessions.get(relayId(fake));
      const carried = JSON.stringify([session.events, fake.realtime.received], outsideSealedBytes);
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
