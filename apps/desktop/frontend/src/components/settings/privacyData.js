// What the Privacy page exports and removes on this computer.
import { invoke } from "../../lib/bridge.js";
import { privateSessionCalls, keptCalls } from "../history/historyCalls.js";

export { RETENTION_CHOICES, RETENTION_PREFIX, readRetention, setRetention } from "../../lib/retention.js";

// Every private session in full and every kept conversation, page by page.
export async function collectExport(workspaceId) {
  const sessions = [];
  let after = null;
  for (;;) {
    const page = await privateSessionCalls.page(after);
    for (const s of page.sessions) sessions.push(await privateSessionCalls.get(s.id));
    if (page.sessions.length === 0 || sessions.length >= page.total) break;
    after = page.sessions[page.sessions.length - 1];
  }
  const conversations = [];
  for (const row of await keptCalls.list(workspaceId)) {
    conversations.push({ id: row.id, keptAtMs: row.kept_at_ms, turns: await keptCalls.get(workspaceId, row.id) });
  }
  return { exportedAtMs: Date.now(), privateSessions: sessions.filter((s) => s && typeof s === "object"), keptConversations: conversations };
}

const iso = (ms) => (Number.isFinite(ms) ? new Date(ms).toISOString() : "unknown time");

export function exportMarkdown(data) {
  const out = ["# Brisvander export", "", `Exported ${iso(data.exportedAtMs)}.`, "", "## Private sessions", ""];
  if (data.privateSessions.length === 0) out.push("None.", "");
  for (const s of data.privateSessions) {
    out.push(`### Session ended ${iso(s.endedAtMs)}`, "", `${Number(s.questions) || 0} questions, ${Number(s.answered) || 0} answered.`, "");
    for (const i of Array.isArray(s.items) ? s.items : []) {
      out.push(`**Q:** ${i.question}`, "", `**A:** ${typeof i.answer === "string" && i.answer ? i.answer : "No answer"}`, "");
    }
  }
  out.push("## Kept conversations", "");
  if (data.keptConversations.length === 0) out.push("None.", "");
  for (const c of data.keptConversations) {
    out.push(`### Kept ${iso(c.keptAtMs)}`, "");
    for (const t of c.turns) out.push(`**Q:** ${t.q}`, "", `**A:** ${t.a}`, "");
  }
  return out.join("\n");
}

// Removal of this computer's data, step by step, so a failure can say what
// went and what stayed. Each step runs even when an earlier one failed.
export function localRemovalSteps(workspaceId) {
  return [
    ["the conversations kept on this computer", () => invoke("kept_remove_all", { workspaceId })],
    ["the private sessions and practice history", () => invoke("private_session_delete_all")],
    ["the search index, notes and kept copies of files", () => invoke("desktop_remove_account_data", { alsoThisComputer: true })],
  ];
}

export async function runRemoval(steps) {
  const removed = [];
  const failed = [];
  for (const [what, run] of steps) {
    try {
      await run();
      removed.push(what);
    } catch (e) {
      failed.push([what, e]);
    }
  }
  return { removed, failed };
}
