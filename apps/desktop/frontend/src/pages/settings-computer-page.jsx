// This computer: microphone, live shortcuts, on-device models, memory and
// speed, what is kept here, the record of what left it, disk encryption,
// launch at login, updates and the open-source software inside Brisvander.
import { useState } from "react";
import { isDesktop } from "../lib/bridge.js";
import { autostart } from "../lib/bindings/autostart.js";
import { memoryNotes } from "../lib/bindings/memoryNotes.js";
import { account, bundles, folders, machine } from "../lib/bindings/signedIn.js";
import { runUpdate } from "../lib/bindings/updater.js";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { useSession } from "../lib/useSession.js";
import { useScrollToHash } from "../lib/useScrollToHash.js";
import { AppLink } from "../components/shell/AppLink.jsx";
import { bytesText, Failure, failText, Section, useAccountKind } from "../components/settings/common.jsx";
import { computerCalls } from "../components/settings/computerCalls.js";
import { EgressRecord } from "../components/settings/EgressRecord.jsx";
import { MicrophoneSection } from "../components/settings/MicrophoneSection.jsx";
import { ModelsSection } from "../components/settings/ModelsSection.jsx";
import { ShortcutsSection } from "../components/settings/ShortcutsSection.jsx";
import { OpenSourceLibraries } from "../site/OpenSourceLibraries.jsx";
import { ErrorMessage } from "../components/ErrorMessage.jsx";
import { PathText } from "../components/Name.jsx";
import { countText, plural } from "../lib/numbers.js";

const TIERS = {
  S: "Fast: every on-device feature runs at full speed.",
  M: "Good: on-device search runs well.",
  L: "Slower: on-device search works, a little more slowly.",
  XL: "Slow: on-device search may be too slow during a live session. Cloud AI is recommended.",
};

function Speed() {
  const [state, setState] = useState({ busy: false, tier: null, error: null });
  const t = state.tier;
  return (
    <Section id="speed" title="Memory and speed">
      <button
        disabled={state.busy}
        onClick={async () => {
          setState({ busy: true, tier: null, error: null });
          try {
            setState({ busy: false, tier: await machine.probe(), error: null });
          } catch (e) {
            setState({ busy: false, tier: null, error: e });
          }
        }}
      >
        {state.busy ? "Measuring..." : "Measure this computer"}
      </button>
      {state.error ? <Failure what="Couldn't measure this computer" error={state.error} /> : null}
      {t && typeof t === "object" ? (
        <dl>
          <dt>Speed</dt>
          <dd data-speed={t.tier}>{TIERS[t.tier] ?? "Not measured"}</dd>
          <dt>Processors</dt>
          <dd>{String(t.logical_cores)}</dd>
          <dt>Memory</dt>
          <dd>{`${(Number(t.total_memory_mb) / 1024).toFixed(1)} GB${t.low_ram_mode ? ", Brisvander runs in low-memory mode" : ""}`}</dd>
        </dl>
      ) : null}
    </Section>
  );
}

function KeptHere({ workspaceId }) {
  const list = useQuery({ queryKey: ["folders"], queryFn: () => folders.list(), retry: false });
  const notes = useQuery({ queryKey: ["notes", workspaceId], queryFn: () => memoryNotes.listOrThrow(workspaceId), retry: false });
  const originals = useQuery({ queryKey: ["originals-bytes", workspaceId], queryFn: () => computerCalls.originalsBytes(workspaceId), retry: false });
  const data = useQuery({ queryKey: ["account-data-bytes"], queryFn: () => account.dataBytes(), retry: false });
  const bases = useQuery({ queryKey: ["bases", "here"], queryFn: () => bundles.syncedList(), retry: false });
  // The stores' own bookkeeping is no synced knowledge: with no base and no
  // copy here, no total is shown.
  const nothingSynced = bases.status === "success" && Array.isArray(bases.data) && bases.data.length === 0 && originals.status === "success" && Number(originals.data) === 0;
  // The account on this computer syncs no knowledge bases: their rows only
  // where an earlier account synced some here.
  const kind = useAccountKind();
  const syncedShown = kind === "remote" || (bases.status === "success" && originals.status === "success" && !nothingSynced);
  const rows = Array.isArray(list.data) ? list.data.filter((f) => f && typeof f.source_id === "string") : [];
  const shown = (q, fn) => (q.status === "error" ? `couldn't be read (${failText(q.error)})` : q.status === "success" ? fn(q.data) : "checking...");
  return (
    <Section id="kept" title="Kept on this computer">
      <ul className="rows kept-rows" aria-label="Kept on this computer">
        {[
          ["Folders", shown(list, () => (rows.length === 0 ? "none" : `${countText(rows.length)}, ${plural(rows.reduce((a, f) => a + (Number(f.file_count) || 0), 0), "file", "files")}, ${plural(rows.reduce((a, f) => a + (Number(f.chunk_count) || 0), 0), "passage", "passages")}`))],
          ["Notes", shown(notes, (n) => countText(n.length))],
          ...(syncedShown
            ? [
                ["Copies of your knowledge bases' files", shown(originals, (n) => bytesText(Number(n)))],
                nothingSynced ? ["Synced knowledge", "nothing is synced to this computer."] : ["Synced knowledge and copies in all", shown(data, (n) => bytesText(Number(n)))],
              ]
            : []),
        ].map(([label, value]) => (
          <li key={label} className="row-item">
            {/* The colon reads the row as one sentence to a screen reader. */}
            <span className="row-label">
              {label}
              <span className="visually-hidden">: </span>
            </span>
            <span className="row-value">{value}</span>
            {label === "Folders" && rows.length ? (
              <ul className="row-more kept-folders">
                {rows.map((f) => (
                  <li key={f.source_id}>
                    <PathText value={f.display_path} />
                    {`: ${plural(Number(f.file_count) || 0, "file", "files")}`}
                  </li>
                ))}
              </ul>
            ) : null}
          </li>
        ))}
      </ul>
      <p className="link-row">
        <AppLink to="/knowledge">Manage them in Knowledge</AppLink> <AppLink to="/settings/privacy">Remove them in Privacy</AppLink>
      </p>
    </Section>
  );
}

