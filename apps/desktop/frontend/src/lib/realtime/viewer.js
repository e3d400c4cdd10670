// A signed-in browser or phone following the live session that runs on the
// user's computer: it joins that session's relay session over the live
// link, turns the published events into the view below in order, opens a
// private session's sealed events with the key of the link's fragment, and
// sends the phone's requests back (questions, corrections, follow-ups, tags,
// notes and the controls that extend or end the session sealed when
// private). A page that holds a key, or has seen a seal, follows the session
// as private whether or not the relay passed on the computer's word that it is.
//
//   const follow = followLiveSession({ address, accessToken, key, request, upload, onChange });
//   follow.view        // the view below, also handed to onChange
//   await follow.ask("How long do deploys take?")   // {ok} or {ok: false, error}
//   await follow.correct(questionId, "How long do rollbacks take?")
//   await follow.tag(["deploys", "ops"])
//   await follow.note("Ask Dana about the freeze", ["ops"])
//   await follow.followUp(answerId, "And on weekends?")
//   await follow.sendPhoto(file, prompt)   // uploads a draft, then asks the computer to read it
//   await follow.control("session.end_requested")  // and the other controls below
//   follow.close();
import { openLink } from "./link.js";
import {
  checkMemoryTags, checkNote, checkQuestion, createEventOpener, NOTE_TEXT_CHARS, SEALED_EVENT_TYPES, SEALED_TYPE, sealMemoryTags,
  sealNote, sealQuestion, sealSessionControl, SESSION_CONTROL_TYPES,
} from "./sealing.js";

export const ACTIVE_PATH = "/realtime/sessions/active";
export const DRAFTS_PATH = "/screenshots/drafts";
export const LOOK_AGAIN_MS = 5000;
export const MAX_QUESTION_CHARS = 500;
// A photo larger than this is refused before it is read: the draft travels as base64 JSON.
export const MAX_PHOTO_BYTES = 8 * 1024 * 1024;
const PHOTO_TYPES = new Set(["image/png", "image/jpeg", "image/webp"]);
const SESSION_ID = /^[A-Za-z0-9_.:-]{1,128}$/;
export const ANSWER_STYLES = ["by_question", "brief", "detailed"];
const LANGUAGE = /^[a-z]{2,3}(-[A-Za-z0-9]{2,8})*$/;

export const VIEWER_TEXTS = {
  noRelay: "Following a live session needs an account service with a relay. The account this app uses has none, so this page can't follow your computer.",
  none: "No live session is running on your computer. Start one in the Brisvander desktop app, and this page follows it.",
  noKey: "This session is private. Scan the QR code that the live page on your computer shows to follow it here.",
  badKey: "This link's key is incomplete, so it can't open a private session. Scan the QR code on your computer again.",
  wrongKey: "Some of this private session couldn't be opened with this link's key, so it isn't shown. Scan the QR code on your computer again.",
  notJoined: "This page isn't following a session yet.",
  blank: "Type a question first.",
  tooLong: `A question can have at most ${MAX_QUESTION_CHARS} characters.`,
  badTags: "Tags are 1 to 8 words of lowercase letters, digits, \"-\" or \"_\", each at most 32 characters.",
  blankNote: "Write the note first.",
  badNote: `A note has at most ${NOTE_TEXT_CHARS} characters and at most 8 tags of lowercase letters, digits, "-" or "_".`,
  notSent: "The question couldn't reach your computer. Check the connection and try again.",
  requestNotSent: "That couldn't reach your computer. Check the connection and try again.",
  privatePhotos: "This is a private session. Photo questions need Cloud AI, so they are off.",
  notPhoto: "Choose a photo (PNG, JPEG or WebP) of at most 8 MB.",
  photoNotSent: "The photo couldn't be sent. Check the connection and try again.",
  noAnswer: "Pick an answer first.",
  noFollowUp: "Your computer doesn't take a follow-up to this answer.",
};

// What the computer answers when it refuses a request, by its reason.
export const REFUSED_TEXTS = {
  too_many: "Your computer took as many of these as it takes from your phone in a minute. Wait a minute, then send it again.",
  invalid: "Your computer couldn't take that: it was too long or incomplete.",
  not_offered: "Your computer doesn't do that in this session.",
};

