// The quiet test tone of the sound check (880 Hz for 700 ms), played by the
// program through the default output. The page holds no sound stream of its
// own: a sound server that went while the web engine's audio waited on it
// left the page's main thread waiting for good.
import { invoke } from "../bridge.js";

const defaultPlay = () => invoke("sound_check_play", { sound: "tone" });

// A check makes its player before its clock starts and plays it later.
export function createTonePlayer(play = defaultPlay) {
  return {
    play() {
      Promise.resolve()
        .then(play)
        .catch(() => {});
      return true;
    },
    close() {},
  };
}

export function playTone(play = defaultPlay) {
  return createTonePlayer(play).play();
}
