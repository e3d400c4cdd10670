// The on-device models and the speech model: state, size, download progress,
// retry and cancel, following their progress events.
import { useEffect, useState } from "react";
import { failureReason, inUse, MODEL_NAMES, retryText, useModelsState } from "../../lib/bindings/models.js";
import { speechModel } from "../../lib/bindings/transcriptionBridge.js";
import { bytesText, failText, Section } from "./common.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";

const STATES = { ready: "Ready", checking: "Checking its files", waiting: "Waiting to download", downloading: "Downloading", failed: "The download failed" };

const num = (v) => (typeof v === "number" && Number.isFinite(v) && v >= 0 ? v : 0);

function progressText(done, size) {
  return size > 0 ? `${bytesText(Math.min(done, size))} of ${bytesText(size)} (${Math.min(100, Math.round((done / size) * 100))}%)` : bytesText(done);
}

const online = () => typeof navigator === "undefined" || navigator.onLine !== false;

// The models download one after another: a waiting one says what it waits
// for, and a download with nothing come yet says what it is doing, not
// "0 bytes" (offline it waits for the internet).
function modelLine(m, list) {
  if (!inUse(m)) return "Not used in this version";
  const size = num(m.sizeBytes) || num(m.totalBytes);
  const starting = m.status === "downloading" && num(m.doneBytes) === 0;
  let text = starting ? (online() ? "Starting the download" : "Waiting for the internet") : STATES[m.status] ?? "Unknown";
  if (m.status === "downloading" && !starting) text += `: ${progressText(num(m.doneBytes), size)}`;
  else if (size) text += `, ${bytesText(size)}`;
  if (m.status === "failed" && m.noSpace) text += `: not enough disk space (${bytesText(num(m.noSpace.needBytes))} needed)`;
  else if (failureReason(m)) text += `: ${failureReason(m)}`;
  else if (m.damaged === true && m.status !== "ready") text += ": the copy on this computer didn't match its checksum, so it is downloaded again";
  else if (m.status === "waiting") {
    const ahead = list.find((x) => x !== m && inUse(x) && x.status === "downloading" && MODEL_NAMES[x.id]);
    if (!online()) text += ": it downloads once this computer is online";
    else if (ahead) text += `: it downloads after the ${MODEL_NAMES[ahead.id][0].toLowerCase()}`;
    else text += ": it downloads next";
  }
  const retry = retryText([m]);
  return retry ? `${text}. ${retry}` : text;
}

const SPEECH = {
  ready: "Ready",
  downloading: "Downloading",
  nospace: "Not enough disk space to download",
  failed: "The download failed",
  missing: "Not downloaded",
};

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
  let text = status ? SPEECH[status] ?? "Unknown" : "Checking...";
  if (status === "downloading") text += `: ${progressText(num(state.doneBytes), num(state.sizeBytes))}`;
  else if (status && num(state.sizeBytes)) text += `, ${bytesText(num(state.sizeBytes))}`;
  if (status === "nospace" && state.noSpace) text += ` (${bytesText(num(state.noSpace.needBytes))} needed, ${bytesText(num(state.noSpace.freeBytes))} free)`;
  if (status === "failed" && failureReason(state)) text += `: ${failureReason(state)}`;
  return (
    <li className="row-item" id="speech-model" tabIndex={-1}>
      <span className="row-label">
        <strong>Speech model</strong>
        <span className="row-detail">turns what is said into text on this computer</span>
      </span>
      <span className="row-value" data-model="speech">
        {text}
      </span>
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
            <span className="row-value" data-model={x.id}>
              {modelLine(x, list)}
            </span>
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