function isRecord(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

const text = (v) => (typeof v === "string" ? v : "");
const stringList = (v, n) => (Array.isArray(v) ? v.filter((x) => typeof x === "string" && x.trim()).slice(0, n) : []);

export function randomId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export function initialView() {
  return {
    link: "connecting", noRelay: false, looking: true, none: false, sessionId: null, private: false, questions: [], answers: [], unopened: 0,
    refused: 0, inactivityEndsAt: null, ended: false, answerStyle: null, answerChip: null, displayLanguage: null, memoryTags: [],
    reconsentDueAt: null, speechBusy: false, viewers: null, screenshot: null, notes: [],
    // What the computer offers beyond the controls, as it said; nothing until it has.
    offers: { answerAgain: false, displayLanguage: false },
    // The computer's last refusal: {type, reason, count}.
    refusal: null,
  };
}

// How many follow the session: a list of followers or a count.
function viewerCount(p) {
  if (Array.isArray(p.viewers)) return p.viewers.length;
  return Number.isSafeInteger(p.count) && p.count >= 0 ? p.count : null;
}

// One published event applied to the view; answers keep their question's order.
export function applyEvent(view, type, payload) {
  const p = isRecord(payload) ? payload : {};
  const id = text(p.id);
  switch (type) {
    case "session.private":
      return { ...view, private: true };
    case "question.detected": {
      if (!id || view.questions.some((q) => q.id === id)) return view;
      const questions = [...view.questions, { id, text: text(p.text), source: text(p.source), suppressed: null }];
      // The picture's one question is asked at once: its reading is over.
      const read = p.source === "screenshot" && view.screenshot && view.screenshot.phase === "reading";
      return { ...view, questions, screenshot: read ? null : view.screenshot };
    }
    case "question.suppressed":
      return { ...view, questions: view.questions.map((q) => (q.id === id ? { ...q, suppressed: text(p.reason) || "skipped" } : q)) };
    case "answer.started":
      if (!id) return view;
      // A card answered again (a follow-up or a new style) streams anew in its place.
      if (view.answers.some((a) => a.id === id)) return { ...view, answers: view.answers.map((a) => (a.id === id ? { ...a, text: "", done: false } : a)) };
      return { ...view, answers: [...view.answers, { id, question: text(p.question), text: "", done: false }] };
    case "answer.delta":
      return { ...view, answers: view.answers.map((a) => (a.id === id && !a.done ? { ...a, text: a.text + text(p.text) } : a)) };
    case "answer.completed": {
      const done = { id, question: text(p.question), text: text(p.text), done: true };
      if (!id) return view;
      if (!view.answers.some((a) => a.id === id)) return { ...view, answers: [...view.answers, done] };
      return { ...view, answers: view.answers.map((a) => (a.id === id ? { ...a, text: text(p.text) || a.text, done: true } : a)) };
    }
    case "session.inactivity_warning":
      return { ...view, inactivityEndsAt: Number.isFinite(p.endsAt) ? p.endsAt : null };
    case "session.inactivity_cleared":
      return { ...view, inactivityEndsAt: null };
    case "session.answer_style":
      return ANSWER_STYLES.includes(p.style) ? { ...view, answerStyle: p.style } : view;
    case "session.answer_chip":
      return { ...view, answerChip: text(p.chip).trim() || null };
    case "session.display_language":
      return { ...view, displayLanguage: LANGUAGE.test(text(p.language)) ? p.language : null };
    case "session.memory_tags":
      return { ...view, memoryTags: stringList(p.tags, 8) };
    case "session.reconsent_due":
      return { ...view, reconsentDueAt: Number.isFinite(p.dueAt) ? p.dueAt : null };
    case "session.consent_renewed":
      return { ...view, reconsentDueAt: null };
    case "session.speech_busy":
      return { ...view, speechBusy: p.busy === true };
    case "session.viewers":
      return { ...view, viewers: viewerCount(p) };
    case "screenshot.preview_ready":
      if (!text(p.draftId)) return view;
      return { ...view, screenshot: { phase: "preview", draftId: p.draftId, width: Number(p.width) || null, height: Number(p.height) || null } };
    case "screenshot.analysed": {
      const questions = stringList(p.questions, 20);
      return questions.length ? { ...view, screenshot: { phase: "pick", questions } } : view;
    }
    case "screenshot.failed":
      return { ...view, screenshot: { phase: "failed", message: text(p.message) || "The screenshot couldn't be read." } };
    case "session.offers":
      return { ...view, offers: { answerAgain: p.answerAgain === true, displayLanguage: p.displayLanguage === true } };
    case "request.refused":
      if (!Object.hasOwn(REFUSED_TEXTS, p.reason)) return view;
      return { ...view, refusal: { type: text(p.type), reason: p.reason, count: (view.refusal ? view.refusal.count : 0) + 1 } };
    default:
      return view;
  }
}

// A photo file as a draft body: base64 of its bytes and its type; null for
// what is not a photo of a kind the service reads, or is too large.
export async function photoDraft(file) {
  if (!file || !PHOTO_TYPES.has(file.type) || !(file.size > 0) || file.size > MAX_PHOTO_BYTES) return null;
  const bytes = new Uint8Array(await file.arrayBuffer());
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return { image: btoa(bin), mime: file.type };
}

// The controls of the session that the computer takes from the phone, with
// the payload each carries.
const CONTROLS = {
  "session.end_requested": () => ({}),
  "session.objection_requested": () => ({}),
  "session.keep_going_requested": () => ({}),
  "session.consent_renewed": () => ({}),
  "screenshot.capture_requested": () => ({}),
  "screenshot.retake_requested": () => ({}),
  "session.answer_style": ({ style } = {}) => (ANSWER_STYLES.includes(style) ? { style } : null),
  "session.display_language": ({ language } = {}) => (LANGUAGE.test(text(language)) ? { language } : null),
  "screenshot.question_picked": ({ questionText } = {}) => (text(questionText).trim() ? { questionText } : null),
  // A follow-up carries a question: it goes by followUp, sealed when private.
  "answer.action_requested": ({ answerId, action, style } = {}) => {
    if (!text(answerId)) return null;
    if (action === "again") return { answerId, action };
    if (action === "style" && ANSWER_STYLES.includes(style)) return { answerId, action, style };
    return null;
  },
};
export const CONTROL_TYPES = Object.keys(CONTROLS);
// Controls that say what was said, or that a private session's computer
// does not take: never sent while private.
const NOT_PRIVATE = new Set(["answer.action_requested", "screenshot.question_picked"]);

export function followLiveSession({
  address,
  accessToken,
  key = null,
  request,
  upload = null,
  open = openLink,
  onChange = () => {},
  newId = randomId,
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (t) => clearTimeout(t),
  linkOptions = {},
}) {
  let view = initialView();
  let lastSeq = 0;
  let opener = null;
  let chain = Promise.resolve();
  let lookTimer = null;
  let closed = false;
  let joining = false;
  const set = (next) => {
    if (closed) return;
    view = next;
    onChange(view);
  };

  function send(message) {
    try {
      handle.send(message);
    } catch {
      return false;
    }
    // The computer's last refusal stands until the phone asks for something again.
    if (message.type !== "session.join" && view.refusal) set({ ...view, refusal: null });
    return true;
  }

  function join(sessionId) {
    if (!SESSION_ID.test(sessionId)) return;
    if (view.sessionId !== sessionId) {
      // A new relay session starts from nothing.
      lastSeq = 0;
      opener = key ? createEventOpener(key, sessionId, { onRefused: () => set({ ...view, refused: view.refused + 1 }) }) : null;
      // With the key of a private session's link, what is sent goes sealed from the start.
      set({ ...initialView(), link: view.link, looking: false, sessionId, private: key !== null });
    }
    joining = true;
    send({ type: "session.join", v: 1, sessionId, lastSeq });
  }

  async function look() {
    clearTimer(lookTimer);
    lookTimer = null;
    if (closed || view.link !== "connected") return;
    let answer;
    try {
      answer = await request(ACTIVE_PATH);
    } catch (err) {
      if (err && (err.code === "service.not_available" || err.status === 404)) return set({ ...view, noRelay: true, looking: false });
      answer = null;
    }
    if (closed) return;
    if (answer && answer.active === true && typeof answer.sessionId === "string") {
      set({ ...view, none: false });
      join(answer.sessionId);
      return;
    }
    set({ ...view, looking: false, none: answer !== null });
    lookTimer = setTimer(look, LOOK_AGAIN_MS);
  }

  // Events are opened and applied one after another, in the relay's order;
  // one already seen (a rejoin replays them) is skipped.
  function take(message) {
    const seq = Number.isSafeInteger(message.seq) ? message.seq : null;
    const sid = view.sessionId;
    chain = chain
      .then(async () => {
        if (closed || sid !== view.sessionId) return;
        if (seq !== null) {
          if (seq <= lastSeq) return;
          lastSeq = seq;
        }
        let type = message.type;
        let payload = message.payload;
        // A seal means a private session, whatever else came through.
        if (type === SEALED_TYPE && !view.private) set({ ...view, private: true });
        if (type === SEALED_TYPE || (view.private && SEALED_EVENT_TYPES.has(type))) {
          if (!opener) {
            if (type === SEALED_TYPE) set({ ...view, unopened: view.unopened + 1 });
            return;
          }
          const opened = await opener({ type, payload });
          if (!opened || closed || sid !== view.sessionId) return;
          ({ type, payload } = opened);
        }
        set(applyEvent(view, type, payload));
      })
      .catch(() => undefined);
  }

  function onMessage(message) {
    if (closed || !isRecord(message)) return;
    switch (message.type) {
      case "session.created":
        if (typeof message.sessionId === "string") join(message.sessionId);
        return;
      case "session.joined":
        if (message.sessionId !== view.sessionId) return;
        joining = false;
        (Array.isArray(message.events) ? message.events : []).forEach((e) => isRecord(e) && (e.sessionId === undefined || e.sessionId === view.sessionId) && take(e));
        return;
      case "session.error":
        if (joining && (message.sessionId === undefined || message.sessionId === view.sessionId)) {
          joining = false;
          look();
        }
        return;
      case "session.ended":
        if (message.sessionId === view.sessionId) set({ ...view, ended: true });
        return;
      default:
        if (view.sessionId && message.sessionId === view.sessionId) take(message);
    }
  }

  function onState(state) {
    const link = state && typeof state.state === "string" ? state.state : "error";
    const noRelay = link === "error" && state.reason === "no_relay_address";
    const wasUp = view.link === "connected";
    set({ ...view, link, noRelay: view.noRelay || noRelay });
    if (link === "connected" && !wasUp) {
      if (view.sessionId) join(view.sessionId);
      else look();
    }
  }

  const handle = open({ ...linkOptions, address, accessToken, onState, onMessage });

  // Private when the computer said so, when a seal came, or when this page
  // holds a key: a sealed session never falls back to clear text.
  const isPrivate = () => view.private || key !== null;

  async function sendSealedOrPlain(plainType, sealedType, record, seal, notSent = VIEWER_TEXTS.notSent) {
    if (!view.sessionId) return { ok: false, error: VIEWER_TEXTS.notJoined };
    if (isPrivate() && !key) return { ok: false, error: VIEWER_TEXTS.noKey };
    const sid = view.sessionId;
    let message;
    if (isPrivate()) {
      const sealed = await seal(key, sid, record);
      if (!sealed) return { ok: false, error: notSent };
      message = { type: sealedType, v: 1, sessionId: sid, payload: sealed };
    } else {
      message = { type: plainType, v: 1, sessionId: sid, payload: record };
    }
    return send(message) ? { ok: true } : { ok: false, error: notSent };
  }

  // names: replacesQuestionId of a correction, followUpOf of a follow-up.
  function question(questionText, names = {}) {
    const q = String(questionText ?? "").trim();
    if (!q) return { error: VIEWER_TEXTS.blank };
    if ([...q].length > MAX_QUESTION_CHARS) return { error: VIEWER_TEXTS.tooLong };
    const record = checkQuestion({ id: newId(), questionText: q, ...names });
    return record ? { record } : { error: VIEWER_TEXTS.notSent };
  }

  // A control of the session, in clear: none of them carries what was said.
  // A private session's computer takes those that extend or end it only
  // sealed, as a record naming the control.
  async function control(type, fields = {}) {
    if (!CONTROLS[type]) return { ok: false, error: VIEWER_TEXTS.requestNotSent };
    if (!view.sessionId || view.ended) return { ok: false, error: VIEWER_TEXTS.notJoined };
    if (NOT_PRIVATE.has(type) && isPrivate()) return { ok: false, error: REFUSED_TEXTS.not_offered };
    const payload = CONTROLS[type](fields);
    if (!payload) return { ok: false, error: VIEWER_TEXTS.requestNotSent };
    if (isPrivate() && SESSION_CONTROL_TYPES.includes(type))
      return sendSealedOrPlain(null, "session.control_sealed", { id: newId(), type }, sealSessionControl, VIEWER_TEXTS.requestNotSent);
    return send({ type, v: 1, sessionId: view.sessionId, payload }) ? { ok: true } : { ok: false, error: VIEWER_TEXTS.requestNotSent };
  }

  // Asks the computer to read the questions in a draft: its own screenshot's, or the phone's photo's.
  function sendScreenshot(draftId, prompt = "", region = null) {
    if (!view.sessionId || view.ended) return { ok: false, error: VIEWER_TEXTS.notJoined };
    if (isPrivate()) return { ok: false, error: VIEWER_TEXTS.privatePhotos };
    const payload = { draftId, prompt: String(prompt ?? "").trim(), region };
    if (!send({ type: "screenshot.send_requested", v: 1, sessionId: view.sessionId, payload })) return { ok: false, error: VIEWER_TEXTS.requestNotSent };
    set({ ...view, screenshot: { phase: "reading" } });
    return { ok: true };
  }

  return {
    get view() {
      return view;
    },
    async ask(questionText) {
      const q = question(questionText);
      if (q.error) return { ok: false, error: q.error };
      return sendSealedOrPlain("viewer.question_asked", "viewer.question_sealed", q.record, sealQuestion);
    },
    // A question the computer heard wrong, typed again: in a private session
    // it goes back as a sealed question that names the one it replaces.
    async correct(replacesQuestionId, questionText) {
      if (!view.questions.some((x) => x.id === replacesQuestionId)) return { ok: false, error: VIEWER_TEXTS.notJoined };
      const q = question(questionText, { replacesQuestionId });
      if (q.error) return { ok: false, error: q.error };
      return sendSealedOrPlain("question.corrected", "viewer.question_sealed", q.record, sealQuestion);
    },
    // A follow-up to a finished answer: in a private session a sealed
    // question that names the answer it follows, else the card's action.
    async followUp(answerId, questionText) {
      if (!view.answers.some((a) => a.id === answerId && a.done)) return { ok: false, error: VIEWER_TEXTS.noFollowUp };
      if (view.ended) return { ok: false, error: VIEWER_TEXTS.notJoined };
      const q = question(questionText, { followUpOf: answerId });
      if (q.error) return { ok: false, error: q.error };
      if (isPrivate()) return sendSealedOrPlain(null, "viewer.question_sealed", q.record, sealQuestion);
      const payload = { answerId, action: "follow_up", question: q.record.questionText };
      return send({ type: "answer.action_requested", v: 1, sessionId: view.sessionId, payload }) ? { ok: true } : { ok: false, error: VIEWER_TEXTS.notSent };
    },
    async tag(tags) {
      const record = checkMemoryTags({ id: newId(), tags });
      if (!record) return { ok: false, error: VIEWER_TEXTS.badTags };
      return sendSealedOrPlain("memory.tags_requested", "memory.tags_sealed", record, sealMemoryTags, VIEWER_TEXTS.requestNotSent);
    },
    async note(noteText, tags = []) {
      const t = String(noteText ?? "").trim();
      if (!t) return { ok: false, error: VIEWER_TEXTS.blankNote };
      const record = checkNote({ id: newId(), text: t, tags });
      if (!record) return { ok: false, error: VIEWER_TEXTS.badNote };
      const sent = await sendSealedOrPlain("memory.note_requested", "memory.note_sealed", record, sealNote, VIEWER_TEXTS.requestNotSent);
      if (sent.ok) set({ ...view, notes: [...view.notes, { id: record.id, text: record.text, tags: record.tags }] });
      return sent;
    },
    // A photo goes to the account service as a draft, which the computer
    // then reads; a private session sends no picture anywhere.
    async sendPhoto(file, prompt = "") {
      if (!view.sessionId || view.ended) return { ok: false, error: VIEWER_TEXTS.notJoined };
      if (isPrivate() || !upload) return { ok: false, error: VIEWER_TEXTS.privatePhotos };
      const draft = await photoDraft(file).catch(() => null);
      if (!draft) return { ok: false, error: VIEWER_TEXTS.notPhoto };
      let answer;
      try {
        answer = await upload(DRAFTS_PATH, { ...draft, relaySessionId: view.sessionId, joinOnto: null });
      } catch {
        answer = null;
      }
      if (!isRecord(answer) || typeof answer.draftId !== "string" || !answer.draftId) return { ok: false, error: VIEWER_TEXTS.photoNotSent };
      return sendScreenshot(answer.draftId, prompt);
    },
    sendScreenshot,
    async control(type, fields) {
      const sent = await control(type, fields);
      if (sent.ok && type === "screenshot.question_picked") set({ ...view, screenshot: null });
      if (sent.ok && type === "session.answer_style") set({ ...view, answerStyle: fields.style });
      return sent;
    },
    close() {
      closed = true;
      clearTimer(lookTimer);
      handle.close();
    },
  };
}
