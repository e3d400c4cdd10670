// While a session runs, answers come from the kept folders as they were when
// it began: the changes it holds back are said here, folder by folder, as
// the folder's card in Knowledge says them.
import { useQuery } from "@tanstack/react-query";
import { folders } from "../../lib/bindings/signedIn.js";
import { heldChangesText } from "../../lib/heldChanges.js";
import { lastPart } from "../../lib/names.js";
import { Name } from "../Name.jsx";

export const HELD_EVERY_MS = 5000;

export function HeldChanges() {
  const list = useQuery({ queryKey: ["folders"], queryFn: () => folders.list(), retry: false, refetchInterval: HELD_EVERY_MS });
  const rows = (Array.isArray(list.data) ? list.data : [])
    .filter((f) => f && f.unreachable !== true && f.waiting && f.waiting.held_for === "live_session")
    .map((f) => ({ id: String(f.source_id ?? ""), name: lastPart(String(f.display_path ?? "")), text: heldChangesText(f.waiting) }))
    .filter((r) => r.text);
  if (!rows.length) return null;
  return (
    <ul className="held-changes" aria-label="Changes held for this session">
      {rows.map((r) => (
        <li key={r.id}>
          <Name value={r.name} />
          {`: ${r.text}`}
        </li>
      ))}
    </ul>
  );
}
