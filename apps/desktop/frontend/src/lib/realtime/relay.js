// The relay session of a live session: the live page's events go to the
// phone that follows it, the phone's requests come back. It rides on this
// computer's live link (one more user of the shared socket).
//
//   const relay = startRelaySession({
//     link: { address, deviceId, refreshToken, sign },   // as for openLink
//     liveLanguage,      // sent when not English
//     sealKey,           // the private session's key (createSessionKey), or null
//     onRequest,         // ({type, payload, seq, sessionId}) => {}: what came
//                        // back in this relay session, as it came: outside
//                        // input for the live page's gate (phoneRequests.js)
//   });
//   relay.publish("answer.delta", { id, text }, { correlationId, causationId });
//   relay.end();
import { openLink } from "./link.js";
import { SEALED_EVENT_TYPES, SEALED_TYPE, sealEvent } from "./sealing.js";

export const QUEUE_LIMIT = 500;

export const PUBLISHED_TYPES = new Set([
  "question.detected", "question.suppressed", "answer.started", "answer.delta", "answer.completed",
  "session.answer_style", "session.answer_chip", "session.display_language", "session.memory_tags",
  "session.private", "session.inactivity_warning", "session.inactivity_cleared", "session.reconsent_due",
  "session.consent_renewed", "session.speech_busy", "screenshot.preview_ready", "screenshot.analysed",
  "screenshot.failed",
  // What the computer takes from the phone in this session, and a request it refused.
  "session.offers", "request.refused",
]);

const SESSION_ID = /^[A-Za-z0-9_.:-]{1,128}$/;

function isRecord(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

export function isEnglish(language) {
  return !language || /^en(-|$)/i.test(String(language));
}

export function startRelaySession({ link, open = openLink, liveLanguage = null, sealKey = null, onRequest = () => {} }) {
  // "starting": a start is out or due; "joining": a join is out or due;
  // "joined": events flow; "ended".
  let phase = "starting";
  let sessionId = null;
  let lastSeq = 0;
  let n = 0;
  let linkUp = false;
  let handle = null;
  let pumping = false;
  const queue = [];

  const send = (message) => {
    try {
      handle.send(message);
      return true;
    } catch {
      return false;
    }
  };

  function sendStart() {
    phase = "starting";
    sessionId = null;
    const message = { type: "session.start", v: 1 };
    if (!isEnglish(liveLanguage)) message.liveLanguage = String(liveLanguage);
    send(message);
  }

  function sendJoin() {
    phase = "joining";
    send({ type: "session.join", v: 1, sessionId, lastSeq });
  }

  function onState(state) {
    linkUp = state.state === "connected";
    if (!handle || phase === "ended") return;
    if (!linkUp) {
      if (phase === "joined") phase = "joining";
      return;
    }
    if (sessionId) sendJoin();
    else sendStart();
  }

  function noteSeq(message) {
    if (Number.isSafeInteger(message.seq) && message.seq > lastSeq) lastSeq = message.seq;
  }

  // Hands on what came back in the joined session, untouched: which of it
  // the page takes is for the page's gate to say.
  function takeIncoming(message) {
    if (typeof message.type !== "string") return;
    try {
      onRequest({ type: message.type, payload: message.payload, seq: Number.isSafeInteger(message.seq) ? message.seq : null, sessionId });
    } catch {
      // A request the page could not take leaves the relay session as it was.
    }
  }

  function onMessage(message) {
    if (phase === "ended") return;
    switch (message.type) {
      case "session.created":
        if (phase !== "starting" || typeof message.sessionId !== "string" || !SESSION_ID.test(message.sessionId)) return;
        sessionId = message.sessionId;
        lastSeq = 0;
        n = 0;
        if (sealKey) {
          // The phone learns first that what follows comes sealed.
          for (let i = queue.length - 1; i >= 0; i--) if (queue[i].type === "session.private") queue.splice(i, 1);
          queue.unshift({ type: "session.private", payload: {} });
        }
        sendJoin();
        return;
      case "session.joined":
        if (phase !== "joining" || message.sessionId !== sessionId) return;
        noteSeq(message);
        phase = "joined";
        (Array.isArray(message.events) ? message.events : []).forEach((event) => {
          if (!isRecord(event) || event.sessionId !== sessionId) return;
          noteSeq(event);
          takeIncoming(event);
        });
        pump();
        return;
      case "session.error":
        // A relay session that cannot be joined is replaced by a new one.
        if (phase === "joining" && (message.sessionId === undefined || message.sessionId === sessionId)) sendStart();
        return;
      default:
        if (!sessionId || message.sessionId !== sessionId) return;
        noteSeq(message);
        takeIncoming(message);
    }
  }

  // Sends the queue in order, sealing one event after another; an event is
  // taken off the queue only once it is sent (or is too large to send).
  async function pump() {
    if (pumping) return;
    pumping = true;
    try {
      while (phase === "joined" && queue.length) {
        const entry = queue[0];
        const sid = sessionId;
        let event = { type: entry.type, payload: entry.payload };
        const sealed = sealKey && SEALED_EVENT_TYPES.has(entry.type);
        if (sealed) {
          const seal = await sealEvent(sealKey, sid, n, entry.type, entry.payload);
          if (phase !== "joined" || sessionId !== sid) continue;
          if (!seal) {
            queue.shift();
            continue;
          }
          event = { type: SEALED_TYPE, payload: seal };
        }
        const message = { type: "session.publish", v: 1, sessionId: sid, event };
        if (entry.correlationId) message.correlationId = entry.correlationId;
        if (entry.causationId) message.causationId = entry.causationId;
        if (!send(message)) break;
        queue.shift();
        if (sealed) n++;
      }
    } finally {
      pumping = false;
    }
  }

  handle = open({ ...link, onState, onMessage });
  onState(handle.state);

  return {
    get sessionId() {
      return sessionId;
    },
    get joined() {
      return phase === "joined";
    },
    get queued() {
      return queue.length;
    },
    // False when the event is not one the relay carries, the session has
    // ended, or the queue is full.
    publish(type, payload = {}, { correlationId, causationId } = {}) {
      if (phase === "ended" || !PUBLISHED_TYPES.has(type) || queue.length >= QUEUE_LIMIT) return false;
      queue.push({ type, payload, correlationId, causationId });
      pump();
      return true;
    },
    end() {
      if (phase === "ended") return;
      if (sessionId && linkUp) send({ type: "session.end", v: 1, sessionId });
      phase = "ended";
      queue.length = 0;
      handle.close();
    },
  };
}
