// The phone's requests to the live page. What the relay hands back is
// outside input: a phone's, or the relay's own, and the relay is the party a
// private session's sealing keeps out. Every message passes this one gate
// before anything acts on it, in this order:
//   1. its type is looked up in the table below (what is not there is
//      dropped); a private session takes a kind that has a sealed form only
//      sealed, and a sealed form only in a private session;
//   2. a message the relay already handed over (the same relay session and
//      number) is dropped;
//   3. the kind's requests of the last minute are counted: one over the bound
//      is refused, and the phone hears it once a minute;
//   4. a sealed record is opened under the session's key (a seal that does
//      not open is dropped) and every record is checked as its kind says (one
//      that fails is refused);
//   5. a record whose id this session has already taken is dropped;
//   6. only then it acts, through the live controller's own functions.
// The phone hears a refusal as the published event "request.refused" with
// the request's type, the record's id when it has one, and a reason:
// "too_many", "invalid" or "not_offered".
//
//   const gate = createPhoneRequests({ sealKey, act, now });
//   gate.take({ type, payload, seq, sessionId });   // each message the relay hands over
//
// act: the controller's functions for one session (see phoneActions in
// phone.js); `act.current()` is false once that session is ending, and
// nothing is done after that but an objection, which is taken while
// `act.objectable()` holds: the end under way is an objection's from then on.
import { checkMemoryTags, checkNote, checkQuestion, QUESTION_CHARS, unsealMemoryTags, unsealNote, unsealQuestion, unsealSessionControl } from "../realtime/sealing.js";
import { keepPhoneNote, PHONE_NOTE_TEXTS, phoneNoteId, phoneNoteRefusal, withPhoneTags } from "./remoteNote.js";
import { TEXT } from "./texts.js";

export const WINDOW_MS = 60000;
// The requests of each kind a session takes from its phones in a minute.
export const PER_MINUTE = { question: 12, note: 10, tags: 10, answer: 10, screenshot: 6, session: 20 };
// How many relay numbers are remembered to drop a message handed over again.
const SEEN_LIMIT = 10000;
const ANSWER_STYLES = ["by_question", "brief", "detailed"];
const LANGUAGE = /^[a-z]{2,3}(-[A-Za-z0-9]{2,8}){0,3}$/;
const DRAFT_ID = /^[A-Za-z0-9_.:-]{1,128}$/;
const REGION_KEYS = ["x", "y", "width", "height"];

const isRecord = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
const chars = (s) => [...s].length;
const NOT_OFFERED = "not_offered";
// A record that passed its kind's checks but can't be acted on as it is.
const INVALID = "invalid";

function shortText(v, max) {
  return typeof v === "string" && v.trim() !== "" && chars(v) <= max ? v : null;
}

// A control carries nothing but its type.
const bare = () => ({});

function checkCorrection(p) {
  const q = checkQuestion(p);
  return q && q.replacesQuestionId ? q : null;
}

function checkStyle(p) {
  return ANSWER_STYLES.includes(p.style) ? { style: p.style } : null;
}

function checkLanguage(p) {
  return typeof p.language === "string" && LANGUAGE.test(p.language) ? { language: p.language } : null;
}

function checkRegion(region) {
  if (region === undefined || region === null) return null;
  if (!isRecord(region) || Object.keys(region).some((k) => !REGION_KEYS.includes(k))) return undefined;
  return REGION_KEYS.every((k) => Number.isFinite(region[k]) && region[k] >= 0) ? { ...region } : undefined;
}

function checkScreenshotSend(p) {
  if (typeof p.draftId !== "string" || !DRAFT_ID.test(p.draftId)) return null;
  const prompt = p.prompt === undefined ? "" : p.prompt;
  if (typeof prompt !== "string" || chars(prompt) > QUESTION_CHARS) return null;
  const region = checkRegion(p.region);
  return region === undefined ? null : { draftId: p.draftId, prompt, region };
}

function checkPicked(p) {
  const questionText = shortText(p.questionText, QUESTION_CHARS);
  return questionText ? { questionText } : null;
}

function checkCardAction(p) {
  const answerId = shortText(p.answerId, 100);
  if (!answerId) return null;
  if (p.action === "again") return { answerId, action: "again" };
  if (p.action === "style") return ANSWER_STYLES.includes(p.style) ? { answerId, action: "style", style: p.style } : null;
  const question = shortText(p.question, QUESTION_CHARS);
  if (p.action === "follow_up" && question) return { answerId, action: "follow_up", question };
  return null;
}