const ENCRYPTION = {
  on: "This computer's disk is encrypted.",
  off: "This computer's disk isn't encrypted. Anyone with the disk in hand could read what Brisvander keeps. Turn on disk encryption in your system's settings.",
  unknown: "Brisvander couldn't tell whether this computer's disk is encrypted.",
};

function DiskEncryption() {
  const q = useQuery({ queryKey: ["disk-encryption"], queryFn: () => computerCalls.diskEncryption(), retry: false });
  return (
    <Section id="encryption" title="Disk encryption">
      {q.status === "error" ? <Failure what="Couldn't check disk encryption" error={q.error} /> : null}
      {q.status === "success" ? <p>{ENCRYPTION[q.data]}</p> : null}
      {q.status === "pending" ? <p role="status">Checking...</p> : null}
    </Section>
  );
}

// The switch writes or removes the desktop's autostart entry; "offered"
// says only whether the user made the choice before.
function LaunchAtLogin() {
  const client = useQueryClient();
  const q = useQuery({ queryKey: ["autostart"], queryFn: () => autostart.state(), retry: false });
  const [error, setError] = useState(null);
  const s = q.data;
  return (
    <Section id="autostart" title="Launch at login">
      {q.status === "error" ? <Failure what="Couldn't read the login setting" error={q.error} /> : null}
      {s ? (
        <label>
          <input
            type="checkbox"
            name="autostart"
            checked={s.enabled === true}
            onChange={async (e) => {
              const enabled = e.target.checked;
              try {
                await autostart.set(enabled);
                setError(null);
              } catch (err) {
                setError(failText(err));
              }
              client.invalidateQueries({ queryKey: ["autostart"] });
            }}
          />
          Open Brisvander when I log in
        </label>
      ) : null}
      {error ? <ErrorMessage>{`Couldn't change the login setting: ${error}`}</ErrorMessage> : null}
    </Section>
  );
}

const OUTCOMES = {
  up_to_date: "Brisvander is up to date.",
  unavailable: "No update could be installed now. Try again later.",
  needs_manual: "This update has to be installed by hand. Download it from the Brisvander website.",
  started: "The update is installing. Brisvander restarts when it is done.",
  live_running: "A session is running. The update waits until it ends.",
};
const STEPS = { checking: "Checking...", downloading: "Downloading the update...", installing: "Installing..." };

function Updates() {
  const status = useQuery({ queryKey: ["update-status"], queryFn: () => computerCalls.updateStatus(), retry: false });
  const [run, setRun] = useState({ step: null, outcome: null });
  const s = status.data;
  if (s && s.status === "unsupported") {
    return (
      <Section id="updates" title="Updates">
        <p>Brisvander can't update itself on this system. Install new versions the way you installed this one.</p>
      </Section>
    );
  }
  return (
    <Section id="updates" title="Updates">
      {status.status === "error" ? <Failure what="Couldn't check for updates" error={status.error} /> : null}
      {s && s.status === "idle" ? <p>Brisvander is up to date.</p> : null}
      {s && (s.status === "available" || s.status === "ready") ? <p>{`Brisvander ${s.version ?? ""} is ${s.status === "ready" ? "ready to install" : "available"}.`}</p> : null}
      <button
        disabled={run.step !== null}
        onClick={async () => {
          setRun({ step: "checking", outcome: null });
          const outcome = await runUpdate((step) => setRun({ step, outcome: null }));
          setRun({ step: null, outcome });
          status.refetch().catch(() => {});
        }}
      >
        Check for updates
      </button>
      {run.step ? <p role="status">{STEPS[run.step]}</p> : null}
      {run.outcome ? <p role="status">{OUTCOMES[run.outcome]}</p> : null}
    </Section>
  );
}

export function SettingsComputerPage({ modelsStore }) {
  const { session } = useSession();
  useScrollToHash();
  if (!isDesktop()) return <p>These settings are about the computer Brisvander runs on. Open Brisvander on your computer to see them.</p>;
  const workspaceId = session && session.workspaceId;
  return (
    <>
      <MicrophoneSection />
      <ShortcutsSection />
      <ModelsSection store={modelsStore} />
      <Speed />
      <KeptHere workspaceId={workspaceId} />
      <Section id="egress" title="What left this computer">
        <EgressRecord />
      </Section>
      <DiskEncryption />
      <LaunchAtLogin />
      <Updates />
      <Section id="open-source" title="Open-source software">
        <OpenSourceLibraries />
      </Section>
    </>
  );
}
