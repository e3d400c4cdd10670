// Privacy: how long practice history stays, exports of what this computer
// keeps, and removals, each behind a confirmation.
import { useState } from "react";
import { errorText, isDesktop } from "../lib/bridge.js";
import { exportFile } from "../lib/bindings/originals.js";
import { savedText } from "../lib/names.js";
import { wipeLocalData } from "../lib/deviceAccount.js";
import { navigate } from "../lib/navigation.js";
import { useQueryClient } from "@tanstack/react-query";
import { clearSession } from "../lib/session.js";
import { useSession } from "../lib/useSession.js";
import { accountDelete, failText, Section, useAccountKind, useConfirmation } from "../components/settings/common.jsx";
import {
  collectExport,
  exportMarkdown,
  localRemovalSteps,
  readRetention,
  RETENTION_CHOICES,
  runRemoval,
  setRetention,
} from "../components/settings/privacyData.js";
import { ErrorMessage } from "../components/ErrorMessage.jsx";
import { Select } from "../components/Select.jsx";

function removalText({ removed, failed }) {
  if (failed.length === 0) return { ok: true, text: `Removed ${removed.join(", ")}.` };
  const lines = [];
  if (removed.length) lines.push(`Removed ${removed.join(", ")}.`);
  else lines.push("Nothing was removed.");
  lines.push(`Not removed: ${failed.map(([what, e]) => `${what} (${errorText(e) || "Something went wrong."})`).join("; ")}.`);
  return { ok: false, text: lines.join(" ") };
}

// What the page says of the save: where the file went, or that it was not saved.
async function saveExport(name, text) {
  const bytes = new TextEncoder().encode(text);
  if (isDesktop()) {
    return savedText(await exportFile.save(bytes, name), "The export was not saved.");
  }
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob([bytes], { type: name.endsWith(".md") ? "text/markdown" : "application/json" }));
  a.download = name;
  a.click();
  URL.revokeObjectURL(a.href);
  return `Saved to your downloads as ${name}.`;
}

function Retention({ workspaceId, confirm }) {
  const [days, setDays] = useState(() => readRetention(workspaceId));
  const [note, setNote] = useState(null);
  return (
    <Section id="retention" title="Practice history">
      <label className="inline-field">
        Keep private sessions and practice for{" "}
        <Select
          name="retention"
          value={days}
          options={RETENTION_CHOICES.map(([d, label]) => ({ value: d, label }))}
          onChange={(next) => {
            const label = RETENTION_CHOICES.find(([d]) => d === next)[1];
            confirm.ask({
              title: next > 0 ? `Keep only the last ${label}?` : "Keep everything?",
              body: next > 0 ? `Private sessions and practice older than ${label} are deleted from this computer now and from then on.` : "Nothing is deleted by age from now on.",
              confirmLabel: next > 0 ? "Delete older history" : "Keep everything",
              destructive: next > 0,
              run: async () => {
                await setRetention(workspaceId, next);
                setDays(next);
                setNote(next > 0 ? `History older than ${label} was deleted.` : "History is kept until you delete it.");
              },
            });
          }}
        />
      </label>
      {note ? <p role="status">{note}</p> : null}
    </Section>
  );
}

function Export({ workspaceId }) {
  const [state, setState] = useState({ busy: false, text: null, error: null });
  const run = async (format) => {
    setState({ busy: true, text: null, error: null });
    try {
      const data = await collectExport(workspaceId);
      const day = new Date().toISOString().slice(0, 10);
      const text =
        format === "json"
          ? await saveExport(`brisvander-export-${day}.json`, JSON.stringify(data, null, 2))
          : await saveExport(`brisvander-export-${day}.md`, exportMarkdown(data));
      setState({ busy: false, text, error: null });
    } catch (e) {
      setState({ busy: false, text: null, error: `Couldn't export: ${failText(e)}` });
    }
  };
  return (
    <Section id="export" title="Export your data">
      <p>Your private sessions and the conversations kept on this computer, in one file.</p>
      <div className="button-row">
        <button disabled={state.busy} onClick={() => run("json")}>
          Export as JSON
        </button>
        <button disabled={state.busy} onClick={() => run("markdown")}>
          Export as Markdown
        </button>
      </div>
      {state.text ? <p role="status">{state.text}</p> : null}
      {state.error ? <ErrorMessage>{state.error}</ErrorMessage> : null}
    </Section>
  );
}

