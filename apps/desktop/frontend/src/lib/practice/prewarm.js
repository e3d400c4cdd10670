// Warms the recogniser while the user reads or types: at most once every
// 20 s, the clock starting again with each new question.
import { transcriptionBridge } from "../bindings/transcriptionBridge.js";

export const PREWARM_EVERY_MS = 20000;

export function createPrewarm({ call = () => transcriptionBridge.prewarm({ checks: true }), now = () => Date.now() } = {}) {
  let last = null;
  let question = null;
  function trigger() {
    const t = now();
    if (last !== null && t - last < PREWARM_EVERY_MS) return false;
    last = t;
    Promise.resolve()
      .then(call)
      .catch(() => undefined);
    return true;
  }
  return {
    // A question shown: a new one warms at once.
    show(id) {
      if (id !== question) {
        question = id;
        last = null;
      }
      return trigger();
    },
    trigger,
  };
}