// A question from the phone: a correction stops the cards of the question
// it replaces, a follow-up goes to its card, any other is asked.
function question(a, r) {
  if (r.followUpOf) return a.followUp(r.followUpOf, r.questionText) === false ? NOT_OFFERED : undefined;
  if (r.replacesQuestionId) {
    const to = r.questionText.trim();
    for (const c of a.cards()) if (c.questionId === r.replacesQuestionId) a.stopCard(c.id, { stopped: !c.done, correctedTo: to });
  }
  return a.askQuestion(r.questionText, "phone");
}

function tags(a, r) {
  const before = a.memoryTags();
  const next = withPhoneTags(before, r.tags);
  if (next.join(" ") === before.join(" ")) return;
  a.patch({ memoryTags: next });
  a.publish("session.memory_tags", { tags: next });
}

// Kept under an id made from the session's and the record's, so that the
// same note sent again rewrites itself instead of adding another, and a
// later session's never rewrites this one's. A note whose tags and the
// session's are more than a note holds is refused, as the Knowledge form
// refuses it, rather than kept without some of them.
function note(a, r) {
  if (phoneNoteRefusal(r, a.memoryTags()) !== null) return INVALID;
  return keepNote(a, r);
}

async function keepNote(a, r) {
  const last = [...a.cards()].reverse().find((c) => c.question);
  const kept = await keepPhoneNote({
    workspaceId: a.workspaceId(),
    note: r,
    question: last ? last.question : null,
    sessionTags: a.memoryTags(),
    newId: () => phoneNoteId(a.sessionId, r.id),
  });
  if (!a.current()) return;
  a.patch({ notice: kept ? PHONE_NOTE_TEXTS.kept + r.text.trim() : PHONE_NOTE_TEXTS.notKept });
}

function cardAction(a, r) {
  if (r.action === "follow_up") return a.followUp(r.answerId, r.question) === false ? NOT_OFFERED : undefined;
  return a.reshape(r.answerId, r.action === "style" ? { style: r.style } : {}) ? undefined : NOT_OFFERED;
}

// The controls that extend or end the session. A private session takes them
// only sealed: the relay could otherwise keep it recording past its consent.
const SESSION_CONTROLS = {
  "session.end_requested": (a) => a.end("phone"),
  "session.objection_requested": (a) => a.end("objection"),
  "session.keep_going_requested": (a) => a.keepGoing(),
  // Recorded with the account as the desktop's own renewal is.
  "session.consent_renewed": (a) => a.renewConsent(),
};
// objection: whether a record of the kind says someone objected.
const OBJECTION = "session.objection_requested";
const sessionControl = (type) => ({ plainOnly: true, check: bare, bucket: "session", act: SESSION_CONTROLS[type], ...(type === OBJECTION ? { objection: () => true } : {}) });

// Screenshots need Cloud AI: a private session's page says they are off.
const screenshotOr = (fn) => (a, r) => (a.private ? a.patch({ notice: TEXT.privateScreenshots }) : fn(a, r));

