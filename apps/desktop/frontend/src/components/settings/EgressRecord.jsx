// The record of what left this computer (and came in): totals per category
// and direction, and the transfers newest first, one page at a time, the
// repeated ones of a page in one row.
import { Fragment, useEffect, useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { categoryName, notSentText, receiptRows, transferDirection } from "../history/historyCalls.js";
import { computerCalls, groupTransfers } from "./computerCalls.js";
import { dateTimeText } from "../../lib/time.js";
import { When } from "../When.jsx";
import { bytesText, Failure } from "./common.jsx";
import { EgressTable } from "./EgressTable.jsx";
import { countText } from "../../lib/numbers.js";

// An address or a path may break after its dots and slashes, never inside
// one of its names.
function Breakable({ text }) {
  return String(text ?? "")
    .split(/(?<=[./])/)
    .map((part, i) => (
      <Fragment key={i}>
        {i ? <wbr /> : null}
        {part}
      </Fragment>
    ));
}

// through: the id of the newest transfer the pages number from (null: all);
// undefined while the newest page is still being read.
function Totals({ through }) {
  const totals = useQuery({
    queryKey: ["egress", "totals", through],
    queryFn: () => computerCalls.egressTotals(Date.now(), through),
    enabled: through !== undefined,
    retry: false,
  });
  if (totals.status === "error") return <Failure what="Couldn't read the totals" error={totals.error} />;
  if (totals.status !== "success") return <p role="status">Loading...</p>;
  if (receiptRows(totals.data).length === 0) return <p>Nothing has left this computer.</p>;
  return <EgressTable label="Totals" rows={totals.data} />;
}

export function EgressRecord() {
  // Where each page shown so far reads from: the newest page from the top,
  // each older one below the last row of the page before it.
  const [starts, setStarts] = useState([null]);
  const page = starts.length - 1;
  const before = starts[page];
  const q = useQuery({ queryKey: ["egress", "page", page, before], queryFn: () => computerCalls.egressPage(page, before), retry: false });
  const data = q.data;
  // Transfers recorded while the user pages come above the newest page: the
  // totals count up to its newest row, so they add up to what the pages number.
  const [newest, setNewest] = useState(undefined);
  useEffect(() => {
    if (page === 0 && data) setNewest(data.newestId);
  }, [page, data]);
  const through = newest !== undefined ? newest : q.status === "error" ? null : undefined;
  return (
    <>
      <Totals through={through} />
      {q.status === "error" ? <Failure what="Couldn't read the record" error={q.error} /> : null}
      {q.status === "pending" ? <p role="status">Loading...</p> : null}
      {/* With nothing recorded, the totals' one sentence says so. */}
      {data && data.rows.length ? (
        <>
          {/* Every column in the window: what and where share a cell, a repeated transfer says its count under its time, and the long texts wrap. */}
          <table aria-label="Transfers" className="ledger">
            <thead>
              <tr>
                <th>When</th>
                <th>What and where</th>
                <th>Why</th>
                <th className="number">Size</th>
              </tr>
            </thead>
            <tbody>
              {groupTransfers(data.rows).map((g) => (
                <tr key={g.key}>
                  <td className="ledger-when">
                    <When value={g.lastAt} prefix={g.count > 1 ? "last" : ""} title={g.count > 1 ? `${dateTimeText(g.firstAt)} to ${dateTimeText(g.lastAt)}` : undefined} />
                    {g.count > 1 ? <span className="ledger-times">{`${countText(g.count)} times`}</span> : null}
                  </td>
                  <td>
                    {`${categoryName(g.category)} ${transferDirection(g.direction, g.notSent)}`}
                    <span className="ledger-where">
                      <Breakable text={g.destination} />
                    </span>
                  </td>
                  <td>
                    <Breakable text={g.purpose} />
                  </td>
                  <td className="number">{g.notSent ? notSentText(g.notSent) : bytesText(g.byteCount)}</td>
                </tr>
              ))}
            </tbody>
          </table>
          <p>{`Transfers ${countText(data.first)} to ${countText(data.last)}`}</p>
        </>
      ) : null}
      {/* Paging only where there is more than one page. */}
      {page > 0 || (data && data.hasNext) ? (
        <div className="button-row">
          <button disabled={page === 0 || q.isFetching} onClick={() => setStarts((s) => (s.length > 1 ? s.slice(0, -1) : s))}>
            Newer
          </button>
          <button disabled={!data || !data.hasNext || q.isFetching} onClick={() => setStarts((s) => [...s, data.next])}>
            Older
          </button>
        </div>
      ) : null}
    </>
  );
}
