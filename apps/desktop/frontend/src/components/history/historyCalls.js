// The History pages' reads of this computer's stores through the shared
// bindings: private sessions page by page with the receipt of what left the
// computer during one, and kept conversations.
import { privateSessions } from "../../lib/bindings/privateSessions.js";
import { keptConversationsCopy } from "../../lib/bindings/keptConversationsCopy.js";
import { unfinishedTaken } from "../../lib/live/recovery.js";

const isRow = (s) => s && typeof s.id === "string" && Number.isFinite(s.endedAtMs);

export const privateSessionCalls = {
  // One page, newest first; the next page starts after the last row's end and
  // id. The first waits for what an earlier run left unfinished to be kept.
  async page(after) {
    if (!after) await unfinishedTaken();
    const answer = await privateSessions.list(after ? `${after.endedAtMs}|${after.id}` : undefined);
    const sessions = answer && Array.isArray(answer.sessions) ? answer.sessions.filter(isRow) : [];
    return { sessions, total: Number.isFinite(answer && answer.total) ? answer.total : sessions.length };
  },
  get: (id) => privateSessions.get(id),
  remove: (id) => privateSessions.delete(id),
  // What left the computer from just before the session began to just after it ended.
  receipt(session) {
    const end = session.endedAtMs;
    const start = Number.isFinite(session.startedAtMs)
      ? session.startedAtMs
      : Number.isFinite(session.durationSeconds)
        ? end - session.durationSeconds * 1000
        : end;
    return privateSessions.egressSummary(start - 1000, end + 3000);
  },
};

// A failed list or read shows as none, as the binding reads it; a removal
// that did not happen is an error the page shows.
export const keptCalls = {
  list: (workspaceId) => keptConversationsCopy.list(workspaceId),
  get: (workspaceId, id) => keptConversationsCopy.get(workspaceId, id),
  async remove(workspaceId, id) {
    if (!(await keptConversationsCopy.remove(workspaceId, id))) throw new Error("The conversation couldn't be removed from this computer.");
  },
};

// Rows of the receipt: per category and direction, with the words for each.
// Requests that never went out are counted apart, as tried: their bytes
// never left, so they are no part of what was sent. A transfer says why: no
// connection was made, or one was but no secure connection over it.
const CATEGORY = { content: "Your content", account: "Account", model: "Model downloads", encrypted: "Encrypted sync" };
export const categoryName = (c) => CATEGORY[c] ?? c;
export const NOT_SENT = "Not sent";
const NOT_SENT_BECAUSE = { no_connection: "Not sent: no connection", no_secure_connection: "Not sent: no secure connection" };
export const notSentText = (why) => NOT_SENT_BECAUSE[why] ?? NOT_SENT;
export function transferDirection(direction, notSent) {
  if (direction !== "outbound") return "received";
  return notSent ? "tried" : "sent";
}
export function receiptRows(rows) {
  return (Array.isArray(rows) ? rows : [])
    .filter((r) => r && typeof r.category === "string" && typeof r.direction === "string" && Number.isFinite(r.byteCount))
    .map((r) => ({
      category: categoryName(r.category),
      direction: transferDirection(r.direction, r.notSent),
      byteCount: r.byteCount,
      events: Number.isFinite(r.events) ? r.events : 0,
    }));
}
