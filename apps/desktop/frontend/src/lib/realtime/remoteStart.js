// Remote starts: a phone or browser of the same account asks, through the
// live link, for a live session on this computer. The request is read
// strictly (it can start the microphone), the user is asked once, and the
// live page, when one is open, decides the outcome through its hook.
import { invoke } from "../bridge.js";
import { openLink } from "./link.js";

export const REMOTE_START_KEY = "brisvander.remoteStartAllowed";
export const REQUEST_TYPE = "remote.start_requested";
export const RESULT_TYPE = "remote.start_result";

const REQUEST_ID = /^[A-Za-z0-9_-]{16,64}$/;
const SESSION_TYPES = new Set(["mock_interview", "ai_permitted_session", "accessibility_supported"]);
const ANSWER_SOURCES = new Set(["private", "local_first_cloud", "always_cloud"]);
const REQUIRED = ["v", "type", "requestId", "consentId", "sessionType", "answerSource", "saveToAccount"];
const ALLOWED_KEYS = new Set([...REQUIRED, "keepForNotes"]);
// A refusal reason is a short code; anything else from a start failure is
// reported as a failed start.
const REASON = /^[a-z][a-z0-9_]{0,63}$/;

// The request, or null when any key, type or value is not exactly as
// allowed; such a request gets no answer.
export function readRemoteStart(message) {
  if (message === null || typeof message !== "object" || Array.isArray(message)) return null;
  const keys = Object.keys(message);
  if (!keys.every((k) => ALLOWED_KEYS.has(k)) || !REQUIRED.every((k) => Object.hasOwn(message, k))) return null;
  const { v, type, requestId, consentId, sessionType, answerSource, saveToAccount, keepForNotes } = message;
  if (v !== 1 || type !== REQUEST_TYPE) return null;
  if (typeof requestId !== "string" || !REQUEST_ID.test(requestId)) return null;
  if (typeof consentId !== "string" || consentId.length < 1 || consentId.length > 128) return null;
  if (!SESSION_TYPES.has(sessionType) || !ANSWER_SOURCES.has(answerSource)) return null;
  if (typeof saveToAccount !== "boolean") return null;
  if (keepForNotes !== undefined && typeof keepForNotes !== "boolean") return null;
  const request = { requestId, consentId, sessionType, answerSource, saveToAccount };
  if (keepForNotes !== undefined) request.keepForNotes = keepForNotes;
  return request;
}

export function remoteStartResult(requestId, outcome, reason) {
  const result = { v: 1, type: RESULT_TYPE, requestId, outcome };
  if (outcome === "refused") result.reason = reason;
  return result;
}

// The live page's hook: while one is registered it takes the allowed
// requests and answers {outcome: "started"} or {outcome: "refused", reason}
// ("models_downloading", "busy", "low_memory" or the start failure's kind).
let liveStarter = null;

export function takeRemoteStarts(starter) {
  liveStarter = starter;
  return () => {
    if (liveStarter === starter) liveStarter = null;
  };
}

function stored(storage) {
  try {
    return storage.getItem(REMOTE_START_KEY);
  } catch {
    return null;
  }
}

function outcomeOf(answer) {
  if (answer && answer.outcome === "started") return ["started"];
  const reason = answer && typeof answer.reason === "string" && REASON.test(answer.reason) ? answer.reason : "start_failed";
  return ["refused", reason];
}

const REMEMBERED = 50;

// Decides requests one by one. `ask(request)` puts the question to the user
// and resolves true for "Allow"; `send(result)` answers over the link.
export function createRemoteStartHandler({ send, ask, storage = globalThis.localStorage, starter = () => liveStarter }) {
  const answers = new Map();
  const pending = new Set();
  let asking = false;

  function answer(requestId, outcome, reason) {
    const result = remoteStartResult(requestId, outcome, reason);
    answers.set(requestId, result);
    if (answers.size > REMEMBERED) answers.delete(answers.keys().next().value);
    try {
      send(result);
    } catch {
      // The link dropped; the phone asks again.
      answers.delete(requestId);
    }
  }

  async function decide(request) {
    const choice = stored(storage);
    if (choice === "off") return ["refused", "not_allowed"];
    if (choice !== "on") {
      if (asking) return ["refused", "busy"];
      asking = true;
      let allowed = false;
      try {
        allowed = (await ask(request)) === true;
      } catch {
        allowed = false;
      } finally {
        asking = false;
      }
      if (!allowed) return ["refused", "not_allowed"];
      try {
        storage.setItem(REMOTE_START_KEY, "on");
      } catch {
        // Asked again next time.
      }
    }
    const start = starter();
    if (typeof start !== "function") return ["refused", "start_failed"];
    try {
      return outcomeOf(await start(request));
    } catch (err) {
      return outcomeOf({ reason: err && err.kind });
    }
  }

  return async function handle(message) {
    const request = readRemoteStart(message);
    if (!request) return;
    const { requestId } = request;
    if (pending.has(requestId)) return;
    if (answers.has(requestId)) {
      // A repeated request gets the same answer and never a second start.
      try {
        send(answers.get(requestId));
      } catch {
        // As above.
      }
      return;
    }
    pending.add(requestId);
    try {
      const [outcome, reason] = await decide(request);
      answer(requestId, outcome, reason);
    } finally {
      pending.delete(requestId);
    }
  };
}

// Listens on this computer's live link; returns the function that stops.
export function listenForRemoteStarts({ link, open = openLink, ask, storage, starter }) {
  let handle = null;
  const decide = createRemoteStartHandler({ send: (m) => handle.send(m), ask, storage, starter });
  handle = open({
    ...link,
    onMessage: (message) => {
      if (message && message.type === REQUEST_TYPE) decide(message);
    },
  });
  return () => handle.close();
}

// The shell's side of a remote start: a notice that capture is on, and the
// flag that keeps the program in the tray for phone starts.
export const desktopRemoteStart = {
  notify: () => invoke("desktop_notify_remote_start"),
  setReady: (ready) => invoke("desktop_set_remote_start_ready", { ready: ready === true }),
};
