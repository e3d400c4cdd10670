// The relay to the phone that follows a session: this computer's link to the
// account service's relay, the session's relay session (sealed for a
// private session) and what it publishes, and what the phone's requests may
// do here, each first passing the phone's gate (phoneRequests.js).
import { accountServiceAddress } from "../accountService.js";
import { readEnrollment } from "../session.js";
import { deviceKey } from "../islands.js";
import { createSessionKey, keyFragment } from "../realtime/sealing.js";
import { relaySocketUrl } from "../realtime/link.js";
import { createPhoneRequests } from "./phoneRequests.js";

// This computer's link to the relay, or null when it is not connected.
export async function enrollmentLink() {
  const e = readEnrollment();
  if (!e || !e.deviceId || !e.refreshToken) return null;
  const address = await accountServiceAddress();
  return { address, deviceId: e.deviceId, refreshToken: e.refreshToken, sign: deviceKey.sign };
}

export function createPhone(ctx) {
  const { d, life, patch } = ctx;

  function publish(type, payload, meta) {
    const session = life.session;
    if (!life.permits("publish", session) || !session.relay) return;
    try {
      session.relay.publish(type, payload, meta);
    } catch {
      // The phone misses this one; the session goes on.
    }
  }

  async function openRelay(s) {
    let link = null;
    try {
      link = await d.relayLink();
    } catch {
      link = null;
    }
    if (!link) return;
    try {
      const sealKey = s.private ? await createSessionKey() : null;
      // Whatever comes back passes the phone's gate before it acts here.
      const gate = createPhoneRequests({ sealKey, act: phoneActions(s), now: d.now });
      s.relay = d.openRelay({ link, liveLanguage: s.english ? null : s.liveLanguage, sealKey, onRequest: (m) => gate.take(m) });
      // Only an account service with a relay socket can be followed.
      if (relaySocketUrl(link.address)) patch({ phoneLink: `${d.webOrigin}/live${sealKey ? await keyFragment(sealKey) : ""}` });
    } catch {
      s.relay = null;
    }
  }

  function closeRelay(s) {
    if (!s.relay) return;
    try {
      s.relay.end();
    } catch {
      // Already gone.
    }
    s.relay = null;
  }

  // What the phone's gate may do in this session: the page's own
  // functions, while the session's state permits the phone (not once it is
  // ending, but for an objection).
  function phoneActions(s) {
    return {
      private: s.private,
      sessionId: s.id,
      current: () => life.permits("phone", s),
      objectable: () => life.permits("objection", s),
      cards: () => ctx.state.liveAnswers,
      memoryTags: () => ctx.state.memoryTags,
      workspaceId: ctx.ws,
      patch,
      publish,
      stopCard: ctx.cards.stopCard,
      askQuestion: ctx.cards.askQuestion,
      followUp: ctx.cards.followUp,
      reshape: ctx.cards.reshape,
      setSettings: ctx.start.setSettings,
      screenshot: ctx.screenshots.screenshot,
      sendScreenshot: ctx.screenshots.sendScreenshot,
      pickScreenshotQuestion: ctx.screenshots.pickScreenshotQuestion,
      end: ctx.ending.end,
      keepGoing: ctx.running.keepGoing,
      renewConsent: () => ctx.running.renewConsent(s),
      setDisplayLanguage(language) {
        if (!s.cloudAnswers) return false;
        s.displayLanguage = language;
        publish("session.display_language", { language });
        return true;
      },
    };
  }

  // What the phone may ask of this session beyond its controls: another
  // answer and the language of the answers are Cloud AI's, and a private
  // session answers from this computer.
  function publishOffers(s) {
    publish("session.offers", { answerAgain: s.cloudAnswers, displayLanguage: s.cloudAnswers });
    if (s.cloudAnswers && s.displayLanguage) publish("session.display_language", { language: s.displayLanguage });
  }

  return { publish, openRelay, closeRelay, publishOffers };
}
