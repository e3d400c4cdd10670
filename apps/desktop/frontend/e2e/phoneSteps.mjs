// What a phone does on the viewer page in the browser tests, shared by the
// test whose desktop is the live page behind a fake shell bridge and by the
// phone's side of the real program's test (phoneDriver.mjs).
import { viewerPage } from "./viewerBrowser.mjs";

// Long enough that the phone sees it part-way.
export const ANSWER = Array.from({ length: 40 }, (_, i) => `word${i}`).join(" ");
export const PNG = Buffer.from(
  "89504e470d0a1a0a0000000d4948445200000001000000010806000000" + "1f15c4890000000d49444154789c6360000000000200015e2a2b3a0000000049454e44ae426082",
  "hex",
);

// Keeps every text the phone's answer cards showed, so a test can tell that
// an answer came in pieces.
function recordAnswerTexts() {
  window.__bvSeen = [];
  new MutationObserver(() => {
    for (const t of document.querySelectorAll(".answer-card-text")) if (window.__bvSeen.at(-1) !== t.textContent) window.__bvSeen.push(t.textContent);
  }).observe(document, { subtree: true, childList: true, characterData: true });
}

// session: the phone's session on the account (viewerPage's own by default).
export async function openPhone(browser, fake, fragment = "", session = undefined) {
  const phone = await viewerPage(browser, fake, session);
  await phone.page.addInitScript(recordAnswerTexts);
  await phone.page.goto(`${fake.webOrigin}/live${fragment}`);
  return phone;
}

// Whether the phone saw an answer of this start before it was whole.
export async function sawInPieces(phone, answer) {
  const seen = await phone.evaluate(() => window.__bvSeen);
  return [seen.some((t) => t.startsWith(answer.split(" ")[0]) && t.length < answer.length), seen.slice(0, 5)];
}

export const card = (page, question) => page.getByRole("article", { name: question, exact: true });

export async function addNoteAndTag(phone) {
  await phone.getByLabel("Add a note for your computer to keep").fill("Ask Dana about the freeze");
  await phone.getByRole("button", { name: "Add note" }).click();
  await phone.getByText("Note sent to your computer.").waitFor();
  await phone.getByLabel("Tag this moment for your notes").fill("ops");
  await phone.getByRole("button", { name: "Add tags" }).click();
  await phone.getByText("Tags for this session: ops").waitFor();
}

// label: the style's name on the page; value: as the page keeps it.
export async function chooseStyle(phone, label, value) {
  await phone.getByRole("radio", { name: label }).check();
  await phone.locator(`input[name=viewerAnswerStyle][value=${value}]:checked`).waitFor();
}

export async function askAndCorrect(phone, asked, heard, corrected) {
  await phone.getByLabel("Ask your computer").fill(asked);
  await phone.getByRole("button", { name: "Ask", exact: true }).click();
  await phone.locator(".viewer-question-text", { hasText: heard }).waitFor();
  await phone.getByRole("button", { name: `Correct "${heard}"` }).click();
  await phone.getByLabel("The question as it was asked").fill(corrected);
  await phone.getByRole("button", { name: "Send the correction" }).click();
  await phone.getByText("Correction sent to your computer.").waitFor();
}

// A photo from a file, until the computer asked the picture's question.
export async function sendPhoto(phone, question) {
  await phone.locator("input[name=viewerPhoto]").setInputFiles({ name: "question.png", mimeType: "image/png", buffer: PNG });
  await phone.getByRole("button", { name: "Send the photo" }).click();
  await card(phone, question).waitFor();
  await phone.getByText("Your computer is reading the questions in the picture...").waitFor({ state: "hidden" });
}

export async function endOnPhone(phone) {
  await phone.getByRole("button", { name: "End the session" }).click();
  await phone.getByRole("button", { name: "End it now" }).click();
  await phone.getByText("The live session has ended.").waitFor();
}

export const PRIVATE_NOTICE = "Private session: what shows here is opened with this link's key, on this device.";
export const WRONG_KEY = "Some of this private session couldn't be opened with this link's key, so it isn't shown.";
export const PHOTOS_OFF = "This is a private session. Photo questions need Cloud AI, so they are off.";
export const PHOTO_QUESTION = "What does this function return?";
