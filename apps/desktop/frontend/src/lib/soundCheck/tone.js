// The quiet test tone of the sound check, played through the page's audio
// output: 880 Hz for 700 ms, its gain rising to 0.08 in 50 ms and falling to
// 0 over the last 50 ms, so it starts and ends without a click.
export const TONE_HZ = 880;
export const TONE_MS = 700;
export const TONE_GAIN = 0.08;
export const RAMP_MS = 50;

export function playTone(makeContext = () => new (window.AudioContext || window.webkitAudioContext)()) {
  let ctx;
  try {
    ctx = makeContext();
  } catch {
    return null;
  }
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
  if (typeof ctx.resume === "function") ctx.resume().catch?.(() => {});
  osc.start(t);
  osc.stop(end);
  osc.onended = () => {
    if (typeof ctx.close === "function") ctx.close().catch?.(() => {});
  };
  return ctx;
}
