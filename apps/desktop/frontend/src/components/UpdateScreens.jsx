import { useEffect, useState } from "react";
import { updateGate } from "../lib/updateGate.js";

export function useUpdateGate(gate = updateGate) {
  const [state, setState] = useState(gate.state);
  useEffect(() => gate.subscribe(setState), [gate]);
  return state;
}

export function UpdateRequired({ downloadUrl }) {
  return (
    <main>
      <h1>Update required</h1>
      <p>This version of Brisvander can no longer connect. Update to keep using it.</p>
      <a href={downloadUrl}>Download the latest version</a>
    </main>
  );
}

export function UpdateDue({ date, gate = updateGate }) {
  return (
    <div role="status" className="update-due">
      {`An important update is due by ${date}`}
      <a href="/settings/computer">Update now</a>
      <button aria-label="Dismiss" onClick={() => gate.dismissDue()}>
        Dismiss
      </button>
    </div>
  );
}
