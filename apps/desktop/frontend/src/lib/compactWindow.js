// The compact answers window's commands, and the state the live page sends it.
import { invoke } from "./bridge.js";

export const compactWindow = {
  open: () => invoke("live_compact_window_open"),
  close: () => invoke("live_compact_window_close"),
  setOnTop: (onTop) => invoke("live_compact_window_set_on_top", { onTop }),
  // on: true, false, or null to toggle; resolves to the new state.
  setClickThrough: (on) => invoke("live_compact_window_set_click_through", { on }),
  update: (update) => invoke("live_compact_window_update", { update }),
  state: () => invoke("live_compact_window_state"),
};

export const COMPACT_ANSWERS = 10;

// answers: oldest first, as the live page keeps them.
export function compactState(answers, { active, clickThroughKey, privateSession }) {
  return {
    active,
    clickThroughKey: clickThroughKey ?? null,
    privateSession,
    answers: answers
      .slice(-COMPACT_ANSWERS)
      .reverse()
      .map((a) => {
        const item = {
          id: a.id,
          question: a.question,
          text: a.fullText || a.text || a.instantText || "",
          done: a.done === true,
          error: a.error ?? null,
        };
        if (a.chip) item.chip = a.chip;
        // Only the closest passage: the window shows it apart, as the card does.
        if (!item.text && typeof a.closest === "string" && a.closest) item.closest = a.closest;
        return item;
      }),
  };
}
