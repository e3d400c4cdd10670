// Kept folders on this computer: keeping a new one (pick, preview, confirm,
// indexing progress), the list with each folder's state and file issues,
// cloud reading, and stopping keeping a folder.
import { Fragment, useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../../lib/bridge.js";
import { folders } from "../../lib/bindings/signedIn.js";
import { localFolders } from "../../lib/bindings/localFolders.js";
import { folderPages } from "../../lib/bindings/showMore.js";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { runMutation } from "../../lib/queryCache.js";
import { useShell } from "../shell/SignedInShell.jsx";
import { useAccountKind } from "../settings/common.jsx";
import { ConfirmDialog } from "./ConfirmDialog.jsx";
import { ShowMore, ShowMoreLocal } from "./ShowMore.jsx";
import { useCloudReading } from "../../lib/cloudReading/useCloudReading.js";
import { recordMetrics } from "../../lib/telemetry/DesktopTelemetryReporter.js";
import { dryRunMetrics } from "../../lib/telemetry/metrics.js";
import { useModelsState } from "../../lib/bindings/models.js";
import { ErrorMessage } from "../ErrorMessage.jsx";
import { Name, PathText } from "../Name.jsx";
import { homePath, isolated, isolatedPath, lastPart } from "../../lib/names.js";
import { whenText } from "../../lib/time.js";
import { countText } from "../../lib/numbers.js";
import { issueGroupText, skippedReasonText } from "./fileIssues.js";
import { heldChangesText } from "../../lib/heldChanges.js";

// Keeping a folder reads it with the search model at once.
const KEEP_MODELS = ["embedder"];
const MODEL_FIRST = "The search model isn't on this computer yet: keeping this folder downloads it first, which needs the internet.";
// A folder kept for later is held on this computer until the model is here,
// so a quit or a sign-out before then loses nothing.
const STILL_KEPT = "It stays kept for later if you quit Brisvander or sign out before then.";
const MODEL_OFFLINE = `The search model isn't on this computer yet: it is waiting for the internet. Keep this folder now, and Brisvander indexes it once the model is here. ${STILL_KEPT}`;
const MODEL_FAILED = "The search model isn't on this computer yet: its download failed. Keep this folder once it is downloaded.";
// What a folder kept for later waits for, as the search model's download goes.
export function waitingText(gate) {
  const model =
    gate.kind === "offline"
      ? "Waiting for the search model, which downloads once this computer is online."
      : gate.kind === "failed" || gate.kind === "no_space"
      ? "Waiting for the search model, whose download failed."
      : "Waiting for the search model, which is downloading.";
  return `${model} Brisvander indexes this folder once it is here. ${STILL_KEPT}`;
}
// What the preview says while the search model is missing, and how keeping
// goes: at once (the model downloads first), once the model is here (it
// waits for the internet), or not yet (a failed download is not tried again at once).
function modelWait(gate) {
  if (gate.open) return null;
  if (gate.kind === "offline") return { text: MODEL_OFFLINE, later: true };
  if (gate.kind === "failed" || gate.kind === "no_space") return { text: MODEL_FAILED, blocked: true };
  return { text: MODEL_FIRST };
}

export const FOLDERS_EVERY_MS = 5000;

export const TIER_TEXT = {
  Optimal: "This folder is a good size for this computer.",
  Supported: "This folder works well on this computer.",
  Warned: "This folder is large for this computer. Keeping it works, but indexing takes a while and searches may be slower.",
  Refused: "This folder is too large to keep on this computer. Choose a smaller folder, or a part of this one.",
};

const count = (n) => (Number.isFinite(n) && n >= 0 ? Math.round(n) : 0);
const plural = (n, one, many) => `${countText(n)} ${n === 1 ? one : many}`;

function durationText(seconds) {
  if (!Number.isFinite(seconds) || seconds < 0) return null;
  if (seconds < 60) return "less than a minute";
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return plural(minutes, "minute", "minutes");
  return plural(Math.round(minutes / 60), "hour", "hours");
}

// "less than a minute", else "about 5 minutes": never "about less than a minute".
function roughTime(seconds) {
  const time = durationText(seconds);
  if (!time) return null;
  return seconds < 60 ? time : `about ${time}`;
}

export function lastIndexedText(value, now = Date.now()) {
  const when = whenText(value, { now });
  return when ? `Last indexed ${when}` : "Not indexed yet";
}

// The indexer's reason for a pause is a code: the page says it in words,
// and a reason it does not know as a plain pause.
export function pausedText(reason) {
  if (reason === "live_session") return "Indexing waits while a live session runs.";
  return "Indexing is paused.";
}

function heldText(held) {
  if (held === "live_session") return " (waiting until the live session ends)";
  if (held === "low_battery") return " (waiting while the battery is low)";
  return "";
}

function skippedGroups(estimate) {
  if (Array.isArray(estimate.skipped_files) && estimate.skipped_files.length) {
    return estimate.skipped_files
      .filter((g) => g && typeof g.reason === "string")
      .map((g) => ({ reason: g.reason, text: skippedReasonText(g.reason, g.description), count: count(g.count) }));
  }
  const by = estimate.skipped_by_reason && typeof estimate.skipped_by_reason === "object" ? estimate.skipped_by_reason : {};
  return Object.entries(by).map(([reason, n]) => ({ reason, text: skippedReasonText(reason, null), count: count(n) }));
}

function Preview({ path, estimate, onKeep, onCancel }) {
  const tier = typeof estimate.tier === "string" ? estimate.tier : null;
  const wait = modelWait(useModelsState().gate(KEEP_MODELS));
  const groups = skippedGroups(estimate);
  const time = roughTime(estimate.estimated_seconds);
  return (
    <section aria-label="Keep this folder?" className="folder-preview">
      <h3>Keep this folder?</h3>
      <p className="folder-path">
        <Name value={homePath(path)} />
      </p>
      <p>
        {`${plural(count(estimate.file_count), "file", "files")}, about ${plural(count(estimate.estimated_chunks), "passage", "passages")}`}
        {time ? `; indexing takes ${time}` : ""}.
      </p>
      {tier ? <p>{TIER_TEXT[tier] || `Support: ${tier}.`}</p> : null}
      {tier !== "Refused" && wait ? <p className="inline-alert info">{wait.text}</p> : null}
      {groups.length ? (
        <>
          <p>{`${plural(groups.reduce((a, g) => a + g.count, 0), "file is", "files are")} left out:`}</p>
          <ul className="rows" aria-label="Files left out">
            {groups.map((g) => (
              <li key={g.reason} className="row-item">
                <span className="row-label">{g.text}</span>
                <span className="row-value">{plural(g.count, "file", "files")}</span>
              </li>
            ))}
          </ul>
        </>
      ) : null}
      <div className="dialog-buttons">
        <button onClick={onCancel}>Cancel</button>
        {tier !== "Refused" ? (
          <button className="primary" onClick={() => onKeep({ whenModelHere: !!wait && wait.later === true })} disabled={!!wait && wait.blocked === true}>
            Keep this folder
          </button>
        ) : null}
      </div>
    </section>
  );
}

// A keeping that failed says so above the cards; one that runs is told in
// its folder's own card.
function KeepingFailed({ keeping, onDone }) {
  if (!keeping || !keeping.error) return null;
  return (
    <ErrorMessage className="keeping-failed">
      Couldn't keep <Name value={homePath(keeping.displayPath)} />: <Name value={keeping.error} /> <button onClick={onDone}>OK</button>
    </ErrorMessage>
  );
}

// One group of a folder's file issues as a row: what happened, how many,
// and the files on asking.
function IssueGroup({ sourceId, group, title, total }) {
  const [open, setOpen] = useState(false);
  const load = useCallback((after) => folderPages.issues(sourceId, group, after), [sourceId, group]);
  return (
    <li className="row-item">
      <span className="row-label">{title}</span>
      <span className="row-value">{plural(total, "file", "files")}</span>
      <span className="row-action">
        <button aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? "Hide files" : "Show files"}
        </button>
      </span>
      {open ? (
        <div className="row-detail">
          <ShowMore load={load} label={title} renderRow={(row) => (typeof row === "string" ? <Name value={row} /> : "")} empty="No files." />
        </div>
      ) : null}
    </li>
  );
}

