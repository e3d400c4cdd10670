// The status of each source during a session, from the back end's level
// meters: heard, listening, no speech, silent or not captured.
export const LEVELS_EVERY_MS = 250;
export const DIAGNOSIS_EVERY_MS = 2000;
export const MIC_NAME_EVERY_MS = 5000;
export const HEARD_SPEECH_MS = 300;
export const LISTENING_MS = 5000;
export const LIMIT_MS = { mic: 10000, loopback: 5000 };
export const GRACE_MS = 120000;
export const CLIPPED_NOTICE_SAMPLES = 32;
export const LOW_QUALITY_HZ = 16000;

export const LABELS = {
  mic: { heard: "Hears you", listening: "Listening", no_speech: "No speech yet", silent: "No sound", not_captured: "Off", paused: "Paused", not_recording: "No sound" },
  loopback: { heard: "Hears the other side", listening: "Waiting", no_speech: "No speech yet", silent: "No sound", not_captured: "Off", paused: "Paused", not_recording: "No sound" },
};

export const SOURCE_NAMES = { mic: "Your microphone", loopback: "The other side" };

export const TEXTS = {
  mic: {
    heard: { text: "Hears you", fix: null },
    listening: { text: "Say something to check your microphone", fix: null },
    no_speech: { text: "Hears sound from your microphone, but no speech yet. Say a few words.", fix: null },
    silent: {
      text: "No sound from your microphone",
      fix: "Check that your microphone is not muted and that your system's privacy settings allow it. Also check your headset's or microphone's own mute button.",
    },
    not_captured: { text: "Your microphone is off for this session", fix: null },
    paused: { text: null, fix: null },
    not_recording: { text: "Brisvander can't hear your microphone right now", fix: "Brisvander keeps trying by itself. Check that your microphone is connected." },
  },
  loopback: {
    heard: { text: "Hears the other side", fix: null },
    listening: { text: "Waiting for the other side. This turns green when they speak; to check now, press Play test audio.", fix: null },
    no_speech: { text: "Hears sound from this computer, but no speech yet.", fix: "Press Play test audio, or ask the other side to say something." },
    silent: { text: "Brisvander hears your output's monitor.", fix: "Check the call plays to the default output." },
    not_captured: { text: "This session doesn't listen to this computer's sound", fix: null },
    paused: { text: null, fix: null },
    not_recording: { text: "Brisvander can't hear this computer's sound right now", fix: "Brisvander keeps trying by itself. Check the call plays to the default output." },
  },
};

export const NOTICES = {
  clipping: "Your microphone is too loud and the sound is clipping. Move it a little further away or turn its input level down.",
  lowQuality: "Your microphone records at 16 kHz or less, so Brisvander may understand you less well. Choose a better input in your sound settings if you have one.",
  echo: "Your microphone hears the other side",
};

const int = (v) => Number.isSafeInteger(v);
const ZERO = { listeningMs: 0, speechMs: 0, clippedSamples: 0 };

// One source's level record, or undefined when it is not of the read's shape
// (the caller then keeps the last figures); null means no level.
export function readSourceLevels(v) {
  if (v === null) return null;
  if (!v || typeof v !== "object") return undefined;
  const { levelDbfs, peak, clippedSamples, listeningMs, lastSignalAgoMs, speechMs } = v;
  if (typeof levelDbfs !== "number" || Number.isNaN(levelDbfs) || typeof peak !== "number" || !Number.isFinite(peak)) return undefined;
  if (!int(clippedSamples) || !int(listeningMs) || !int(speechMs)) return undefined;
  if (lastSignalAgoMs !== null && lastSignalAgoMs !== undefined && !int(lastSignalAgoMs)) return undefined;
  return { levelDbfs, peak, clippedSamples, listeningMs, lastSignalAgoMs: lastSignalAgoMs ?? null, speechMs };
}

// -60 to 0 dBFS onto 0 to 1.
export function levelBar(levelDbfs) {
  if (typeof levelDbfs !== "number" || Number.isNaN(levelDbfs)) return 0;
  return Math.min(1, Math.max(0, (levelDbfs + 60) / 60));
}

// The raw status of one captured source: level is its record since the
// baseline (or null), sinceMs how long the session has watched it.
export function rawStatus(source, level, sinceMs) {
  const limit = LIMIT_MS[source];
  if (!level) return sinceMs >= limit ? "silent" : "listening";
  if (level.speechMs >= HEARD_SPEECH_MS) return "heard";
  const signal = level.lastSignalAgoMs !== null && level.lastSignalAgoMs < limit;
  if (source === "mic" && level.listeningMs >= LIMIT_MS.mic && !signal) return "silent";
  if (level.listeningMs < LISTENING_MS) return "listening";
  if (signal) return "no_speech";
  return level.listeningMs >= limit ? "silent" : "listening";
}

