// A signed-in browser or phone following the live session that runs on the
// user's computer: it joins that session's relay session over the live
// link, turns the published events into questions and answers in order,
// opens a private session's sealed events with the key of the link's
// fragment, and sends questions and memory tags back (sealed when private).
//
//   const follow = followLiveSession({ address, accessToken, key, request, onChange });
//   follow.view        // the view below, also handed to onChange
//   await follow.ask("How long do deploys take?")   // {ok} or {ok: false, error}
//   await follow.tag(["deploys", "ops"])
//   follow.close();
import { openLink } from "./link.js";
import { checkMemoryTags, createEventOpener, SEALED_EVENT_TYPES, SEALED_TYPE, sealMemoryTags, sealQuestion } from "./sealing.js";

export const ACTIVE_PATH = "/realtime/sessions/active";
export const LOOK_AGAIN_MS = 5000;
export const MAX_QUESTION_CHARS = 500;
const SESSION_ID = /^[A-Za-z0-9_.:-]{1,128}$/;

export const VIEWER_TEXTS = {
  noRelay: "Following a live session needs an account service with a relay. The account this app uses has none, so this page can't follow your computer.",
  none: "No live session is running on your computer. Start one in the Brisvander desktop app, and this page follows it.",
  noKey: "This session is private. Scan the QR code that the live page on your computer shows to follow it here.",
  badKey: "This link's key is incomplete, so it can't open a private session. Scan the QR code on your computer again.",
  notJoined: "This page isn't following a session yet.",
  blank: "Type a question first.",
  tooLong: `A question can have at most ${MAX_QUESTION_CHARS} characters.`,
  badTags: "Tags are 1 to 8 words of lowercase letters, digits, \"-\" or \"_\", each at most 32 characters.",
  notSent: "The question couldn't reach your computer. Check the connection and try again.",
};

function isRecord(v) {
  return v !== null && typeof v === "object" && !Array.isArray(v);
}

const text = (v) => (typeof v === "string" ? v : "");

export function randomId() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return [...bytes].map((b) => b.toString(16).padStart(2, "0")).join("");
}

export function initialView() {
  return { link: "connecting", noRelay: false, looking: true, none: false, sessionId: null, private: false, questions: [], answers: [], unopened: 0, inactivityEndsAt: null, ended: false };
}

// One published event applied to the view; answers keep their question's order.
export function applyEvent(view, type, payload) {
  const p = isRecord(payload) ? payload : {};
  const id = text(p.id);
  switch (type) {
    case "session.private":
      return { ...view, private: true };
    case "question.detected":
      if (!id || view.questions.some((q) => q.id === id)) return view;
      return { ...view, questions: [...view.questions, { id, text: text(p.text), source: text(p.source), suppressed: null }] };
    case "question.suppressed":
      return { ...view, questions: view.questions.map((q) => (q.id === id ? { ...q, suppressed: text(p.reason) || "skipped" } : q)) };
    case "answer.started":
      if (!id || view.answers.some((a) => a.id === id)) return view;
      return { ...view, answers: [...view.answers, { id, question: text(p.question), text: "", done: false }] };
    case "answer.delta":
      return { ...view, answers: view.answers.map((a) => (a.id === id && !a.done ? { ...a, text: a.text + text(p.text) } : a)) };
    case "answer.completed": {
      const done = { id, question: "", text: text(p.text), done: true };
      if (!id) return view;
      if (!view.answers.some((a) => a.id === id)) return { ...view, answers: [...view.answers, done] };
      return { ...view, answers: view.answers.map((a) => (a.id === id ? { ...a, text: text(p.text) || a.text, done: true } : a)) };
    }
    case "session.inactivity_warning":
      return { ...view, inactivityEndsAt: Number.isFinite(p.endsAt) ? p.endsAt : null };
    case "session.inactivity_cleared":
      return { ...view, inactivityEndsAt: null };
    default:
      return view;
  }
}

export function followLiveSession({
  address,
  accessToken,
  key = null,
  request,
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
      return true;
    } catch {
      return false;
    }
  }

  function join(sessionId) {
    if (!SESSION_ID.test(sessionId)) return;
    if (view.sessionId !== sessionId) {
      // A new relay session starts from nothing.
      lastSeq = 0;
      opener = key ? createEventOpener(key, sessionId) : null;
      set({ ...initialView(), link: view.link, looking: false, sessionId });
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

  async function sendSealedOrPlain(plainType, sealedType, record, seal) {
    if (!view.sessionId) return { ok: false, error: VIEWER_TEXTS.notJoined };
    if (view.private && !key) return { ok: false, error: VIEWER_TEXTS.noKey };
    const sid = view.sessionId;
    let message;
    if (view.private) {
      const sealed = await seal(key, sid, record);
      if (!sealed) return { ok: false, error: VIEWER_TEXTS.notSent };
      message = { type: sealedType, v: 1, sessionId: sid, payload: sealed };
    } else {
      message = { type: plainType, v: 1, sessionId: sid, payload: record };
    }
    return send(message) ? { ok: true } : { ok: false, error: VIEWER_TEXTS.notSent };
  }

  return {
    get view() {
      return view;
    },
    async ask(question) {
      const q = String(question ?? "").trim();
      if (!q) return { ok: false, error: VIEWER_TEXTS.blank };
      if ([...q].length > MAX_QUESTION_CHARS) return { ok: false, error: VIEWER_TEXTS.tooLong };
      return sendSealedOrPlain("viewer.question_asked", "viewer.question_sealed", { id: newId(), questionText: q }, sealQuestion);
    },
    async tag(tags) {
      const record = checkMemoryTags({ id: newId(), tags });
      if (!record) return { ok: false, error: VIEWER_TEXTS.badTags };
      return sendSealedOrPlain("memory.tags_requested", "memory.tags_sealed", record, sealMemoryTags);
    },
    close() {
      closed = true;
      clearTimer(lookTimer);
      handle.close();
    },
  };
}