// What a folder that can't be found says, and what the user can do.
export const MISSING_TEXTS = {
  badge: "Missing",
  what: "Brisvander can't find this folder. It was moved or deleted, or it is on a drive that isn't connected.",
  passages: (n) => `Its ${plural(n, "passage is", "passages are")} left out of answers and searches until it is back.`,
  todo: "Put it back, or connect its drive, and Brisvander picks it up again. If you moved it, keep it where it is now and stop keeping this one.",
  // The panel's own action, named apart from the section's "Keep a folder".
  keepAgain: "Keep it where it is now",
};

// What a folder whose drive is there but doesn't answer says: a disk that is
// waking, or a network share whose server is away.
export const NOT_ANSWERING_TEXTS = {
  badge: "Not answering",
  what: "The drive this folder is on isn't answering.",
  passages: (n) => `Its ${plural(n, "passage is", "passages are")} left out of answers and searches until it answers again.`,
  todo: "Brisvander looks again regularly and picks it up once it answers. If it stays this way, check the drive, or the network connection of a shared folder.",
};

// What a folder says of drives mounted in it that aren't there now: their
// files have left searches, and the index waits for them.
export const DRIVE_AWAY_TEXTS = {
  what: (n) => (n === 1 ? "A drive in this folder isn't connected:" : "Drives in this folder aren't connected:"),
  files: (n) =>
    n === 1
      ? "Its files are left out of answers and searches until it is back."
      : "Their files are left out of answers and searches until they are back.",
  todo: "Connect the drive again and Brisvander picks it up. If a drive is gone for good, delete its empty folder and its files leave the index. If its folder went with it, stop keeping this folder and keep it again.",
};

