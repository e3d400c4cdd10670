// The sound check before a session: running totals of the probe's reads,
// the two verdicts and the rows the start panel shows.
export const READ_EVERY_MS = 200;
export const TONE_AT_MS = 800;
export const CHECK_LIMIT_MS = 2200;
export const SILENT_AFTER_SAMPLES = 9600;
// How long a check waits for the tone played last to end before it listens;
// the program's play of it ends within its own deadlines anyway.
export const TONE_END_WAIT_MS = 2000;
export const NO_SOUND_SERVER = "no sound server";

export const CHECK_TITLE = "Check sound before you start";
export const CHECK_INTRO = "Brisvander plays a short, quiet tone to check it can hear this computer's sound. Nobody needs to speak.";

export function emptyTotals() {
  return {
    micSamples: 0,
    micNonzero: 0,
    micFailed: false,
    loopbackFailed: false,
    noSoundServer: false,
    // An installed sound server that is not running: its fix starts it.
    soundServerStopped: false,
    soundServerFix: null,
    baselinePeak: 0,
    tonePeak: 0,
    // The same at the tone's own frequency, which steady noise hardly reaches.
    baselineBand: 0,
    toneBand: 0,
    ended: false,
  };
}

const count = (v) => Number.isSafeInteger(v) && v >= 0;
const level = (v) => typeof v === "number" && Number.isFinite(v) && v >= 0;

// One source's figures, or null when absent or not of the read's shape.
function stats(v) {
  if (!v || typeof v !== "object") return null;
  if (!count(v.samples) || !count(v.nonzero) || !level(v.peak) || v.nonzero > v.samples) return null;
  return v;
}

// Adds one read, taken elapsedMs after the start, to the totals. A read that
// is not a record changes nothing; a source of the wrong shape is skipped.
export function addRead(totals, read, elapsedMs) {
  if (!read || typeof read !== "object" || Array.isArray(read)) return totals;
  const t = { ...totals };
  const mic = stats(read.mic);
  if (mic) {
    t.micSamples += mic.samples;
    t.micNonzero += mic.nonzero;
  }
  const loop = stats(read.loopback);
  if (loop) {
    // The samples of a read at the tone's start were all captured before it.
    const band = level(loop.tone) ? Math.min(loop.tone, 1) : 0;
    if (elapsedMs <= TONE_AT_MS) {
      t.baselinePeak = Math.max(t.baselinePeak, Math.min(loop.peak, 1));
      t.baselineBand = Math.max(t.baselineBand, band);
    } else {
      t.tonePeak = Math.max(t.tonePeak, Math.min(loop.peak, 1));
      t.toneBand = Math.max(t.toneBand, band);
    }
  }
  if (typeof read.micFailure === "string" && read.micFailure !== "") t.micFailed = true;
  if (typeof read.loopbackFailure === "string" && read.loopbackFailure !== "") {
    t.loopbackFailed = true;
    if (read.loopbackFailure === NO_SOUND_SERVER) {
      t.noSoundServer = true;
      t.soundServerStopped = read.soundServer === "not_running";
    }
  }
  if (typeof read.soundServerFix === "string" && read.soundServerFix.trim() !== "") t.soundServerFix = read.soundServerFix.trim();
  return t;
}

export function micVerdict(totals, permissionDenied = false) {
  if (permissionDenied) return "denied";
  if (totals.micNonzero > 0) return "ready";
  // A microphone heard through no sound server is no fault of the microphone.
  if (totals.soundServerStopped) return "sound_server_stopped";
  if (totals.micFailed) return "failed";
  if (totals.micSamples >= SILENT_AFTER_SAMPLES || totals.ended) return "silent";
  return "checking";
}

export function otherSideVerdict(totals) {
  if (totals.noSoundServer) return totals.soundServerStopped ? "sound_server_stopped" : "no_sound_server";
  const heard = (tone, baseline) => tone >= Math.max(0.002, 4 * baseline);
  if (!totals.loopbackFailed && (heard(totals.tonePeak, totals.baselinePeak) || heard(totals.toneBand, totals.baselineBand))) return "ready";
  if (totals.ended) return "not_heard";
  return "checking";
}

const READY = { state: "Ready", text: null, fix: null };
const CHECKING = { state: "Checking...", text: null, fix: null };
const needsFix = (text, fix, extra = {}) => ({ state: "Needs a fix", text, fix, ...extra });

export function micRow(verdict, soundServerFix = null) {
  switch (verdict) {
    case "ready":
      return READY;
    case "sound_server_stopped":
      return soundServerFix
        ? needsFix(
            "The sound server is installed but not running, so Brisvander can't hear your microphone.",
            "Copy this command, paste it into a Terminal and press Enter. Then choose Check again.",
            { command: soundServerFix },
          )
        : needsFix("The sound server is installed but not running, so Brisvander can't hear your microphone.", "Restart the computer, then choose Check again.");
    case "denied":
      return needsFix("Microphone access is off for Brisvander.", "Allow the microphone in your system's privacy settings, then choose Check again.");
    case "failed":
      return needsFix("Brisvander couldn't start your microphone.", "Check that a microphone is connected and not in use by another app.");
    case "silent":
      return needsFix(
        "Brisvander gets no sound from your microphone.",
        "Check that your microphone is not muted and that your system's privacy settings allow it. Also check your headset's or microphone's own mute button.",
      );
    default:
      return CHECKING;
  }
}

