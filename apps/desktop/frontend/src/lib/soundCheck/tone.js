// The quiet test tone of the sound check (880 Hz for 700 ms), played by the
// program through the default output. The page holds no sound stream of its
// own: a sound server that went while the web engine's audio waited on it
// left the page's main thread waiting for good.
import { invoke } from "../bridge.js";

export const playToneSound = () => invoke("sound_check_play", { sound: "tone" });

// One player for the checks of one panel: a check asks when the tone last
// played has played, so its own baseline never hears it.
export function createTonePlayer(play = playToneSound) {
  let playing = Promise.resolve();
  return {
    play() {
      playing = Promise.resolve()
        .then(play)
        .then(
          () => {},
          () => {},
        );
      return true;
    },
    // Settles once the tone last played has played (or could not).
    ended: () => playing,
  };
}
