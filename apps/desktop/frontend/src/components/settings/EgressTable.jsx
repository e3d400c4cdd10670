// Bytes that left or reached this computer, per category and direction.
import { receiptRows } from "../history/historyCalls.js";
import { bytesText } from "./common.jsx";

export function EgressTable({ label, rows }) {
  return (
    <table aria-label={label}>
      <thead>
        <tr>
          <th>What</th>
          <th>Direction</th>
          <th>Size</th>
          <th>Transfers</th>
        </tr>
      </thead>
      <tbody>
        {receiptRows(rows).map((r) => (
          <tr key={`${r.category}-${r.direction}`}>
            <td>{r.category}</td>
            <td>{r.direction}</td>
            <td>{bytesText(r.byteCount)}</td>
            <td>{r.events}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}