export function otherSideRow(verdict, soundServerFix = null) {
  switch (verdict) {
    case "ready":
      return READY;
    case "no_sound_server":
      return soundServerFix
        ? needsFix(
            "This computer has no sound server, so Brisvander can't hear the other side.",
            "Copy this command, paste it into a Terminal and press Enter. Then restart the computer and choose Check again.",
            { command: soundServerFix },
          )
        : needsFix(
            "This computer has no sound server, so Brisvander can't hear the other side.",
            "Install PipeWire with its PulseAudio server (pipewire-pulse) from your software manager. Then restart the computer and choose Check again.",
          );
    case "sound_server_stopped":
      return soundServerFix
        ? needsFix(
            "The sound server is installed but not running, so Brisvander can't hear the other side.",
            "Copy this command, paste it into a Terminal and press Enter. Then choose Check again.",
            { command: soundServerFix },
          )
        : needsFix(
            "The sound server is installed but not running, so Brisvander can't hear the other side.",
            "Restart the computer, then choose Check again.",
          );
    case "not_heard":
      return needsFix(
        "Brisvander didn't hear the test tone from this computer.",
        "Check that this computer's sound is not muted and plays to the default output, then choose Check again.",
      );
    default:
      return CHECKING;
  }
}

// Runs one sound check: reads every 200 ms, the tone at 800 ms, the stop at
// expiry or 2,200 ms. A read counts for the tone only when it was asked for
// after the tone played: a page too busy to run its timers may take its reads
// late, and one that reached the end without a read a read's time after the
// tone has not listened for it, so it checks once more rather than say it
// heard nothing. Each try listens only once the tone played last (toneEnded,
// a promise of its end: its first try's, or the check's before it) has
// played, at most TONE_END_WAIT_MS: that tone, still sounding, would be its
// baseline, and its own tone no louder than it.
// onChange sees {hidden, totals} after every change.
// Returns {stop, done}; done settles with the last totals.
export function runSoundCheck({ probe, playTone = () => {}, toneEnded = () => null, onChange = () => {}, now = () => Date.now() }) {
  let totals = emptyTotals();
  let stopped = false;
  let timer = null;
  let toneTimer = null;
  let settle;
  const done = new Promise((r) => (settle = r));
  let runsLeft = 2;

  const finish = async (hidden = false) => {
    if (stopped) return;
    stopped = true;
    clearInterval(timer);
    clearTimeout(toneTimer);
    totals = { ...totals, ended: true };
    try {
      await probe.stop();
    } catch {
      // A check that can't be stopped ends with the next capture anyway.
    }
    onChange({ hidden, totals });
    settle(totals);
  };

  const run = async () => {
    runsLeft -= 1;
    let waited;
    const ended = new Promise((r) => (waited = setTimeout(r, TONE_END_WAIT_MS)));
    await Promise.race([Promise.resolve(toneEnded()).catch(() => {}), ended]);
    clearTimeout(waited);
    if (stopped) return;
    try {
      await probe.start();
    } catch {
      stopped = true;
      onChange({ hidden: true, totals });
      settle(totals);
      return;
    }
    if (stopped) {
      probe.stop().catch(() => {});
      return;
    }
    const t0 = now();
    let toneAt = null;
    let listened = false;
    onChange({ hidden: false, totals });
    toneTimer = setTimeout(() => {
      if (stopped) return;
      playTone();
      toneAt = now();
    }, TONE_AT_MS);
    let reading = false;
    timer = setInterval(async () => {
      if (stopped || reading) return;
      reading = true;
      const asked = now();
      // Asked for after the tone began, and how long after.
      const sinceTone = toneAt === null ? null : asked - toneAt;
      let read = null;
      try {
        read = await probe.read();
      } catch {
        // A failed read leaves the last verdicts.
      }
      reading = false;
      if (stopped) return;
      const elapsed = now() - t0;
      if (read) {
        // Its place against the tone as it really played.
        totals = addRead(totals, read, sinceTone === null ? Math.min(asked - t0, TONE_AT_MS) : TONE_AT_MS + Math.max(1, sinceTone));
        // Listened once a read came a whole read's time after the tone began.
        if (sinceTone !== null && sinceTone >= READ_EVERY_MS) listened = true;
      }
      const over = (read && read.expired === true) || elapsed >= CHECK_LIMIT_MS;
      if (over && !listened && runsLeft > 0) {
        clearInterval(timer);
        clearTimeout(toneTimer);
        try {
          await probe.stop();
        } catch {
          // The next start replaces it.
        }
        if (!stopped) run();
      } else if (over) {
        await finish();
      } else {
        onChange({ hidden: false, totals });
      }
    }, READ_EVERY_MS);
  };
  run();

  return {
    stop: () => finish(),
    done,
  };
}
