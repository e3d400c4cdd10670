// Pieces the settings pages share: sections, failure texts, byte sizes, the
// account's profile and kind, and removals behind a confirmation.
import { useState } from "react";
import { errorText } from "../../lib/bridge.js";
import { accountGet } from "../../lib/accountApi.js";
import { api, bearer, isBuiltInAccount } from "../../lib/accountService.js";
import { readSession } from "../../lib/session.js";
import { useQuery } from "@tanstack/react-query";
import { ConfirmDialog } from "../knowledge/ConfirmDialog.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";

export function failText(error) {
  return errorText(error) || "Something went wrong.";
}

export function Section({ id, title, children }) {
  return (
    <section aria-labelledby={`${id}-title`} className="settings-section">
      <h2 id={`${id}-title`}>{title}</h2>
      {children}
    </section>
  );
}

export function Failure({ what, error }) {
  return <ErrorMessage>{`${what}: ${failText(error)}`}</ErrorMessage>;
}

// 1,000-based units, as the system's own file managers show them.
export function bytesText(n) {
  if (!Number.isFinite(n) || n < 0) return "unknown size";
  if (n < 1000) return `${n} ${n === 1 ? "byte" : "bytes"}`;
  const units = ["KB", "MB", "GB", "TB"];
  let v = n / 1000;
  let i = 0;
  while (v >= 1000 && i < units.length - 1) {
    v /= 1000;
    i += 1;
  }
  return `${v >= 100 ? Math.round(v) : v.toFixed(1)} ${units[i]}`;
}

export function useAccountKind() {
  const q = useQuery({ queryKey: ["account-kind"], queryFn: () => isBuiltInAccount(), retry: false });
  return q.status === "success" ? (q.data ? "built-in" : "remote") : null;
}

// {user, workspace, workspaces} of the signed-in account.
export function useProfile() {
  return useQuery({ queryKey: ["me"], queryFn: () => accountGet("/me"), retry: false });
}

// DELETE of one of the account's records, with the session's workspace.
export function accountDelete(path) {
  const s = readSession();
  const q = new URLSearchParams({ workspaceId: (s && s.workspaceId) || "" });
  return api(`${path}?${q}`, { method: "DELETE", headers: bearer(s) });
}

export function workspacePermissions(profile) {
  const w = profile && profile.workspace;
  return w && Array.isArray(w.permissions) ? w.permissions.filter((p) => typeof p === "string") : [];
}

// One removal behind a confirmation: `ask(job)` opens the dialog, Cancel
// closes it untouched, and the confirm button runs job.run; a failure stays
// in the dialog so the user sees what happened.
export function useConfirmation() {
  const [job, setJob] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const close = () => {
    if (busy) return;
    setJob(null);
    setError(null);
  };
  const dialog = job ? (
    <ConfirmDialog
      title={job.title}
      confirmLabel={job.confirmLabel}
      destructive={job.destructive !== false}
      busy={busy}
      onCancel={close}
      onConfirm={async () => {
        setBusy(true);
        setError(null);
        try {
          await job.run();
          setJob(null);
        } catch (e) {
          setError(e);
        } finally {
          setBusy(false);
        }
      }}
    >
      {job.body ? <p>{job.body}</p> : null}
      {error ? <ErrorMessage>{failText(error)}</ErrorMessage> : null}
    </ConfirmDialog>
  ) : null;
  return { ask: (j) => setJob(j), dialog };
}