// And of drives mounted in it that are there but don't answer.
export const DRIVE_NOT_ANSWERING_TEXTS = {
  what: (n) => (n === 1 ? "A drive in this folder isn't answering:" : "Drives in this folder aren't answering:"),
  files: (n) =>
    n === 1
      ? "Its files are left out of answers and searches until it answers again."
      : "Their files are left out of answers and searches until they answer again.",
  todo: "Brisvander looks again regularly and picks it up once it answers. If it stays this way, check the drive, or the network connection of a shared folder.",
};

function names(list) {
  return Array.isArray(list) ? list.filter((d) => typeof d === "string") : [];
}

// The folders below a kept folder where a drive was mounted and is away now.
function awayDrives(folder) {
  return names(folder.unmounted_dirs);
}

// Those where the drive is there and doesn't answer.
function silentDrives(folder) {
  return names(folder.not_answering_dirs);
}

// One notice of drives in a folder, named, with what their files do and
// what the user can do.
function DrivesNotice({ className, dirs, texts }) {
  return (
    <div className={`inline-alert warning ${className}`} role="status">
      <p>
        <strong>{texts.what(dirs.length)}</strong>{" "}
        {dirs.map((dir, i) => (
          <Fragment key={dir}>
            {i ? ", " : ""}
            <Name value={dir} />
          </Fragment>
        ))}
        . {texts.files(dirs.length)}
      </p>
      <p>{texts.todo}</p>
    </div>
  );
}

// The path of the folder whose keeping still runs, or whose list row has not
// been read since it ended: its counts are of the files indexed so far, and
// the store stamps each of them, so its row must not say it was indexed.
function indexingPath(keeping, listed) {
  if (!keeping) return null;
  if (!keeping.result && !keeping.error) return keeping.displayPath;
  return listed > (keeping.listedBefore ?? 0) ? null : keeping.displayPath;
}

// What the card of the folder being kept says: how far its indexing is,
// and once it ended, what it kept, as the list says it at its next read.
function keepingText(keeping, gate) {
  if (keeping.waiting) return waitingText(gate);
  const r = keeping.result;
  if (r) return `${plural(count(r.file_count), "file", "files")}, ${plural(count(r.chunk_count), "passage", "passages")}. ${lastIndexedText(r.last_indexed_at || Date.now())}.`;
  const p = keeping.progress;
  if (!p) return "Looking through the folder...";
  return `Indexing: ${countText(p.filesDone)} of ${plural(p.filesTotal, "file", "files")} (${p.percent}%)${p.secondsLeft ? `, ${roughTime(p.secondsLeft)} left` : ""}`;
}

// The card a folder being kept has before the list shows it: where the
// list will show it, as the list sorts them, so it never moves once it does.
function keepingCard(path) {
  return { source_id: "", display_path: path, file_count: 0, chunk_count: 0, failed_file_count: 0, skipped_files: [], last_indexed_at: null, waiting: null, cloud_reading: false, coming: true };
}

function withKeepingCard(rows, path) {
  if (path === null || rows.some((f) => f.display_path === path)) return rows;
  const at = rows.findIndex((f) => String(f.display_path) > path);
  const card = keepingCard(path);
  return at < 0 ? [...rows, card] : [...rows.slice(0, at), card, ...rows.slice(at)];
}

