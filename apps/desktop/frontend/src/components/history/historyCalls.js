// The History pages' calls of this computer's stores: private sessions with
// their receipt of what left the computer, and kept conversations.
import { invoke } from "../../lib/bridge.js";

export const PAGE_SIZE = 50;

const isRow = (s) => s && typeof s.id === "string" && Number.isFinite(s.endedAtMs);

export const privateSessionCalls = {
  // One page, newest first; the next page starts after the last row's end and id.
  async page(after) {
    const answer = await invoke("private_session_list", after ? { before: `${after.endedAtMs}|${after.id}` } : {});
    const sessions = answer && Array.isArray(answer.sessions) ? answer.sessions.filter(isRow) : [];
    return { sessions, total: Number.isFinite(answer && answer.total) ? answer.total : sessions.length };
  },
  get: (id) => invoke("private_session_get", { id }),
  remove: (id) => invoke("private_session_delete", { id }),
  // What left the computer from just before the session began to just after it ended.
  receipt(session) {
    const end = session.endedAtMs;
    const start = Number.isFinite(session.startedAtMs)
      ? session.startedAtMs
      : Number.isFinite(session.durationSeconds)
        ? end - session.durationSeconds * 1000
        : end;
    return invoke("egress_summary", { sinceMs: start - 1000, untilMs: end + 3000 });
  },
};

export const keptCalls = {
  async list(workspaceId) {
    const rows = await invoke("kept_list", { workspaceId });
    return Array.isArray(rows) ? rows.filter((r) => r && typeof r.id === "string" && Number.isFinite(r.kept_at_ms) && Number.isFinite(r.turns)) : [];
  },
  async get(workspaceId, id) {
    const text = await invoke("kept_get", { workspaceId, id });
    try {
      const v = JSON.parse(text);
      if (!v || v.v !== 1 || !Array.isArray(v.turns)) return [];
      const good = (t) => typeof t === "string" && t.trim() !== "";
      return v.turns.slice(-40).filter((t) => t && good(t.q) && good(t.a));
    } catch {
      return [];
    }
  },
  remove: (workspaceId, id) => invoke("kept_remove", { workspaceId, id }),
};

// Rows of the receipt: per category and direction, with the words for each.
const CATEGORY = { content: "Your content", account: "Account", model: "Model downloads", encrypted: "Encrypted sync" };
export const categoryName = (c) => CATEGORY[c] ?? c;
export function receiptRows(rows) {
  return (Array.isArray(rows) ? rows : [])
    .filter((r) => r && typeof r.category === "string" && typeof r.direction === "string" && Number.isFinite(r.byteCount))
    .map((r) => ({
      category: categoryName(r.category),
      direction: r.direction === "outbound" ? "sent" : "received",
      byteCount: r.byteCount,
      events: Number.isFinite(r.events) ? r.events : 0,
    }));
}
