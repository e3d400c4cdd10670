// The on-device models and the speech model: state, size, download progress,
// retry and cancel, following their progress events.
import { useEffect, useState } from "react";
import { failureReason, inUse, MODEL_NAMES, offlineFailure, retryText, useModelsState, WAITING_FOR_INTERNET } from "../../lib/bindings/models.js";
import { speechModel } from "../../lib/bindings/transcriptionBridge.js";
import { bytesText, failText, Section } from "./common.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";

const num = (v) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);

function progressText(done, size) {
  return size > 0 ? `${bytesText(Math.min(done, size))} of ${bytesText(size)} (${Math.min(100, Math.round((done / size) * 100))}%)` : bytesText(done);
}

const online = () => typeof navigator === "undefined" || navigator.onLine !== false;

// A model row's state: its badge (words and tone), the bar of a download
// under way, and the detail beside them (size or progress, then why).
function rowState(badge, tone, { done = 0, size = 0, bar = false, why = "", then = "" } = {}) {
  const amount = bar ? progressText(done, size) : size ? bytesText(size) : "";
  const joined = [amount, why].filter(Boolean).join(", ");
  const detail = then ? `${joined ? `${joined}. ` : ""}${then}` : joined;
  return { badge, tone, bar: bar && size > 0 ? { done: Math.min(done, size), size } : null, detail: detail.charAt(0).toUpperCase() + detail.slice(1) };
}

// Offline the model still works; only its download waits, with what has come.
const offlineState = (done, size, then = "") =>
  rowState(WAITING_FOR_INTERNET, "warning", { done, size, bar: done > 0, why: done > 0 ? "it goes on once this computer is online" : "it downloads once this computer is online", then });

const starting = (size) => (size ? `starting, ${bytesText(size)} to come` : "starting");

// The models download one after another: a waiting one says what it waits
// for, a download with nothing come yet says it is starting, and offline a
// model not yet here says it waits for the internet, never "0 bytes".
function modelState(m, list) {
  if (!inUse(m)) return rowState("Not used in this version", "", { why: "nothing is downloaded for it" });
  const size = num(m.sizeBytes) || num(m.totalBytes);
  const done = num(m.doneBytes);
  switch (m.status) {
    case "ready":
      return rowState("Ready", "success", { size });
    case "checking":
      return rowState("Checking its files", "info", { size });
    case "failed": {
      // No connection is one cause, said as offline is.
      if (offlineFailure(m)) return offlineState(done, size, retryText([m]));
      const why = m.noSpace ? `not enough disk space (${bytesText(num(m.noSpace.needBytes))} needed)` : failureReason(m) || "";
      return rowState("Download failed", "error", { size, why, then: retryText([m]) });
    }
    case "downloading":
    case "waiting": {
      if (!online()) return offlineState(done, size);
      if (m.status === "downloading") return done > 0 ? rowState("Downloading", "info", { done, size, bar: true }) : rowState("Downloading", "info", { why: starting(size) });
      if (m.damaged === true) return rowState("Waiting to download", "", { size, why: "the copy on this computer didn't match its checksum, so it is downloaded again" });
      const ahead = list.find((x) => x !== m && inUse(x) && x.status === "downloading" && MODEL_NAMES[x.id]);
      return rowState("Waiting to download", "", { size, why: ahead ? `it downloads after the ${MODEL_NAMES[ahead.id][0].toLowerCase()}` : "it downloads next" });
    }
    default:
      return rowState("Unknown", "", { size });
  }
}

// The value of a model's row: its state badge, a download's bar and the detail.
function StateValue({ id, state, name }) {
  // Its state not read yet: no badge to show.
  if (!state)
    return (
      <span className="row-value model-state" data-model={id} role="status">
        <span className="model-detail">Checking...</span>
      </span>
    );
  return (
    <span className="row-value model-state" data-model={id}>
      <span className={`badge ${state.tone}`.trim()}>
        {state.badge}
      </span>
      {state.detail ? <span className="model-detail">{state.detail}</span> : null}
      {state.bar ? <progress className="progress model-progress" aria-label={`${name}: downloaded`} max={state.bar.size} value={state.bar.done} /> : null}
    </span>
  );
}

