// The rules of the route table that need no router: how the search keys of
// each route are read, and where "/" sends a visitor. The route tree itself
// is in router.jsx.

// Search values are kept as the address writes them: plain text, never
// parsed as JSON (a code of digits stays a string).
export function parseSearch(searchStr) {
  const out = {};
  for (const [k, v] of new URLSearchParams(searchStr)) out[k] = v;
  return out;
}

export function stringifySearch(search) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(search || {})) if (v !== undefined && v !== null) q.set(k, String(v));
  const text = q.toString();
  return text ? `?${text}` : "";
}

const text = (v) => (typeof v === "string" ? v : undefined);
const nonEmpty = (v) => (typeof v === "string" && v !== "" ? v : undefined);
const oneOf = (...allowed) => (v) => (allowed.includes(v) ? v : undefined);
// Every key of the route is named in the result, undefined when absent or
// out of range, so that the raw value never reaches the page.
const pick = (rules) => (raw) => {
  const out = {};
  for (const [k, rule] of Object.entries(rules)) out[k] = rule(raw[k]);
  return out;
};

function replayCount(v) {
  if (typeof v !== "string" || !/^\d+$/.test(v)) return undefined;
  const n = Number(v);
  return n >= 1 && n <= 20 ? n : undefined;
}

// The search keys of each route that takes any; values outside their range are dropped.
export const SEARCH = {
  landing: pick({ code: text }),
  signin: pick({ next: text, mode: oneOf("signup"), reason: oneOf("account_deleted", "device_removed") }),
  recoverCancel: pick({ token: text }),
  dashboard: pick({ code: text }),
  practice: pick({ session: nonEmpty, replay: replayCount, tab: oneOf("progress", "after"), mode: oneOf("weak_spot"), source: oneOf("local") }),
  practiceSession: pick({ record: oneOf("true") }),
  knowledgeBase: pick({ tab: oneOf("ask", "search") }),
  connect: pick({ code: text }),
  devices: pick({ code: text }),
};

// Where "/" sends a visitor; null draws the public home page. A signed-in
// desktop opens Live once this computer is connected, else Home (a phone
// asks the service first, which the caller does).
export function landingTarget({ signedIn, desktop, code, hash, enrolled = false }) {
  if (signedIn) {
    if (code) return `/settings/devices?code=${encodeURIComponent(code)}`;
    return desktop && enrolled ? "/live" : "/home";
  }
  if (desktop) return "/signin";
  if (code) return `/signin?next=${encodeURIComponent(`/settings/devices?code=${encodeURIComponent(code)}`)}`;
  if (hash === "#get-started") return "/signin?mode=signup";
  return null;
}
