// Bytes that left or reached this computer, per category and direction, and
// apart from them the requests tried that never left.
import { NOT_SENT, receiptRows } from "../history/historyCalls.js";
import { bytesText } from "./common.jsx";
import { countText } from "../../lib/numbers.js";

// Requests tried that never left are said below the table, not as a
// direction and a size they never had.
export function EgressTable({ label, rows }) {
  const all = receiptRows(rows);
  const moved = all.filter((r) => r.direction !== "tried");
  const tried = all.filter((r) => r.direction === "tried");
  return (
    <>
      {moved.length ? (
        <table aria-label={label}>
          <thead>
            <tr>
              <th>What</th>
              <th>Direction</th>
              <th className="number">Size</th>
              <th className="number">Transfers</th>
            </tr>
          </thead>
          <tbody>
            {moved.map((r) => (
              <tr key={`${r.category}-${r.direction}`}>
                <td>{r.category}</td>
                <td>{r.direction}</td>
                <td className="number">{bytesText(r.byteCount)}</td>
                <td className="number">{countText(r.events)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      {tried.length ? (
        <p className="egress-tried">{`${NOT_SENT}, though tried: ${tried.map((r) => `${r.category} (${r.events === 1 ? "once" : `${countText(r.events)} times`})`).join(", ")}.`}</p>
      ) : null}
    </>
  );
}
