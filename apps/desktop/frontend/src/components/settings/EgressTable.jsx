// Bytes that left or reached this computer, per category and direction, and
// apart from them the requests tried that never left.
import { NOT_SENT, receiptRows } from "../history/historyCalls.js";
import { bytesText } from "./common.jsx";
import { countText } from "../../lib/numbers.js";

export function EgressTable({ label, rows }) {
  return (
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
        {receiptRows(rows).map((r) => (
          <tr key={`${r.category}-${r.direction}`}>
            <td>{r.category}</td>
            <td>{r.direction}</td>
            <td className="number">{r.direction === "tried" ? NOT_SENT : bytesText(r.byteCount)}</td>
            <td className="number">{countText(r.events)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
