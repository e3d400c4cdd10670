// The Computer page's calls that no shared binding wraps: the egress record,
// disk encryption, the update status, the microphone names and the sizes of
// what is kept here.
import { invoke } from "../../lib/bridge.js";

// Transfers per page; the ledger reads a page and one more row at a time
// (at most 500), below the last row of the page before it.
export const EGRESS_PAGE = 100;

const LEDGER_DIRECTIONS = ["outbound", "inbound"];
const NOT_SENT_WHY = ["no_connection", "no_secure_connection"];

function ledgerRow(r) {
  if (!r || typeof r !== "object") return null;
  if (typeof r.occurred_at !== "string" || !LEDGER_DIRECTIONS.includes(r.direction) || !Number.isFinite(r.byte_count)) return null;
  return {
    at: r.occurred_at,
    destination: typeof r.destination === "string" ? r.destination : "",
    direction: r.direction,
    byteCount: r.byte_count,
    purpose: typeof r.purpose === "string" ? r.purpose : "",
    category: typeof r.category === "string" ? r.category : "",
    // Recorded before connecting, and the request never went out: why
    // ("no_connection" or "no_secure_connection"), null when it was sent.
    notSent: r.direction === "outbound" && NOT_SENT_WHY.includes(r.not_sent) ? r.not_sent : null,
  };
}

// What a page asks the ledger for: its rows and one more, which says whether
// a next page exists, all below `before`, the id of the last row of the
// page before it (none for the newest page). Transfers recorded while the
// user pages come before the newest page, so no row is shown twice.
export function ledgerRead(before = null) {
  return Number.isSafeInteger(before) ? { limit: EGRESS_PAGE + 1, before } : { limit: EGRESS_PAGE + 1 };
}

// Page `page` (from 0) of the ledger, newest first, from the answer to its
// read: `first` and `last` number the transfers it covers (1 is the newest
// when the paging began), `next` is where the next page reads from, and
// only its own rows are turned into records.
export function ledgerPage(rows, page) {
  const own = (Array.isArray(rows) ? rows : []).slice(0, EGRESS_PAGE + 1);
  const shown = own.slice(0, EGRESS_PAGE);
  const first = page * EGRESS_PAGE + 1;
  const lastId = shown.length ? shown[shown.length - 1]?.id : null;
  // Without the last row's id there is nowhere to read the next page from.
  const next = own.length > EGRESS_PAGE && Number.isSafeInteger(lastId) ? lastId : null;
  // The newest row's id: the totals count up to it, as the pages do.
  const newestId = Number.isSafeInteger(shown[0]?.id) ? shown[0].id : null;
  return { rows: shown.map(ledgerRow).filter(Boolean), hasNext: next !== null, next, first, last: first + shown.length - 1, newestId };
}

// A page's transfers with the repeated ones together: one row per
// destination, purpose, category, direction and whether it was sent, where the group's newest
// transfer stood, with how many there were, their bytes and their first and
// last times. Every transfer stays in the ledger; only the list is shorter.
export function groupTransfers(rows) {
  const groups = new Map();
  for (const r of rows) {
    const key = JSON.stringify([r.destination, r.purpose, r.category, r.direction, r.notSent]);
    const g = groups.get(key);
    if (g) {
      g.count += 1;
      g.byteCount += r.byteCount;
      g.firstAt = r.at;
    } else {
      groups.set(key, { ...r, key, count: 1, lastAt: r.at, firstAt: r.at });
    }
  }
  return [...groups.values()];
}

export const computerCalls = {
  // Page `page` of the ledger, read below `before` (the `next` of page - 1).
  async egressPage(page = 0, before = null) {
    return ledgerPage(await invoke("list_egress_ledger", ledgerRead(before)), page);
  },
  // Totals per category and direction since the record began, up to the
  // row `throughId` where given: the newest one the pages number from.
  egressTotals: (now = Date.now(), throughId = null) =>
    invoke("egress_summary", Number.isSafeInteger(throughId) ? { sinceMs: 0, untilMs: now + 3000, throughId } : { sinceMs: 0, untilMs: now + 3000 }),
  // "on", "off" or "unknown".
  async diskEncryption() {
    const s = await invoke("disk_encryption_status");
    return s === "on" || s === "off" ? s : "unknown";
  },
  updateStatus: () => invoke("update_check"),
  async microphoneName() {
    for (const command of ["capture_session_mic_name", "audio_default_input_name"]) {
      const name = await invoke(command);
      if (typeof name === "string" && name.trim()) return name.trim();
    }
    return null;
  },
  originalsBytes: (workspaceId) => invoke("originals_cached_bytes", { workspaceId }),
};
