// Conversations of live sessions kept on this computer.
import { invoke } from "../bridge.js";
import { normaliseTags } from "./memoryNotes.js";
import { telling } from "../queryCache.js";

export const KEPT_TURNS = 40;
export const KEPT_TEXT_MAX = 4000;

function lastChars(text, max) {
  const chars = Array.from(text.trim());
  return chars.slice(Math.max(0, chars.length - max)).join("");
}

const goodText = (v) => typeof v === "string" && v.trim() !== "";

// The kept conversation text: the last 40 turns, each side trimmed and cut to
// its last 4,000 characters; tags only when there are any.
export function composeKeptConversation(turns, tags = []) {
  const kept = turns
    .filter((t) => t && goodText(t.q) && goodText(t.a))
    .slice(-KEPT_TURNS)
    .map((t) => ({ q: lastChars(t.q, KEPT_TEXT_MAX), a: lastChars(t.a, KEPT_TEXT_MAX) }));
  const record = { v: 1, turns: kept };
  const good = tagsOf(tags);
  if (good.length) record.tags = good;
  return record;
}

// The first 8 tags that pass the note tag rules, duplicates kept.
function tagsOf(tags) {
  const out = [];
  for (const t of Array.isArray(tags) ? tags : []) {
    const [one] = normaliseTags(String(t));
    if (one !== undefined && out.length < 8) out.push(one);
  }
  return out;
}

export function readKeptConversation(text) {
  try {
    const v = JSON.parse(text);
    if (!v || v.v !== 1 || !Array.isArray(v.turns)) return [];
    return v.turns.slice(-KEPT_TURNS).filter((t) => t && goodText(t.q) && goodText(t.a));
  } catch {
    return [];
  }
}

export const keptConversationsCopy = {
  async list(workspaceId) {
    try {
      const rows = await invoke("kept_list", { workspaceId });
      return Array.isArray(rows) ? rows.filter((r) => r && typeof r.id === "string" && Number.isFinite(r.kept_at_ms) && Number.isFinite(r.turns)) : [];
    } catch {
      return [];
    }
  },
  async get(workspaceId, id) {
    try {
      return readKeptConversation(await invoke("kept_get", { workspaceId, id }));
    } catch {
      return [];
    }
  },
  // `id` names the one kept item of a live session, so later saves replace it.
  // True when kept; a conversation without turns is not sent.
  async put(workspaceId, id, turns, tags = []) {
    const record = composeKeptConversation(turns, tags);
    if (record.turns.length === 0) return false;
    return (await invoke("kept_put", { workspaceId, id, turns: record.turns.length, conversation: JSON.stringify(record) })) === true;
  },
  async remove(workspaceId, id) {
    try {
      await invoke("kept_remove", { workspaceId, id });
      return true;
    } catch {
      return false;
    }
  },
  async removeAll(workspaceId) {
    try {
      const n = await invoke("kept_remove_all", { workspaceId });
      return typeof n === "number" ? n : 0;
    } catch {
      return null;
    }
  },
};
// History hears of a conversation kept or removed, wherever it was done.
for (const name of ["put", "remove", "removeAll"]) keptConversationsCopy[name] = telling("sessions", keptConversationsCopy[name]);