// Follows both sources over a session. captured: {mic, loopback} booleans;
// start: the session's start time on the page's clock.
export function createSourceTracker({ captured = { mic: true, loopback: true }, start = 0 } = {}) {
  const src = {};
  for (const s of ["mic", "loopback"]) {
    src[s] = { since: start, base: { ...ZERO }, prev: null, level: null, clipNew: 0, everHeard: false };
  }
  let testAudioHeard = false;

  function take(s, level, now) {
    const st = src[s];
    if (level === undefined) return; // not of the read's shape: keep the last figures
    if (level === null) {
      st.level = null;
      return;
    }
    const prev = st.prev;
    // The back end's counters start again with each pipeline: a drop restarts
    // the baseline at zero; a new microphone starts it at the current figures.
    if (prev && (level.listeningMs < prev.listeningMs || level.speechMs < prev.speechMs || level.clippedSamples < prev.clippedSamples)) {
      st.base = { ...ZERO };
    } else if (!st.base) {
      st.base = { listeningMs: level.listeningMs, speechMs: level.speechMs, clippedSamples: level.clippedSamples };
    }
    st.clipNew = prev && level.clippedSamples >= prev.clippedSamples ? level.clippedSamples - prev.clippedSamples : 0;
    st.prev = level;
    st.level = {
      ...level,
      speechMs: level.speechMs - st.base.speechMs,
      listeningMs: level.listeningMs - st.base.listeningMs,
    };
  }

  return {
    // levels: the answer of transcript_bridge_levels; a read that is not a record keeps everything.
    levels(read, now) {
      if (!read || typeof read !== "object" || Array.isArray(read)) return;
      for (const s of ["mic", "loopback"]) if (s in read) take(s, readSourceLevels(read[s]), now);
    },
    // A new microphone, or a source recorded again after its capture
    // failed: its status starts again from now.
    reset(s, now) {
      Object.assign(src[s], { since: now, base: null, prev: null, level: null, clipNew: 0, everHeard: false });
    },
    testAudioHeard() {
      testAudioHeard = true;
    },
    clipping: () => src.mic.clipNew >= CLIPPED_NOTICE_SAMPLES,
    level: (s) => (src[s].level ? src[s].level.levelDbfs : null),
    // {status, text, fix, label} of one source at now, with its diagnosis (if
    // any). capturing: the capture records the source now (its status is
    // "none"); a source it does not record says why, heard before or not.
    // paused: the session transcribes nothing, so no source asks for speech.
    status(s, now, diagnosis = null, { capturing = true, paused = false } = {}) {
      if (!captured[s]) return shown(s, "not_captured");
      const raw = {};
      for (const k of ["mic", "loopback"]) {
        raw[k] = captured[k] ? rawStatus(k, src[k].level, now - src[k].since) : "not_captured";
        if (raw[k] === "heard") src[k].everHeard = true;
      }
      let status = raw[s];
      if (status === "silent" && s === "mic" && now - start < GRACE_MS && !(src.loopback.everHeard || !captured.loopback)) status = "listening";
      // The other side says nothing before the call has begun: its silence
      // means something only once the test audio was heard or, after the
      // first 120 s, once the user has spoken.
      if (status === "silent" && s === "loopback" && !testAudioHeard && (now - start < GRACE_MS || (captured.mic && !src.mic.everHeard))) status = "listening";
      const told = () => ({ status: "silent", label: LABELS[s].silent, text: diagnosis.text, fix: diagnosis.fix, action: diagnosis.action ?? null, kind: diagnosis.kind });
      // Not recorded now: never "heard", with or without words of its own;
      // silent, as a diagnosed failure is, so the notices that follow silence show.
      if (!capturing) return diagnosis ? told() : { ...shown(s, "not_recording"), status: "silent" };
      if (paused) return shown(s, "paused");
      if (diagnosis && status !== "heard") return told();
      return shown(s, status);
    },
  };
}

function shown(s, status) {
  return { status, label: LABELS[s][status], ...TEXTS[s][status], action: null };
}

export function lowQualityInput(diagnosisRecord) {
  const rate = diagnosisRecord && diagnosisRecord.defaultInput && diagnosisRecord.defaultInput.sampleRate;
  return Number.isFinite(rate) && rate > 0 && rate <= LOW_QUALITY_HZ;
}
