// The live page's one reducer: the page state and the next session's settings.
import { TEXT } from "./texts.js";

// What a new session starts from, also the fields a session resets.
function sessionFields() {
  return {
    transcriptLines: [],
    detectedQuestions: [],
    suppressedQuestions: [],
    liveAnswers: [],
    testAudioIds: new Set(),
    summary: null,
    inactivityWarning: null,
    // How long no one had spoken when the warning came, in whole seconds.
    silentSeconds: null,
    // The address a phone opens to follow the session, with a private
    // session's key in its fragment; null without a relay.
    phoneLink: null,
    reconsentDue: null,
    memoryPressure: null,
    speechBusy: null,
    screenshot: null,
    // Tags the phone gave this session, for the notes kept from it.
    memoryTags: [],
    askedLines: [],
    notice: null,
    // The name of the desktop's limit the notice says ("shortcuts"), by
    // which its dismissal is kept; null for any other notice.
    noticeLimit: null,
  };
}

export function initialLiveState(overrides = {}) {
  return {
    status: "",
    error: null,
    busy: false,
    active: false,
    paused: false,
    sessionType: "mock_interview",
    answerSource: "local_first_cloud",
    answerStyle: "by_question",
    answerChip: null,
    saveToAccount: false,
    keepForNotes: true,
    thirdPartyNotified: false,
    sessionLineConfirmed: false,
    othersAre: "on_call",
    // Whether the account offers Cloud AI answers: null until it has said.
    cloudAnswers: null,
    speech: null,
    captureSessionId: null,
    sessionStartedAt: null,
    speechTier: null,
    speechStream: null,
    // Beyond the session record: the memory screen, and in the session
    // fields a notice line, the screenshot flow and the hand-asked lines.
    memoryScreen: null,
    ...sessionFields(),
    ...overrides,
  };
}

const SETTINGS = new Set([
  "sessionType", "answerSource", "answerStyle", "answerChip", "saveToAccount", "keepForNotes", "thirdPartyNotified",
  "sessionLineConfirmed", "othersAre", "speech",
]);

// A start refused for a box left unticked: the refusal goes once the box is
// ticked (or another kind of session, with its own box, is chosen).
function consentMet(before, after) {
  if (before.error === TEXT.notNotified) return after.thirdPartyNotified === true;
  if (before.error === TEXT.needPermission || before.error === TEXT.needPractice)
    return after.sessionLineConfirmed === true || after.sessionType !== before.sessionType;
  return false;
}

// Consent is given for one session, by the one signed in: the boxes a start
// needs ticked, as they are before anyone ticks them.
export const NO_CONSENT = { thirdPartyNotified: false, sessionLineConfirmed: false, saveToAccount: false };

export function liveReducer(state, action) {
  switch (action.type) {
    case "settings": {
      const patch = {};
      for (const [k, v] of Object.entries(action.patch)) if (SETTINGS.has(k)) patch[k] = v;
      return { ...state, ...patch, error: consentMet(state, { ...state, ...patch }) ? null : state.error };
    }
    case "patch":
      // A notice names its limit where it is made; any other notice names none.
      if ("notice" in action.patch && !("noticeLimit" in action.patch)) return { ...state, ...action.patch, noticeLimit: null };
      return { ...state, ...action.patch };
    case "card":
      return { ...state, liveAnswers: state.liveAnswers.map((c) => (c.id === action.id ? { ...c, ...(typeof action.patch === "function" ? action.patch(c) : action.patch) } : c)) };
    case "addCard":
      return { ...state, liveAnswers: [...state.liveAnswers, action.card] };
    case "detected":
      return state.detectedQuestions.some((q) => q.id === action.question.id)
        ? state
        : { ...state, detectedQuestions: [...state.detectedQuestions, action.question] };
    case "suppressed":
      return { ...state, suppressedQuestions: [...state.suppressedQuestions, action.item] };
    case "sessionReset":
      return { ...state, ...sessionFields() };
    default:
      return state;
  }
}
