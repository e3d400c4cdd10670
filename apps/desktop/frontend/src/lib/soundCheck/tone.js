// The quiet test tone of the sound check, played through the page's audio
// output: 880 Hz for 700 ms, its gain rising to 0.08 in 50 ms and falling to
// 0 over the last 50 ms, so it starts and ends without a click.
export const TONE_HZ = 880;
export const TONE_MS = 700;
export const TONE_GAIN = 0.08;
export const RAMP_MS = 50;

const defaultContext = () => new (window.AudioContext || window.webkitAudioContext)();

// Opening the page's audio output can take a while on a busy machine, so a
// check opens it before its clock starts and only schedules the tone later.
export function createTonePlayer(makeContext = defaultContext) {
  let ctx = null;
  try {
    ctx = makeContext();
  } catch {
    ctx = null;
  }
  return {
    play() {
      if (!ctx) return false;
      const t = ctx.currentTime;
      const end = t + TONE_MS / 1000;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = "sine";
      osc.frequency.setValueAtTime(TONE_HZ, t);
      gain.gain.setValueAtTime(0, t);
      gain.gain.linearRampToValueAtTime(TONE_GAIN, t + RAMP_MS / 1000);
      gain.gain.setValueAtTime(TONE_GAIN, end - RAMP_MS / 1000);
      gain.gain.linearRampToValueAtTime(0, end);
      osc.connect(gain);
      gain.connect(ctx.destination);
      if (typeof ctx.resume === "function") Promise.resolve(ctx.resume()).catch(() => {});
      osc.start(t);
      osc.stop(end);
      return true;
    },
    close() {
      if (ctx && typeof ctx.close === "function") Promise.resolve(ctx.close()).catch(() => {});
      ctx = null;
    },
  };
}

export function playTone(makeContext = defaultContext) {
  const player = createTonePlayer(makeContext);
  const played = player.play();
  setTimeout(() => player.close(), TONE_MS + 500);
  return played;
}