// The table. sealed: how the sealed form opens (taken only in a private
// session); plainOnly: taken only outside one, where its sealed form is
// taken instead (a question, a note, tags, a control that extends or ends
// the session) or (a picked question) it says in clear what was said;
// family: records share their ids across the forms of one kind; bucket: the
// kind whose bound it counts against.
const KINDS = {
  "viewer.question_asked": { plainOnly: true, check: checkQuestion, family: "question", bucket: "question", act: question },
  "question.corrected": { plainOnly: true, check: checkCorrection, family: "question", bucket: "question", act: question },
  "viewer.question_sealed": { sealed: unsealQuestion, family: "question", bucket: "question", act: question },
  "memory.tags_requested": { plainOnly: true, check: checkMemoryTags, family: "tags", bucket: "tags", act: tags },
  "memory.tags_sealed": { sealed: unsealMemoryTags, family: "tags", bucket: "tags", act: tags },
  "memory.note_requested": { plainOnly: true, check: checkNote, family: "note", bucket: "note", act: note },
  "memory.note_sealed": { sealed: unsealNote, family: "note", bucket: "note", act: note },
  // A follow-up carries a question: a private session's comes sealed, as a question.
  "answer.action_requested": { plainOnly: true, check: checkCardAction, bucket: "answer", act: cardAction },
  // A private session has no screenshots to pick a question from.
  "screenshot.question_picked": { plainOnly: true, check: checkPicked, bucket: "question", act: (a, r) => a.pickScreenshotQuestion(r.questionText) },
  "screenshot.capture_requested": { check: bare, bucket: "screenshot", act: screenshotOr((a) => a.screenshot({ fromPhone: true })) },
  "screenshot.retake_requested": {
    check: bare,
    bucket: "screenshot",
    act: screenshotOr((a) => {
      a.patch({ screenshot: null });
      return a.screenshot({ fromPhone: true });
    }),
  },
  "screenshot.send_requested": { check: checkScreenshotSend, bucket: "screenshot", act: screenshotOr((a, r) => a.sendScreenshot(r)) },
  "session.end_requested": sessionControl("session.end_requested"),
  "session.objection_requested": sessionControl("session.objection_requested"),
  "session.keep_going_requested": sessionControl("session.keep_going_requested"),
  "session.consent_renewed": sessionControl("session.consent_renewed"),
  "session.control_sealed": { sealed: unsealSessionControl, family: "control", bucket: "session", act: (a, r) => SESSION_CONTROLS[r.type](a), objection: (r) => r.type === OBJECTION },
  "session.answer_style": { check: checkStyle, bucket: "session", act: (a, r) => a.setSettings({ answerStyle: r.style }) },
  "session.display_language": { check: checkLanguage, bucket: "session", act: (a, r) => (a.setDisplayLanguage(r.language) ? undefined : NOT_OFFERED) },
};

export function createPhoneRequests({ sealKey = null, act, now = () => Date.now() }) {
  const sealed = sealKey !== null;
  const seen = new Set();
  const taken = new Set();
  const counts = new Map();
  const toldTooMany = new Map();
  let chain = Promise.resolve();

  function refuse(type, reason, id = null) {
    act.publish("request.refused", id ? { type, reason, id } : { type, reason });
  }

  function permitted(kind) {
    if (kind.sealed) return sealed;
    return !(sealed && kind.plainOnly);
  }

  // Each relay session and number once; the oldest are forgotten first.
  function firstTime(message) {
    if (message.seq === null || message.seq === undefined) return true;
    const mark = `${message.sessionId}\u0000${message.seq}`;
    if (seen.has(mark)) return false;
    seen.add(mark);
    if (seen.size > SEEN_LIMIT) seen.delete(seen.values().next().value);
    return true;
  }

  // True when the kind has room this minute; the request then counts.
  function withinBound(type, bucket) {
    const t = now();
    const recent = (counts.get(bucket) || []).filter((at) => t - at < WINDOW_MS);
    counts.set(bucket, recent);
    if (recent.length < PER_MINUTE[bucket]) {
      recent.push(t);
      return true;
    }
    const told = toldTooMany.get(bucket);
    if (told === undefined || t - told >= WINDOW_MS) {
      toldTooMany.set(bucket, t);
      refuse(type, "too_many");
    }
    return false;
  }

  // Whether the session takes the kind now (`record`: once it is read).
  function open(kind, record = null) {
    if (act.current()) return true;
    return !!kind.objection && act.objectable() && (record === null || kind.objection(record));
  }

  async function pass(message) {
    const kind = Object.hasOwn(KINDS, message.type) ? KINDS[message.type] : null;
    if (!kind || !open(kind) || !permitted(kind) || !firstTime(message) || !withinBound(message.type, kind.bucket)) return;
    let record;
    if (kind.sealed) {
      const opened = await kind.sealed(sealKey, message.sessionId, message.payload);
      if (!open(kind) || !opened) return;
      record = opened.record;
    } else {
      record = kind.check(isRecord(message.payload) ? message.payload : {});
    }
    if (!record) return refuse(message.type, "invalid");
    if (!open(kind, record)) return;
    if (kind.family && record.id) {
      const mark = `${kind.family}\u0000${record.id}`;
      if (taken.has(mark)) return;
      taken.add(mark);
    }
    // What it starts runs on its own: the next request need not wait for an answer.
    let outcome;
    try {
      outcome = kind.act(act, record);
    } catch {
      return;
    }
    if (outcome === NOT_OFFERED || outcome === INVALID) refuse(message.type, outcome, record.id || null);
    else if (outcome && typeof outcome.catch === "function") outcome.catch(() => {});
  }

  return {
    // Messages are taken one after another, in the order the relay handed them over.
    take(message) {
      chain = chain.then(() => pass(message)).catch(() => {});
      return chain;
    },
  };
}
