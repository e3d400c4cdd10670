// Whether speech recognition on this computer keeps up, from the bridge's
// statistics read every 2 seconds. Recognition is busy after two reads in a
// row that are behind (audio waiting 2.5 s or more, or audio dropped since
// the previous read) and keeps up again after three reads in a row with under
// a second waiting and nothing dropped.
export const STATS_EVERY_MS = 2000;
export const BEHIND_BACKLOG_MS = 2500;
export const CLEAR_BACKLOG_MS = 1000;
export const BUSY_AFTER_READS = 2;
export const CLEAR_AFTER_READS = 3;

export const BUSY_NOTICE = "Speech recognition on this computer can't keep up, so some words may be missed.";
export const SWITCH_TO_CLOUD = "Use cloud speech";

export function createBusyDetector() {
  let busy = false;
  let behind = 0;
  let clear = 0;
  let dropped = null;
  return {
    get busy() {
      return busy;
    },
    // One statistics read; answers "start", "end" or null when nothing changed.
    read(stats) {
      if (!stats || typeof stats !== "object") return null;
      const backlog = stats.decoderBacklogMs;
      const drops = stats.decoderDroppedMs;
      if (!Number.isFinite(backlog) || !Number.isFinite(drops)) return null;
      // A drop in the counter is a new pipeline, not dropped audio.
      const newDrops = dropped !== null && drops > dropped;
      dropped = drops;
      const isBehind = backlog >= BEHIND_BACKLOG_MS || newDrops;
      const isClear = backlog < CLEAR_BACKLOG_MS && !newDrops;
      behind = isBehind ? behind + 1 : 0;
      clear = isClear ? clear + 1 : 0;
      if (!busy && behind >= BUSY_AFTER_READS) {
        busy = true;
        return "start";
      }
      if (busy && clear >= CLEAR_AFTER_READS) {
        busy = false;
        return "end";
      }
      return null;
    },
  };
}

// Restarts transcription with cloud speech: the page that owns transcription
// gives the start arguments of a session with cloud speech.
export async function switchToCloudSpeech({ bridge, startArgs, paused = false }) {
  await bridge.stop();
  await bridge.start(startArgs);
  if (paused) await bridge.pause();
}
