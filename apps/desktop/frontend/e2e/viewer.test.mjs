// "/live" in a signed-in browser: the second screen of a live session that
// runs on the computer. The computer's side is the live page's own relay
// session in this process, over a real socket to the fake relay with a real
// device key; the browser is Debian's Chromium, whose calls to the public
// service (and its relay socket) the test routes to the fake.
import { test } from "node:test";
import assert from "node:assert/strict";
import { withBrowser } from "./browser.mjs";
import { startFakeAccountServer } from "./fakeAccountServer.mjs";
import { createSessionKey, keyFragment, openQuestion } from "../src/lib/realtime/sealing.js";
import { computer, until, viewerPage } from "./viewerBrowser.mjs";

const QUESTIONS = ["When do deploys run?", "Who owns the pipeline?", "How long is a rollback?"];

async function withFake(fn) {
  const fake = await startFakeAccountServer();
  const desk = computer(fake);
  try {
    await withBrowser(({ browser, origin }) => fn({ browser, origin, fake, desk }));
  } finally {
    desk.end();
    await fake.close();
  }
}

const texts = (page, selector) => page.locator(selector).allTextContents();

test("a browser follows the computer's live session in order and its typed question reaches the live page", async () => {
  await withFake(async ({ browser, origin, fake, desk }) => {
    const relay = desk.start();
    await until(() => relay.joined, "the computer's relay session");
    const { page, close } = await viewerPage(browser, fake);
    try {
      await page.goto(`${origin}/live`);
      await page.getByRole("heading", { name: "Questions" }).waitFor();
      QUESTIONS.forEach((q, i) => {
        relay.publish("question.detected", { id: `q${i}`, source: "loopback", text: q });
        relay.publish("answer.started", { id: `c${i}`, question: q });
        relay.publish("answer.delta", { id: `c${i}`, text: `Answer ${i}, ` });
        relay.publish("answer.completed", { id: `c${i}`, text: `Answer ${i}, in full.` });
      });
      await until(async () => (await texts(page, ".answer-card-text")).length === 3, "three answers");
      assert.deepEqual(await texts(page, ".viewer-questions .viewer-question-text"), QUESTIONS);
      assert.deepEqual(await texts(page, ".answer-card h3"), QUESTIONS);
      await until(async () => (await texts(page, ".answer-card-text")).join("|") === "Answer 0, in full.|Answer 1, in full.|Answer 2, in full.", "the finished answers");

      await page.getByLabel("Ask your computer").fill("Is there a freeze in March?");
      await page.getByRole("button", { name: "Ask", exact: true }).click();
      await page.getByText("Sent to your computer.").waitFor();
      await until(() => desk.requests.some((r) => r.type === "viewer.question_asked"), "the question on the computer");
      const asked = desk.requests.find((r) => r.type === "viewer.question_asked");
      assert.equal(asked.payload.questionText, "Is there a freeze in March?");
      assert.match(asked.payload.id, /^[A-Za-z0-9_-]{16,64}$/);

      desk.end();
      await page.getByText("The live session has ended.").waitFor();
    } finally {
      close();
    }
  });
});

test("a private session opens with the link's key, which leaves the address; its question goes back sealed", async () => {
  await withFake(async ({ browser, origin, fake, desk }) => {
    const key = await createSessionKey();
    const relay = desk.start(key);
    await until(() => relay.joined, "the computer's relay session");
    relay.publish("question.detected", { id: "q1", source: "loopback", text: "What does the salary review cover?" });
    relay.publish("answer.completed", { id: "c1", text: "It covers pay bands." });
    const { page, close } = await viewerPage(browser, fake);
    try {
      await page.goto(`${origin}/live${await keyFragment(key)}`);
      await page.getByText("What does the salary review cover?").waitFor();
      await page.getByText("It covers pay bands.").waitFor();
      assert.equal(new URL(page.url()).hash, "");
      // The relay carried only sealed records of the private session.
      const session = fake.realtime.sessions.get(relay.sessionId);
      assert.deepEqual([...new Set(session.events.map((e) => e.type))], ["session.private", "session.sealed"]);
      assert.equal(JSON.stringify(session.events).includes("salary"), false);

      await page.getByLabel("Ask your computer").fill("Who decides the bands?");
      await page.getByRole("button", { name: "Ask", exact: true }).click();
      await until(() => desk.requests.some((r) => r.type === "viewer.question_sealed"), "the sealed question on the computer");
      // The relay session hands it over sealed; it opens with the session's key.
      const sealed = desk.requests.find((r) => r.type === "viewer.question_sealed");
      const opened = await openQuestion(key, relay.sessionId, sealed.payload);
      assert.deepEqual(Object.keys(opened).sort(), ["id", "questionText"]);
      assert.equal(opened.questionText, "Who decides the bands?");
      const relayed = fake.realtime.received.filter((r) => r.message.type === "viewer.question_sealed");
      assert.equal(relayed.length, 1);
      assert.equal(JSON.stringify(relayed).includes("bands"), false);
      assert.deepEqual(Object.keys(relayed[0].message.payload).sort(), ["ciphertext", "iv", "v"]);
    } finally {
      close();
    }
  });
});

test("a fragment of 42 characters is refused: nothing of the private session opens", async () => {
  await withFake(async ({ browser, origin, fake, desk }) => {
    const key = await createSessionKey();
    const relay = desk.start(key);
    await until(() => relay.joined, "the computer's relay session");
    relay.publish("question.detected", { id: "q1", source: "loopback", text: "A private question?" });
    const { page, close } = await viewerPage(browser, fake);
    try {
      const short = (await keyFragment(key)).slice(0, 3 + 42);
      await page.goto(`${origin}/live${short}`);
      await page.getByText("This link's key is incomplete, so it can't open a private session.").waitFor();
      await page.getByText("This session is private. Scan the QR code").waitFor();
      await page.getByRole("heading", { name: "Questions" }).waitFor();
      assert.deepEqual(await texts(page, ".viewer-questions .viewer-question-text"), []);
      assert.equal(await page.getByText("A private question?").count(), 0);
    } finally {
      close();
    }
  });
});
