// The settings of the next live session, per workspace, in local storage:
// the Answers settings page writes them and the live page reads them.
// Every field reads back as one of its listed values: a stored value that is
// not listed (an older build's, a hand edit, a broken record) reads as the
// field's default, so the live page never starts from a value it can't use.
//
// Storage: the fields below live in one JSON object under
// "brisvander.liveSettings." + workspace id, except `micQuestions`, which has
// a key of its own ("brisvander.micQuestions." + workspace id) that the live
// page reads directly as well.

export const LIVE_LANGUAGES = [
  ["en", "English"],
  ["es", "Spanish"],
  ["fr", "French"],
  ["de", "German"],
  ["it", "Italian"],
  ["pt", "Portuguese"],
  ["nl", "Dutch"],
  ["pl", "Polish"],
  ["sv", "Swedish"],
  ["hi", "Hindi"],
  ["ja", "Japanese"],
  ["ko", "Korean"],
  ["zh", "Chinese"],
];

export const CODE_LANGUAGES = [
  ["auto", "Whatever the question uses"],
  ["python", "Python"],
  ["javascript", "JavaScript"],
  ["typescript", "TypeScript"],
  ["java", "Java"],
  ["csharp", "C#"],
  ["cpp", "C++"],
  ["go", "Go"],
  ["rust", "Rust"],
  ["kotlin", "Kotlin"],
  ["swift", "Swift"],
  ["ruby", "Ruby"],
  ["php", "PHP"],
  ["sql", "SQL"],
];

// Field: its default first, then the other values, each with its label.
export const LIVE_SETTINGS = {
  liveLanguage: { default: "en", values: LIVE_LANGUAGES },
  // "auto": no choice of the user's; the session type decides the place.
  speech: {
    default: "auto",
    values: [
      ["auto", "Chosen by the kind of session"],
      ["computer", "On this computer"],
      ["cloud", "Cloud speech to text"],
    ],
  },
  answerSource: {
    default: "local_first_cloud",
    values: [
      ["local_first_cloud", "Your material first, refined by Cloud AI when needed"],
      ["private", "Only this computer"],
      ["always_cloud", "Always refined by Cloud AI"],
    ],
  },
  answerStyle: {
    default: "by_question",
    values: [
      ["by_question", "Fit the question"],
      ["brief", "Brief"],
      ["detailed", "Detailed"],
    ],
  },
  codeLanguage: { default: "auto", values: CODE_LANGUAGES },
  // Questions the user asks themself on the microphone.
  micQuestions: {
    default: "auto",
    values: [
      ["auto", "Only to clarify in a mock interview, otherwise all"],
      ["all", "All of them"],
      ["clarify_only", "Only questions that clarify"],
      ["off", "Never"],
    ],
  },
  // The cloud speech provider tried first; "auto" leaves the order to the service.
  cloudSpeechProvider: {
    default: "auto",
    values: [
      ["auto", "Best available"],
      ["deepgram", "Deepgram"],
      ["elevenlabs", "ElevenLabs"],
      ["openai", "OpenAI"],
      ["gemini", "Gemini"],
      ["sarvam", "Sarvam"],
    ],
  },
};

export const LIVE_SETTINGS_PREFIX = "brisvander.liveSettings.";
export const MIC_QUESTIONS_PREFIX = "brisvander.micQuestions.";
export const KEEP_CONVERSATIONS_PREFIX = "brisvander-keep-conversations:";

const listeners = new Set();

function allowed(field, value) {
  const spec = LIVE_SETTINGS[field];
  return !!spec && typeof value === "string" && spec.values.some(([v]) => v === value);
}

function getItem(key) {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function setItem(key, value) {
  try {
    localStorage.setItem(key, value);
    return true;
  } catch {
    return false;
  }
}

function storedObject(workspaceId) {
  try {
    const v = JSON.parse(getItem(LIVE_SETTINGS_PREFIX + workspaceId));
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

export function defaultLiveSettings() {
  return Object.fromEntries(Object.entries(LIVE_SETTINGS).map(([f, s]) => [f, s.default]));
}

// The fields the user chose and that were kept, each a listed value; no defaults.
export function rememberedLiveSettings(workspaceId) {
  if (!workspaceId) return {};
  const stored = storedObject(workspaceId);
  stored.micQuestions = getItem(MIC_QUESTIONS_PREFIX + workspaceId);
  return Object.fromEntries(Object.keys(LIVE_SETTINGS).filter((f) => allowed(f, stored[f])).map((f) => [f, stored[f]]));
}

// Every field, each a listed value.
export function readLiveSettings(workspaceId) {
  return { ...defaultLiveSettings(), ...rememberedLiveSettings(workspaceId) };
}

// Stores one field. A value that is not listed is refused with an error, so
// a caller's slip never lands in storage; a full or refused storage is an
// error too, so the page can say the choice was not kept.
export function writeLiveSetting(workspaceId, field, value) {
  if (!workspaceId) throw new Error("No workspace to keep this setting for.");
  if (!(field in LIVE_SETTINGS)) throw new Error(`Unknown setting ${field}.`);
  if (!allowed(field, value)) throw new Error(`"${value}" is not a value of ${field}.`);
  let ok;
  if (field === "micQuestions") {
    ok = setItem(MIC_QUESTIONS_PREFIX + workspaceId, value);
  } else {
    const stored = storedObject(workspaceId);
    delete stored.micQuestions;
    stored[field] = value;
    ok = setItem(LIVE_SETTINGS_PREFIX + workspaceId, JSON.stringify(stored));
  }
  if (!ok) throw new Error("This computer's storage refused the setting, so it was not kept.");
  listeners.forEach((fn) => fn(workspaceId));
}

// The user's speech place for the live page: null when there is no choice.
export function speechChoice(settings) {
  return settings.speech === "auto" ? null : settings.speech;
}

// The cloud vendors in the order to try them, the user's choice first.
export function preferredVendors(settings, available) {
  const p = settings.cloudSpeechProvider;
  if (p === "auto" || !available.includes(p)) return [...available];
  return [p, ...available.filter((v) => v !== p)];
}

// "on" keeps the finished questions and answers of a live session on this computer.
export function keepsConversations(workspaceId) {
  return !!workspaceId && getItem(KEEP_CONVERSATIONS_PREFIX + workspaceId) === "on";
}

export function setKeepsConversations(workspaceId, on) {
  if (!workspaceId) throw new Error("No workspace to keep this setting for.");
  if (!setItem(KEEP_CONVERSATIONS_PREFIX + workspaceId, on ? "on" : "off"))
    throw new Error("This computer's storage refused the setting, so it was not kept.");
  listeners.forEach((fn) => fn(workspaceId));
}

// Called with the workspace id after each write here, and when another
// window of the program changes the storage.
export function subscribeLiveSettings(fn) {
  listeners.add(fn);
  const onStorage = (e) => {
    const k = e.key || "";
    for (const p of [LIVE_SETTINGS_PREFIX, MIC_QUESTIONS_PREFIX, KEEP_CONVERSATIONS_PREFIX])
      if (k.startsWith(p)) fn(k.slice(p.length));
  };
  if (typeof window !== "undefined") window.addEventListener("storage", onStorage);
  return () => {
    listeners.delete(fn);
    if (typeof window !== "undefined") window.removeEventListener("storage", onStorage);
  };
}
