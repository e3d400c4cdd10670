// The phone's side of a live session that the real desktop program runs, for
// that program's test: Debian's Chromium opens the viewer page (the built
// pages) signed in to the fake account service the test started, follows
// the computer's session through the fake relay and works it as in
// phoneSession.test.mjs. It prints one JSON line per step done
// ({"step": name, ...}), or {"failed": text}, and ends. After each step it
// waits until the program's test made a file of the step's name in the gate
// folder: the test checks the desktop's page in between (before the phone
// ends the session, which takes the page's texts away), and does the
// computer's part (the question heard) once the phone follows.
//   node phoneDriver.mjs <gate folder> <account service> <device id> ordinary
//   node phoneDriver.mjs <gate folder> <account service> <device id> private <link's fragment> <words of the heard answer>
// A private session's phone also checks that a phone holding another key is
// told so, and that the relay carried nothing of the session in clear. Its
// relay keeps back the computer's word that the session is private: the
// phone, holding the link's key, follows and works it sealed all the same.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { createSessionKey, keyFragment } from "../src/lib/realtime/sealing.js";
import { withBrowser } from "./browser.mjs";
import {
  ANSWER, PHOTOS_OFF, PHOTO_QUESTION, PRIVATE_NOTICE, WRONG_KEY,
  addNoteAndTag, askAndCorrect, card, chooseStyle, endOnPhone, openPhone, sawInPieces, sendPhoto,
} from "./phoneSteps.mjs";

const [gates, address, deviceId, kind, fragment = "", heardAnswer = ""] = process.argv.slice(2);
// The real program answers on a loaded machine: every wait is generous.
const LIMIT = 180_000;

const say = (v) => process.stdout.write(`${JSON.stringify(v)}\n`);

// Says the step is done and waits for the test's go.
async function finished(step, more = {}) {
  say({ step, ...more });
  const start = Date.now();
  while (!existsSync(join(gates, step))) {
    if (Date.now() - start > LIMIT) throw new Error(`the test never let the phone go on after "${step}"`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function fakeCall(method, path, body) {
  const res = await fetch(address + path, { method, headers: { "content-type": "application/json" }, body: body && JSON.stringify(body) });
  if (!res.ok) throw new Error(`${method} ${path} answered ${res.status}`);
  return res.json();
}

async function phoneOf(browser, origin, frag = "") {
  const phone = await openPhone(browser, { url: address, webOrigin: origin }, frag, await fakeCall("POST", "/__fake/viewer", { deviceId }));
  phone.page.setDefaultTimeout(LIMIT);
  return phone;
}

// The first card on the phone whose text holds these words, and its question.
async function answered(phone, words) {
  const found = phone.locator("article.answer-card").filter({ has: phone.locator(".answer-card-text", { hasText: words }) }).first();
  await found.waitFor();
  return found.getAttribute("aria-label");
}

async function ordinary(browser, origin) {
  await fakeCall("POST", "/__fake/live/script", { answer: ANSWER });
  const { page: phone, close } = await phoneOf(browser, origin);
  try {
    await phone.getByText("1 device follows this session.").waitFor();
    await finished("following");
    const question = await answered(phone, ANSWER);
    const [pieces, seen] = await sawInPieces(phone, ANSWER);
    assert.ok(pieces, `the answer came in pieces: ${seen}`);
    await finished("answered", { question, answer: ANSWER });
    await addNoteAndTag(phone);
    await finished("noted");
    await chooseStyle(phone, "Brief", "brief");
    await askAndCorrect(phone, "When do deploys rum?", "When do deploys rum?", "When do deploys run?");
    await card(phone, "When do deploys run?").locator(".answer-card-text", { hasText: ANSWER }).waitFor();
    // The corrected question was asked anew, in the style the phone chose.
    const streamed = (await fakeCall("GET", "/__fake/state")).liveRequests
      .filter((r) => r.path === "POST /knowledge/local-answer-relay")
      .map((r) => [r.body.question, r.body.session && r.body.session.answerStyle]);
    assert.deepEqual(streamed.slice(-1), [["When do deploys run?", "brief"]], JSON.stringify(streamed));
    await finished("corrected");
    await sendPhoto(phone, PHOTO_QUESTION);
    await finished("photo");
    await endOnPhone(phone);
    await finished("ended");
  } finally {
    close();
  }
}

async function sealed(browser, origin) {
  await fakeCall("POST", "/__fake/relay/withhold", { types: ["session.private"] });
  const { page: phone, close } = await phoneOf(browser, origin, fragment);
  const other = await phoneOf(browser, origin, await keyFragment(await createSessionKey()));
  try {
    await phone.getByText(PRIVATE_NOTICE).waitFor();
    assert.equal(new URL(phone.url()).hash, "");
    await finished("following");
    const question = await answered(phone, heardAnswer);
    await finished("answered", { question });
    await other.page.getByText(WRONG_KEY).waitFor();
    assert.equal(await other.page.locator("article.answer-card").count(), 0);
    await finished("refused");
    // The style changes on the phone; the card the computer's user sends to Cloud AI is asked in it.
    await fakeCall("POST", "/__fake/live/script", { answer: ANSWER });
    await chooseStyle(phone, "Detailed", "detailed");
    await finished("styled");
    await card(phone, question).locator(".answer-card-text", { hasText: ANSWER }).waitFor();
    const [pieces, seen] = await sawInPieces(phone, ANSWER);
    assert.ok(pieces, `the answer came in pieces: ${seen}`);
    const styles = (await fakeCall("GET", "/__fake/state")).liveRequests.filter((r) => r.path === "POST /knowledge/local-answer-relay").map((r) => r.body.session.answerStyle);
    assert.deepEqual(styles, ["detailed"]);
    await finished("streamed");
    await addNoteAndTag(phone);
    await finished("noted");
    await askAndCorrect(phone, "Who owns the pipline?", "Who owns the pipline?", "Who owns the pipeline?");
    await card(phone, "Who owns the pipeline?").locator(".answer-card-text").waitFor();
    await finished("corrected");
    // No picture leaves a private session's phone.
    await phone.getByText(PHOTOS_OFF).waitFor();
    assert.equal(await phone.locator("input[name=viewerPhoto]").count(), 0);
    await finished("photo");
    await endOnPhone(phone);
    const state = await fakeCall("GET", "/__fake/state");
    for (const said of ["pipline", "pipeline", "Dana", "word0", heardAnswer]) assert.equal(state.relayCarried.includes(said), false, `the relay carried "${said}"`);
    assert.equal(state.liveRequests.some((r) => r.path === "POST /screenshots/drafts"), false);
    // The computer said its session is private; no phone heard it.
    assert.ok(state.relayPublished.includes("session.private"), JSON.stringify(state.relayPublished));
    assert.deepEqual(state.relayWithheld, ["session.private"]);
    const plain = ["viewer.question_asked", "question.corrected", "memory.note_requested", "memory.tags_requested"];
    assert.deepEqual(JSON.parse(state.relayCarried)[1].filter((r) => r.viewerOf && plain.includes(r.message.type)), []);
    await finished("ended");
  } finally {
    close();
    other.close();
  }
}

try {
  await withBrowser(({ browser, origin }) => (kind === "private" ? sealed : ordinary)(browser, origin));
  say({ step: "done" });
} catch (e) {
  say({ failed: String(e && e.stack ? e.stack : e) });
  process.exitCode = 1;
}
