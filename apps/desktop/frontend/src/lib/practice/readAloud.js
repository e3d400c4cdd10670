// Reading questions aloud: the web view's own speech when it has a voice on
// this computer, else the desktop's speech program, else none.
import { isDesktop } from "../bridge.js";
import { practice } from "../bindings/practice.js";

export const READ_ALOUD_KEY = "brisvander.practice.readAloud";
export const VOICE_WAIT_MS = 800;

export function readAloudOn(storage = globalThis.localStorage) {
  try {
    return storage.getItem(READ_ALOUD_KEY) === "on";
  } catch {
    return false;
  }
}

export function setReadAloud(on, storage = globalThis.localStorage) {
  try {
    storage.setItem(READ_ALOUD_KEY, on ? "on" : "off");
  } catch {
    // A full or closed storage keeps the switch for this visit only.
  }
}

const langOf = (tag) => String(tag || "").split(/[-_]/)[0].toLowerCase();

// The local voice for the page's language: its default, any of it, the
// default voice, any voice; null when there is no local voice.
export function pickVoice(voices, lang) {
  const local = (voices || []).filter((v) => v && v.localService !== false);
  const want = langOf(lang);
  const same = local.filter((v) => langOf(v.lang) === want);
  return same.find((v) => v.default) || same[0] || local.find((v) => v.default) || local[0] || null;
}

// The voice list, waiting up to 800 ms for it to arrive.
export function loadVoices(synth, { wait = VOICE_WAIT_MS, timers = globalThis } = {}) {
  const now = synth.getVoices();
  if (now && now.length > 0) return Promise.resolve(now);
  return new Promise((resolve) => {
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      synth.removeEventListener?.("voiceschanged", finish);
      timers.clearTimeout(timer);
      resolve(synth.getVoices() || []);
    };
    const timer = timers.setTimeout(finish, wait);
    synth.addEventListener?.("voiceschanged", finish);
  });
}

function webSpeaker(synth, voice, Utterance) {
  return {
    kind: "web",
    speak(text) {
      synth.cancel();
      return new Promise((resolve) => {
        const u = new Utterance(text);
        u.voice = voice;
        u.lang = voice.lang;
        u.onend = () => resolve();
        u.onerror = () => resolve();
        synth.speak(u);
      });
    },
    stop() {
      synth.cancel();
    },
  };
}

function programSpeaker(calls) {
  return {
    kind: "program",
    speak: (text) => calls.voiceSpeak(text).then(() => undefined, () => undefined),
    stop() {
      calls.voiceStop().catch(() => undefined);
    },
  };
}

// Chosen once per page: {kind: "web"|"program", speak, stop} or {kind: "none"}.
export async function chooseSpeaker({
  synth = globalThis.speechSynthesis,
  Utterance = globalThis.SpeechSynthesisUtterance,
  lang = globalThis.document?.documentElement?.lang || globalThis.navigator?.language || "en",
  desktop = isDesktop(),
  calls = practice,
  timers = globalThis,
} = {}) {
  if (synth && Utterance) {
    const voice = pickVoice(await loadVoices(synth, { timers }), lang);
    if (voice) return webSpeaker(synth, voice, Utterance);
  }
  if (desktop) {
    const available = await calls.voiceAvailable().catch(() => false);
    if (available === true) return programSpeaker(calls);
  }
  return { kind: "none" };
}