// keeping: the shell's keeping of this folder while it runs, and until the
// list is read again after it ended; null for any other folder.
function FolderRow({ folder, keeping = null, keepGate, onRevoke, onCancelKeeping, onKeep, keepDisabled }) {
  const client = useQueryClient();
  const accountKind = useAccountKind();
  const [cloudError, setCloudError] = useState(null);
  const [busy, setBusy] = useState(false);
  // Changes that wait, and apart, scanned pages that wait to be read.
  const held = heldChangesText(folder.waiting);
  const reading = folder.reading && typeof folder.reading === "object" ? folder.reading : null;
  const skipped = Array.isArray(folder.skipped_files) ? folder.skipped_files.filter((g) => g && typeof g.reason === "string") : [];
  const failed = count(folder.failed_file_count);
  const missing = folder.unreachable === true;
  const outTexts = folder.not_answering === true ? NOT_ANSWERING_TEXTS : MISSING_TEXTS;
  const away = missing ? [] : awayDrives(folder);
  const silent = missing ? [] : silentDrives(folder);
  const path = String(folder.display_path ?? "");
  const setCloud = async (on) => {
    setBusy(true);
    setCloudError(null);
    try {
      await runMutation(client, () => localFolders.setCloudReading(folder.source_id, on));
      client.invalidateQueries({ queryKey: ["folders"] });
    } catch (e) {
      setCloudError(errorText(e) || "Something went wrong.");
    } finally {
      setBusy(false);
    }
  };
  return (
    <article className="folder" aria-label={path} data-missing={missing ? "" : undefined}>
      <header className="folder-head">
        <div className="folder-title">
          {/* The badge stands beside the name it is about. */}
          <h3>
            <Name value={lastPart(path)} />
            {missing ? <span className="badge warning">{outTexts.badge}</span> : null}
          </h3>
          <p className="folder-path">
            <PathText value={path} />
          </p>
        </div>
        <span className="folder-actions">
          {/* A folder waiting for the search model is called off at once; one being
              indexed shows the button, not offered until the list holds it, so the card keeps its size. */}
          <button
            className="destructive"
            onClick={() => (keeping && keeping.waiting ? onCancelKeeping() : onRevoke(folder))}
            disabled={folder.coming === true && !(keeping && keeping.waiting)}
          >
            Stop keeping
          </button>
        </span>
      </header>
      {missing ? (
        <div className="inline-alert warning folder-missing" role="status">
          <p>
            <strong>{outTexts.what}</strong> {outTexts.passages(count(folder.chunk_count))}
          </p>
          <p>{outTexts.todo}</p>
          {outTexts === MISSING_TEXTS ? (
            <div className="button-row">
              <button onClick={onKeep} disabled={keepDisabled}>
                {MISSING_TEXTS.keepAgain}
              </button>
            </div>
          ) : null}
        </div>
      ) : (
        <p className="folder-status" role={keeping ? "status" : undefined}>
          {keeping
            ? keepingText(keeping, keepGate)
            : `${plural(count(folder.file_count), "file", "files")}, ${plural(count(folder.chunk_count), "passage", "passages")}. ${lastIndexedText(folder.last_indexed_at)}.`}
        </p>
      )}
      {keeping && keeping.paused && !keeping.result ? <p>{pausedText(keeping.paused.reason)}</p> : null}
      {/* Along the card's foot, taking no room: the card is as tall after as during. */}
      {keeping && !keeping.result && !keeping.waiting ? (
        <progress
          className="progress folder-progress"
          aria-label={`Indexing ${lastPart(path)}`}
          max={keeping.progress && keeping.progress.filesTotal > 0 ? keeping.progress.filesTotal : undefined}
          value={keeping.progress && keeping.progress.filesTotal > 0 ? keeping.progress.filesDone : undefined}
        />
      ) : null}
      {away.length ? <DrivesNotice className="folder-drive-away" dirs={away} texts={DRIVE_AWAY_TEXTS} /> : null}
      {silent.length ? <DrivesNotice className="folder-drive-silent" dirs={silent} texts={DRIVE_NOT_ANSWERING_TEXTS} /> : null}
      {held && !missing ? <p className="folder-held">{held}</p> : null}
      {reading && count(reading.files) > 0 ? (
        <p>{`${plural(count(reading.files), "file waits", "files wait")} for text recognition${heldText(reading.held_for)}.`}</p>
      ) : null}
      {failed > 0 || skipped.length ? (
        <>
          <h4 className="rows-title">Files left out</h4>
          <ul className="rows" aria-label="File issues">
            {failed > 0 ? <IssueGroup sourceId={folder.source_id} group="failed" title={issueGroupText("failed")} total={failed} /> : null}
            {skipped.map((g) => (
              <IssueGroup key={g.reason} sourceId={folder.source_id} group={g.reason} title={issueGroupText(g.reason, g.description)} total={count(g.count)} />
            ))}
          </ul>
        </>
      ) : null}
      {/* The account on this computer has no cloud reading; one already on can still be turned off.
          A folder still being kept has no kept source to read yet: its room is held, so the card
          keeps its height when the offer comes. */}
      {(accountKind === "remote" || folder.cloud_reading === true) && (folder.coming === true || (keeping && !keeping.result)) ? (
        <span className="folder-cloud-room" aria-hidden="true">
          <input type="checkbox" disabled tabIndex={-1} /> <span data-words="Read scanned pages with cloud AI" />
        </span>
      ) : accountKind === "remote" || folder.cloud_reading === true ? (
        <label>
          <input type="checkbox" checked={folder.cloud_reading === true} disabled={busy} onChange={(e) => setCloud(e.target.checked)} /> Read scanned
          pages with cloud AI
        </label>
      ) : null}
      {cloudError ? <ErrorMessage>{`Couldn't change cloud reading: ${cloudError}`}</ErrorMessage> : null}
    </article>
  );
}