// What can be removed from this computer, least first; the last removes all.
function removals(workspaceId) {
  const steps = localRemovalSteps(workspaceId);
  return [
    {
      label: "Kept conversations",
      detail: "The questions and answers kept from your live sessions.",
      button: "Delete kept conversations",
      className: "destructive",
      title: "Delete the kept conversations?",
      body: "The questions and answers kept from your live sessions are removed from this computer.",
      confirmLabel: "Delete",
      steps: steps.slice(0, 1),
    },
    {
      label: "Practice progress",
      detail: "Every private session and practice attempt on this computer.",
      button: "Reset practice progress",
      className: "destructive",
      title: "Reset your practice progress?",
      body: "Every private session and every practice attempt on this computer is deleted, so practice starts again from nothing.",
      confirmLabel: "Reset progress",
      steps: steps.slice(1, 2),
    },
    {
      label: "Everything on this computer",
      detail: "Private sessions, practice, kept conversations, notes, the search index of your folders and kept copies of files. You stay signed in.",
      button: "Remove this computer's data",
      className: "danger",
      title: "Remove this computer's data?",
      body: "Private sessions, practice, kept conversations, notes, the search index of your folders and kept copies of files are removed from this computer. You stay signed in; the record of what left this computer is kept.",
      confirmLabel: "Remove everything",
      steps,
    },
  ];
}

export function SettingsPrivacyPage() {
  const { session } = useSession();
  const workspaceId = session && session.workspaceId;
  const client = useQueryClient();
  const kind = useAccountKind();
  const confirm = useConfirmation();
  const [outcome, setOutcome] = useState(null);
  const desktop = isDesktop();
  // Runs the steps; a partial failure is thrown so the dialog stays and says so.
  const remove = async (steps, done) => {
    const result = removalText(await runRemoval(steps));
    setOutcome(result);
    client.invalidateQueries({ queryKey: ["history"] });
    if (!result.ok) throw new Error(result.text);
    if (done) await done();
  };
  return (
    <>
      {desktop ? <Retention workspaceId={workspaceId} confirm={confirm} /> : null}
      {desktop ? <Export workspaceId={workspaceId} /> : null}
      {desktop ? (
        <Section id="remove" title="Remove data from this computer">
          <ul className="rows" aria-label="Remove data from this computer">
            {removals(workspaceId).map((r) => (
              <li className="row-item" key={r.label}>
                <span className="row-label">
                  <strong>{r.label}</strong>
                  <span className="row-detail">{r.detail}</span>
                </span>
                <span className="row-action">
                  <button className={r.className} onClick={() => confirm.ask({ title: r.title, body: r.body, confirmLabel: r.confirmLabel, run: () => remove(r.steps) })}>
                    {r.button}
                  </button>
                </span>
              </li>
            ))}
          </ul>
          {outcome ? <p role={outcome.ok ? "status" : "alert"}>{outcome.text}</p> : null}
        </Section>
      ) : null}
      {kind === "remote" ? (
        <Section id="delete-account" title="Delete your account">
          <p>Your account and everything it keeps online are deleted, and this computer's data with it.</p>
          <button
            className="danger"
            onClick={() =>
              confirm.ask({
                title: "Delete your account?",
                body: "This can't be undone. Your sessions, knowledge bases and settings on the account are deleted, and so is what this computer keeps.",
                confirmLabel: "Delete my account",
                run: async () => {
                  await accountDelete("/account");
                  if (desktop) await wipeLocalData().catch(() => undefined);
                  await clearSession();
                  navigate("/signin?reason=account_deleted", { replace: true });
                },
              })
            }
          >
            Delete your account
          </button>
        </Section>
      ) : null}
      {!desktop && kind !== "remote" ? <p>Open Brisvander on your computer to manage what it keeps.</p> : null}
      {confirm.dialog}
    </>
  );
}
