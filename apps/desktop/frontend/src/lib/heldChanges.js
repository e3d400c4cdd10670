// What a kept folder's changes that wait say: held for a live session or a
// low battery, or not looked at since the program started, in the words the
// folder's card and the Live page both use. The count is of the files that
// changed and are still there (or were removed), as the back end counts them.
import { plural } from "./numbers.js";

function untilText(held) {
  if (held === "live_session") return "when this session ends";
  if (held === "low_battery") return "once the battery is no longer low";
  return null;
}

// waiting: the folder list's record, or null. Null when nothing waits.
export function heldChangesText(waiting) {
  if (!waiting || typeof waiting !== "object") return null;
  const until = untilText(waiting.held_for);
  if (waiting.since_last_run === true) {
    return until ? `Changes since Brisvander last ran are taken in ${until}.` : "Brisvander is looking for changes since it last ran.";
  }
  const files = Number.isFinite(waiting.files) && waiting.files > 0 ? Math.round(waiting.files) : 0;
  if (waiting.whole_folder === true) return until ? `Changes to this folder are taken in ${until}.` : "Changes to this folder wait to be taken in.";
  if (files === 0) return null;
  const changed = plural(files, "changed file is", "changed files are");
  return until ? `${changed} taken in ${until}.` : `${plural(files, "changed file waits", "changed files wait")} to be taken in.`;
}