export function LocalFolders() {
  const shell = useShell();
  const client = useQueryClient();
  const keepGate = useModelsState().gate(KEEP_MODELS);
  // Read again while the page is open: a folder deleted, moved or on a drive
  // taken out meanwhile shows as missing (or a drive in it as away), and
  // searches made before it went are asked again, since its passages have
  // left them.
  const list = useQuery({ queryKey: ["folders"], queryFn: () => folders.list(), retry: false, refetchInterval: FOLDERS_EVERY_MS });
  useCloudReading(list.data);
  const outDrives = (f) => [...awayDrives(f), ...silentDrives(f)].sort();
  const missingKey = Array.isArray(list.data)
    ? list.data
        .filter((f) => f && (f.unreachable === true || outDrives(f).length))
        .map((f) => (f.unreachable === true ? f.source_id : `${f.source_id}/${outDrives(f).join("\u0000")}`))
        .sort()
        .join(" ")
    : null;
  const lastMissing = useRef(null);
  useEffect(() => {
    if (missingKey === null) return;
    if (lastMissing.current !== null && lastMissing.current !== missingKey) client.invalidateQueries({ queryKey: ["search"] });
    lastMissing.current = missingKey;
  }, [missingKey, client]);
  const [flow, setFlow] = useState({ step: "idle" });
  const [revoking, setRevoking] = useState(null);
  const [revokeError, setRevokeError] = useState(null);
  const [revokeBusy, setRevokeBusy] = useState(false);

  const keepFolder = async () => {
    setFlow({ step: "picking" });
    let path;
    try {
      path = await folders.pick();
    } catch (e) {
      setFlow({ step: "error", text: `Couldn't open the folder chooser: ${errorText(e) || "Something went wrong."}` });
      return;
    }
    if (typeof path !== "string" || path === "") {
      setFlow({ step: "idle", note: "No folder was chosen." });
      return;
    }
    setFlow({ step: "estimating", path });
    try {
      const estimate = await runMutation(client, () => folders.dryRun(path));
      recordMetrics(dryRunMetrics(estimate));
      setFlow({ step: "preview", path, estimate: estimate && typeof estimate === "object" ? estimate : {} });
    } catch (e) {
      setFlow({ step: "error", text: `Couldn't look through ${isolatedPath(path)}: ${isolated(errorText(e) || "Something went wrong.")}` });
    }
  };

  const confirmKeep = (how) => {
    const { path } = flow;
    setFlow({ step: "idle" });
    shell.keepFolder(path, path, how).catch(() => {});
  };

  const revoke = async () => {
    setRevokeBusy(true);
    setRevokeError(null);
    try {
      await runMutation(client, () => folders.revoke(revoking.source_id));
      shell.notify(`Brisvander no longer keeps ${isolatedPath(revoking.display_path)}.`);
      setRevoking(null);
      client.invalidateQueries({ queryKey: ["folders"] });
      client.invalidateQueries({ queryKey: ["search"] });
    } catch (e) {
      setRevokeError(errorText(e) || "Something went wrong.");
    } finally {
      setRevokeBusy(false);
    }
  };

  // How many times the list was read; through dataUpdatedAt, a read that
  // brings the same folders renders anew too.
  const listed = list.dataUpdatedAt > 0 ? (client.getQueryState(["folders"])?.dataUpdateCount ?? 0) : 0;
  const indexing = indexingPath(shell.keeping, listed);
  const listedRows = Array.isArray(list.data) ? list.data.filter((f) => f && typeof f === "object" && typeof f.source_id === "string") : [];
  // A keeping that failed shows no card: its error says why above them.
  const rows = withKeepingCard(listedRows, shell.keeping && !shell.keeping.error ? indexing : null);
  const keepingNow = shell.keeping && !shell.keeping.result && !shell.keeping.error;
  const keepDisabled = keepingNow || flow.step === "picking" || flow.step === "estimating";
  const none = list.status === "success" && listedRows.length === 0;
  const keepButton = (
    <button className="primary" onClick={keepFolder} disabled={keepDisabled}>
      Keep a folder
    </button>
  );
  return (
    <section aria-labelledby="folders-title">
      <div className="section-head">
        <h2 id="folders-title">Kept folders</h2>
        {none ? null : keepButton}
      </div>
      <p className="section-intro">Brisvander reads the folders you keep and answers from them. Everything stays on this computer.</p>
      {/* Gone while a folder is being kept, until the list shows it. */}
      {none && flow.step !== "preview" && indexing === null ? (
        <div className="empty-state">
          <p>No folder is kept yet.</p>
          {keepButton}
        </div>
      ) : null}
      {flow.step === "picking" ? <p role="status">Choose a folder in the window that opened.</p> : null}
      {flow.step === "estimating" ? (
        <p role="status">
          Looking through <Name value={homePath(flow.path)} />
          ...
        </p>
      ) : null}
      {flow.note ? <p role="status">{flow.note}</p> : null}
      {flow.step === "error" ? <ErrorMessage>{flow.text}</ErrorMessage> : null}
      {flow.step === "preview" ? <Preview path={flow.path} estimate={flow.estimate} onKeep={confirmKeep} onCancel={() => setFlow({ step: "idle" })} /> : null}
      <KeepingFailed keeping={shell.keeping} onDone={shell.clearKeeping} />
      {shell.laterUnreadable ? (
        <p className="inline-alert warning" role="status">
          {`Couldn't read the folders kept for later: ${shell.laterUnreadable}. Keep again any folder you kept for later.`}
        </p>
      ) : null}
      {list.status === "error" ? (
        <ErrorMessage>
          {`Couldn't list the kept folders: ${errorText(list.error) || "Something went wrong."}`}{" "}
          <button onClick={() => list.refetch().catch(() => {})}>Try again</button>
        </ErrorMessage>
      ) : null}
      <ShowMoreLocal
        items={rows}
        rowKey={(f) => f.display_path}
        moreLabel="Show more folders"
        reach={indexing === null ? -1 : rows.findIndex((f) => f.display_path === indexing)}
        renderRow={(f) => {
          const here = indexing !== null && f.display_path === indexing && shell.keeping && !shell.keeping.error;
          return <FolderRow folder={f} keeping={here ? shell.keeping : null} keepGate={keepGate} onRevoke={setRevoking} onCancelKeeping={shell.cancelKeeping} onKeep={keepFolder} keepDisabled={keepDisabled} />;
        }}
      />
      {revoking ? (
        <ConfirmDialog
          title={`Stop keeping ${isolatedPath(revoking.display_path)}?`}
          heading={
            <>
              Stop keeping <Name value={homePath(revoking.display_path)} />?
            </>
          }
          confirmLabel="Stop keeping"
          busy={revokeBusy}
          onConfirm={revoke}
          onCancel={() => {
            setRevoking(null);
            setRevokeError(null);
          }}
        >
          <p>Brisvander removes everything it indexed from this folder. The files themselves stay where they are.</p>
          {revokeError ? <ErrorMessage>{`Couldn't stop keeping the folder: ${revokeError}`}</ErrorMessage> : null}
        </ConfirmDialog>
      ) : null}
    </section>
  );
}
