// Screenshot questions of a running session: the screenshot consent, the
// choice of display, the capture (joined onto an open preview), its draft
// with the account service, and the questions read from it.
import { errorText } from "../bridge.js";
import { audioInput } from "../bindings/audioInput.js";
import { captureFailedText, readinessLine, SCREENSHOT_DISPLAY_KEY } from "../bindings/readinessLine.js";
import { POLICY_VERSION } from "./start.js";
import { TEXT } from "./texts.js";
import { isRecord } from "./values.js";

export function createScreenshots(ctx) {
  const { d, life, patch } = ctx;
  const running = (s) => life.permits("control", s);

  async function hasScreenshotConsent(s) {
    if (s.screenshotConsent) return true;
    try {
      const list = await d.account.get("/consents");
      const consents = isRecord(list) && Array.isArray(list.consents) ? list.consents : [];
      s.screenshotConsent = consents.some((c) => isRecord(c) && c.screenshot === true && (c.captureSessionId === s.id || c.liveSessionId === s.liveSessionId));
    } catch {
      s.screenshotConsent = false;
    }
    return s.screenshotConsent;
  }

  async function screenshot({ fromPhone = false, displayId } = {}) {
    const s = life.session;
    if (life.phase === "ending") return;
    if (!running(s) || !ctx.state.active) return patch({ notice: TEXT.noSession });
    if (s.private) return patch({ notice: TEXT.privateScreenshots });
    if (!fromPhone && !(await hasScreenshotConsent(s))) {
      if (running(s)) patch({ screenshot: { ...(ctx.state.screenshot || {}), phase: "consent" } });
      return;
    }
    const displays = await readinessLine.listDisplays();
    // Every step after a wait belongs to the session that asked: a capture of
    // a session that is ending or has ended is neither taken nor sent.
    if (!running(s)) return;
    let chosen = displayId ?? null;
    if (chosen === null) {
      let stored = null;
      try {
        stored = d.storage.getItem(SCREENSHOT_DISPLAY_KEY);
      } catch {
        stored = null;
      }
      const usable = displays.find((x) => String(x.id) === stored);
      if (usable) chosen = usable.id;
      else if (!fromPhone && displays.length > 1) return patch({ screenshot: { ...(ctx.state.screenshot || {}), phase: "display", displays } });
    }
    const previous = ctx.state.screenshot && ctx.state.screenshot.draft ? ctx.state.screenshot.draft : null;
    let image;
    try {
      image = await readinessLine.capture({ displayId: chosen, joinOnto: previous ? previous.image : null });
    } catch (err) {
      if (!running(s)) return;
      return patch({ notice: captureFailedText(errorText(err)), screenshot: previous ? ctx.state.screenshot : null });
    }
    if (!running(s)) return;
    if (!isRecord(image) || typeof image.image !== "string") return patch({ notice: TEXT.captureFailed });
    s.captures = (s.captures || 0) + 1;
    if (s.captures === 1 || s.captures === 3) audioInput.raiseMain().catch(() => {});
    try {
      const draft = await d.account.post("/screenshots/drafts", { liveSessionId: s.liveSessionId, image: image.image, mime: image.mime, joinOnto: previous ? previous.draftId : null });
      if (!running(s)) return;
      if (!isRecord(draft) || typeof draft.draftId !== "string") throw new Error(TEXT.wrong);
      const mime = image.mime === "image/jpeg" ? "image/jpeg" : "image/png";
      const preview = { draftId: draft.draftId, width: draft.width, height: draft.height, image: image.image, mime };
      patch({ screenshot: { phase: "preview", draft: preview } });
      ctx.phone.publish("screenshot.preview_ready", { draftId: draft.draftId, width: draft.width, height: draft.height });
    } catch (err) {
      if (running(s)) patch({ notice: errorText(err) || TEXT.wrong });
    }
  }

  async function recordScreenshotConsent() {
    const s = life.session;
    if (!running(s)) return;
    try {
      await d.account.post("/consents", { screenshot: true, captureSessionId: s.id, liveSessionId: s.liveSessionId || null, policyVersion: POLICY_VERSION });
      s.screenshotConsent = true;
      if (!running(s)) return;
      patch({ screenshot: null });
      await screenshot();
    } catch (err) {
      if (running(s)) patch({ notice: errorText(err) || TEXT.wrong, screenshot: null });
    }
  }

  function chooseDisplay(id) {
    try {
      d.storage.setItem(SCREENSHOT_DISPLAY_KEY, String(id));
    } catch {
      // Asked again next time.
    }
    patch({ screenshot: null });
    return screenshot({ displayId: id });
  }

  // draftId: the phone's own photo, sent as a draft of the session; else this page's preview.
  async function sendScreenshot({ prompt = "", region = null, draftId = null } = {}) {
    const s = life.session;
    const shot = ctx.state.screenshot;
    const draft = draftId || (shot && shot.draft ? shot.draft.draftId : null);
    if (!running(s) || !draft || s.private) return;
    // The phone's own photo has no preview here to mark as being read.
    if (shot && shot.draft) patch({ screenshot: { ...shot, phase: "reading" } });
    try {
      const answer = await d.account.post("/screenshots/drafts/questions", { draftId: draft, prompt, region });
      if (!running(s)) return;
      const questions = isRecord(answer) && Array.isArray(answer.questions) ? answer.questions.filter((q) => isRecord(q) && typeof q.text === "string" && q.text.trim()) : [];
      if (!questions.length) {
        const message = answer && answer.shownOnly === "code" ? "The screenshot shows code but no question." : "No question was found in the screenshot.";
        return patch({ screenshot: null, notice: message });
      }
      if (questions.length === 1 && questions[0].needsChoice !== true) {
        patch({ screenshot: null });
        return ctx.cards.askQuestion(questions[0].text, "screenshot");
      }
      patch({ screenshot: { phase: "pick", questions } });
      ctx.phone.publish("screenshot.analysed", { questions: questions.map((q) => q.text) });
    } catch (err) {
      if (!running(s)) return;
      const message = errorText(err) || TEXT.wrong;
      patch({ screenshot: null, notice: message });
      ctx.phone.publish("screenshot.failed", { message });
    }
  }

  function pickScreenshotQuestion(questionText) {
    patch({ screenshot: null });
    return ctx.cards.askQuestion(questionText, "screenshot");
  }

  function cancelScreenshot() {
    patch({ screenshot: null });
  }

  return { screenshot, recordScreenshotConsent, chooseDisplay, sendScreenshot, pickScreenshotQuestion, cancelScreenshot };
}
