// A time as the pages show it: relative when recent ("5 minutes ago"), the
// full date and time on hover, and the machine-readable time for assistive
// software. `prefix` goes before the words ("last 5 minutes ago" reads
// "last" + text), `title` replaces the hover text.
import { dateTimeText, timeMs, whenText } from "../lib/time.js";

export function When({ value, prefix = "", title, relative = true }) {
  const ms = timeMs(value);
  if (Number.isNaN(ms)) return null;
  const text = relative ? whenText(ms) : dateTimeText(ms);
  return (
    <time dateTime={new Date(ms).toISOString()} title={title ?? dateTimeText(ms)}>
      {prefix ? `${prefix} ${text}` : text}
    </time>
  );
}
