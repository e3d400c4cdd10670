// The application's route table: which page draws which path, and the
// search keys each page accepts.
// Pages open without a session; every other route needs one.
const UNGUARDED = new Set(["landing", "signin", "recover-cancel", "live-compact", "dashboard-redirect"]);

const ROUTES = [
  { pattern: "/", page: "landing" },
  { pattern: "/signin", page: "signin" },
  { pattern: "/recover/cancel", page: "recover-cancel" },
  { pattern: "/live/compact", page: "live-compact" },
  { pattern: "/dashboard", page: "dashboard-redirect" },
  { pattern: "/home", page: "home" },
  { pattern: "/live", page: "live" },
  { pattern: "/practice", page: "practice" },
  { pattern: "/practice/$sessionId", page: "practice-session" },
  { pattern: "/knowledge", page: "knowledge" },
  { pattern: "/knowledge/folders", page: "knowledge-redirect" },
  { pattern: "/knowledge/$knowledgeBaseId", page: "knowledge-base" },
  { pattern: "/history", page: "history" },
  { pattern: "/history/this-computer/$sessionId", page: "private-session" },
  { pattern: "/history/$sessionId", page: "account-session" },
  { pattern: "/connect", page: "connect" },
  { pattern: "/settings", page: "settings-redirect" },
  ...["account", "devices", "answers", "appearance", "notifications", "privacy", "computer", "admin"].map((s) => ({
    pattern: `/settings/${s}`,
    page: `settings-${s}`,
  })),
];

function matchPattern(pattern, path) {
  const a = pattern.split("/");
  const b = path.split("/");
  if (a.length !== b.length) return null;
  const params = {};
  for (let i = 0; i < a.length; i++) {
    if (a[i].startsWith("$")) {
      if (b[i] === "") return null;
      params[a[i].slice(1)] = decodeURIComponent(b[i]);
    } else if (a[i] !== b[i]) {
      return null;
    }
  }
  return params;
}

export function matchRoute(pathname) {
  const path = pathname.length > 1 ? pathname.replace(/\/+$/, "") : pathname;
  for (const r of ROUTES) {
    const params = matchPattern(r.pattern, path);
    if (params) return { page: r.page, params, authed: !UNGUARDED.has(r.page) };
  }
  return { page: "not-found", params: {}, authed: false };
}

// Search keys of "/practice": values outside their range are dropped.
export function practiceSearch(search) {
  const q = new URLSearchParams(search);
  const out = {};
  const session = q.get("session");
  if (session) out.session = session;
  const replay = q.get("replay");
  if (replay !== null && /^\d+$/.test(replay)) {
    const n = Number(replay);
    if (n >= 1 && n <= 20) out.replay = n;
  }
  const tab = q.get("tab");
  if (tab === "progress" || tab === "after") out.tab = tab;
  if (q.get("mode") === "weak_spot") out.mode = "weak_spot";
  if (q.get("source") === "local") out.source = "local";
  return out;
}

// Where "/" sends a visitor; null draws the public home page.
export function landingTarget({ signedIn, desktop, code, hash, enrolled = false }) {
  if (signedIn) {
    if (code) return `/settings/devices?code=${encodeURIComponent(code)}`;
    // A connected computer lands on the live page.
    return desktop && enrolled ? "/live" : "/home";
  }
  if (desktop) return "/signin";
  if (code) return `/signin?next=${encodeURIComponent(`/settings/devices?code=${encodeURIComponent(code)}`)}`;
  if (hash === "#get-started") return "/signin?mode=signup";
  return null;
}