function speechState(state) {
  const status = state && typeof state.status === "string" ? state.status : null;
  if (!status) return null;
  const size = num(state.sizeBytes);
  const done = num(state.doneBytes);
  switch (status) {
    case "ready":
      return rowState("Ready", "success", { size });
    case "downloading":
      if (!online()) return offlineState(done, size);
      return done > 0 ? rowState("Downloading", "info", { done, size, bar: true }) : rowState("Downloading", "info", { why: starting(size) });
    case "missing":
      return rowState("Not downloaded", "", { size });
    case "nospace":
      return rowState("Not enough disk space", "error", { size, why: state.noSpace ? `${bytesText(num(state.noSpace.needBytes))} needed, ${bytesText(num(state.noSpace.freeBytes))} free` : "" });
    case "failed":
      // Not tried again by itself: the user's Try again starts it, so it says why it failed.
      return rowState("Download failed", "error", { size, why: failureReason(state) || "" });
    default:
      return rowState("Unknown", "", { size });
  }
}

function SpeechModel() {
  const [state, setState] = useState(null);
  const [error, setError] = useState(null);
  useEffect(() => {
    let live = true;
    let stop = null;
    speechModel
      .onProgress((p) => live && setState(p))
      .then((fn) => (live ? (stop = fn) : fn()), () => {});
    speechModel.state().then(
      (s) => live && setState((cur) => cur ?? s),
      (e) => live && setError(`Couldn't read the speech model's state: ${failText(e)}`),
    );
    return () => {
      live = false;
      if (stop) stop();
    };
  }, []);
  const act = (fn, what) =>
    fn().then(
      () => setError(null),
      (e) => setError(`Couldn't ${what}: ${failText(e)}`),
    );
  const status = state && typeof state.status === "string" ? state.status : null;
  return (
    <li className="row-item" id="speech-model" tabIndex={-1}>
      <span className="row-label">
        <strong>Speech model</strong>
        <span className="row-detail">turns what is said into text on this computer</span>
      </span>
      <StateValue id="speech" name="Speech model" state={speechState(state)} />
      <span className="row-action">
        {status === "downloading" ? <button onClick={() => act(speechModel.cancel, "cancel the download")}>Cancel</button> : null}
        {status === "missing" || status === "failed" || status === "nospace" ? (
          <button onClick={() => act(speechModel.download, "start the download")}>{status === "missing" ? "Download" : "Try again"}</button>
        ) : null}
      </span>
      {error ? <ErrorMessage className="row-detail">{error}</ErrorMessage> : null}
    </li>
  );
}

export function ModelsSection({ store }) {
  const m = useModelsState(store ? { store } : undefined);
  const list = m.state && Array.isArray(m.state.models) ? m.state.models.filter((x) => x && typeof x.id === "string") : null;
  const failed = list ? list.some((x) => inUse(x) && x.status === "failed") : false;
  return (
    <Section id="models" title="On-device models">
      <p>Brisvander searches your material and checks answers with these models, on this computer.</p>
      <ul aria-label="Models" className="rows">
        {list === null ? (
          <li role="status" className="row-item">
            Checking...
          </li>
        ) : null}
        {(list || []).map((x) => (
          <li key={x.id} className="row-item">
            <span className="row-label">
              <strong>{MODEL_NAMES[x.id] ? MODEL_NAMES[x.id][0] : "Other model"}</strong>
              {MODEL_NAMES[x.id] ? <span className="row-detail model-purpose">{MODEL_NAMES[x.id][1]}</span> : null}
            </span>
            <StateValue id={x.id} name={MODEL_NAMES[x.id] ? MODEL_NAMES[x.id][0] : "Other model"} state={modelState(x, list)} />
          </li>
        ))}
        <SpeechModel />
      </ul>
      {failed ? (
        <button
          onClick={() => {
            m.downloadAgain();
            m.prefetch();
          }}
        >
          Try the download again
        </button>
      ) : null}
    </Section>
  );
}
