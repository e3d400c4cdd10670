// Times as every page shows them, in the user's own locale and time zone:
// a clock time ("4:58 PM"), a date with its time ("Dec 17, 2026, 4:58 PM"),
// and for recent events a relative time ("5 minutes ago", "yesterday,
// 4:58 PM"). `locale` is for tests; the pages use the browser's.

// A time in milliseconds, from a number, a Date or a text the ledger and
// the account write ("2026-12-17T16:56:39Z", or "2026-12-17 16:56:39" in
// UTC); NaN when it names none.
export function timeMs(value) {
  if (value instanceof Date) return value.getTime();
  if (typeof value === "number") return Number.isFinite(value) ? value : NaN;
  if (typeof value !== "string" || value.trim() === "") return NaN;
  const s = value.trim();
  // A date and time without a zone is the ledger's UTC.
  const utc = /^\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/.test(s) ? `${s.replace(" ", "T")}Z` : s;
  return Date.parse(utc);
}

const formatters = new Map();
function formatter(locale, options) {
  const key = `${locale ?? ""}|${JSON.stringify(options)}`;
  if (!formatters.has(key)) formatters.set(key, new Intl.DateTimeFormat(locale, options));
  return formatters.get(key);
}

const CLOCK = { hour: "numeric", minute: "2-digit" };
const DATE_TIME = { year: "numeric", month: "short", day: "numeric", hour: "numeric", minute: "2-digit" };

// "4:58 PM"; "" for no time.
export function clockText(value, { locale } = {}) {
  const ms = timeMs(value);
  return Number.isNaN(ms) ? "" : formatter(locale, CLOCK).format(ms);
}

// "Dec 17, 2026, 4:58 PM"; "" for no time.
export function dateTimeText(value, { locale } = {}) {
  const ms = timeMs(value);
  return Number.isNaN(ms) ? "" : formatter(locale, DATE_TIME).format(ms);
}

// The start of the calendar day `days` from the one of ms: a day is not
// always 24 hours long (a daylight-saving change makes it 23, 25 or 23.5).
function startOfDay(ms, days = 0) {
  const d = new Date(ms);
  d.setDate(d.getDate() + days);
  d.setHours(0, 0, 0, 0);
  return d.getTime();
}

// "just now", "5 minutes ago", "3 hours ago" within the day, "yesterday,
// 4:58 PM", else the date and time; a time ahead of now reads as its date
// and time. "" for no time.
export function whenText(value, { now = Date.now(), locale } = {}) {
  const ms = timeMs(value);
  if (Number.isNaN(ms)) return "";
  const ago = now - ms;
  if (ago < 0) return dateTimeText(ms, { locale });
  if (ago < 60_000) return "just now";
  const relative = new Intl.RelativeTimeFormat(locale, { numeric: "always" });
  if (ago < 3_600_000) return relative.format(-Math.floor(ago / 60_000), "minute");
  if (ms >= startOfDay(now)) return relative.format(-Math.floor(ago / 3_600_000), "hour");
  if (ms >= startOfDay(now, -1)) return `yesterday, ${clockText(ms, { locale })}`;
  return dateTimeText(ms, { locale });
}

// How long a session lasted, as the summary and History show it: "-" when
// unknown, "Under 1 min", "12 min", "1 h 5 min".
export function durationText(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return "-";
  if (seconds < 60) return "Under 1 min";
  const m = Math.round(seconds / 60);
  return m < 60 ? `${m} min` : `${Math.floor(m / 60)} h ${m % 60} min`;
}
