// Paging the record of what left this computer when it holds 100,000 rows:
// the page's answer (every row up to the page's end, as the ledger answers
// newest first, at most the listed rows and one) is parsed and the page's
// own rows turned into records. The window must stay responsive, so every
// page should take well under 50 ms. Beside it, the same pages without the
// cap (the peer it replaced). Run: node bench/egress-record.mjs
import { EGRESS_LISTED, EGRESS_PAGE, ledgerLimit, ledgerPage } from "../src/components/settings/computerCalls.js";
import { measure } from "./timing.mjs";

const ROWS = 100_000;
const rows = Array.from({ length: ROWS + 1 }, (_, i) => ({
  occurred_at: `2026-12-16 ${String(10 + (i % 10)).padStart(2, "0")}:${String(i % 60).padStart(2, "0")}:00`,
  destination: i % 3 ? "api" : "object-storage",
  direction: i % 2 ? "inbound" : "outbound",
  byte_count: 100 + i,
  purpose: `POST /session-files/${i}`,
  category: ["content", "account", "model", "encrypted"][i % 4],
}));

console.log(`egress record of ${ROWS} rows, ${EGRESS_PAGE} rows a page`);
const last = EGRESS_LISTED / EGRESS_PAGE - 1;
for (const page of [0, 49, last]) {
  const answer = JSON.stringify(rows.slice(0, ledgerLimit(page)));
  const r = measure(() => ledgerPage(JSON.parse(answer), page), 20, 3);
  console.log(`page ${page + 1}: answer of ${(answer.length / 1e6).toFixed(2)} MB parsed and paged in ${r.median.toFixed(2)} ms (max ${r.max.toFixed(2)})`);
}
const uncapped = JSON.stringify(rows);
const peer = measure(() => ledgerPage(JSON.parse(uncapped), ROWS / EGRESS_PAGE - 1), 5, 3);
const deepest = JSON.stringify(rows.slice(0, ledgerLimit(last)));
const capped = measure(() => ledgerPage(JSON.parse(deepest), last), 5, 3);
console.log(
  `deepest page: capped ${capped.median.toFixed(1)} ms vs uncapped page ${ROWS / EGRESS_PAGE} ${peer.median.toFixed(1)} ms (ratio ${(peer.median / capped.median).toFixed(1)}x)`,
);
