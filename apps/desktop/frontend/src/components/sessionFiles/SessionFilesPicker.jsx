// "Files for this session": up to two documents for the session's purpose,
// from this computer's store or the account service's.
import { useCallback, useEffect, useRef, useState } from "react";
import { ACCEPT, fileDisplayName, isNeverKeptSlot, LIMITS, PURPOSE_IDS, PURPOSES, rememberedPurpose, rememberPurpose, slotLabel, summaryLine } from "../../lib/sessionFiles/purposes.js";
import { sessionFileFailure } from "../../lib/sessionFiles/messages.js";
import { ErrorMessage } from "../ErrorMessage.jsx";
import { Select } from "../Select.jsx";

export const PICKER_TEXTS = {
  title: "Files for this session",
  optional: "Optional",
  empty: "Add your CV, a job description, an agenda or notes. Answers then fit you and the session.",
  emptyLocal: "Add your CV, a job description or notes. They stay on this computer.",
  purpose: "This session is for",
  noFiles: "No files",
  limits: `PDF, Word (.docx) or Markdown, up to ${LIMITS.maxFileMb} MB. We read the first ${LIMITS.pagesRead} pages.`,
  localNotice:
    "Files are read on this computer and kept only here. Nothing is uploaded. Before keeping, we remove email addresses, phone numbers, links, the name at the top of a CV and details such as date of birth.",
  neverKept: "Only add a candidate's CV if your organization allows it. It is deleted when the session ends.",
  notKept: "Deleted when this session ends.",
  keepQuestion: "Keep these files for next time?",
  keepExplain: "Kept files are ready when you start your next session. You can delete them at any time in Settings.",
  keep: "Keep for next time",
  justThisSession: "Just this session",
};

function latestKeptOf(files, purpose) {
  const pick = (slot) => files.find((f) => f.keep && f.purpose === purpose && f.slot === slot) ?? null;
  return { 1: pick(1), 2: pick(2) };
}

function Slot({ purpose, slot, chosen, recent, busy, error, onAddFile, onPaste, onRemove, onPick, onView, onStop, viewing }) {
  const [pasting, setPasting] = useState(false);
  const [text, setText] = useState("");
  const input = useRef(null);
  const label = slotLabel(purpose, slot);
  const save = async () => {
    if (await onPaste(text)) {
      setPasting(false);
      setText("");
    }
  };
  return (
    <div role="group" aria-label={label} className="session-file-slot">
      <h4>{label}</h4>
      {isNeverKeptSlot(purpose, slot) && <p className="notice">{PICKER_TEXTS.neverKept}</p>}
      {chosen ? (
        <div className="session-file">
          <strong>{fileDisplayName(chosen)}</strong> {summaryLine(chosen) && <span>{summaryLine(chosen)}</span>}
          {!chosen.keep && !isNeverKeptSlot(purpose, slot) && <p className="notice">{PICKER_TEXTS.notKept}</p>}
          <button type="button" onClick={onView}>
            View text
          </button>{" "}
          <button type="button" onClick={onRemove}>
            Remove
          </button>
          {viewing !== null && <pre className="session-file-text">{viewing}</pre>}
        </div>
      ) : pasting ? (
        <div>
          <textarea aria-label={`Text of ${label}`} value={text} onChange={(e) => setText(e.target.value)} rows={8} />
          <button type="button" onClick={save} disabled={busy !== null}>
            Save text
          </button>{" "}
          <button type="button" onClick={() => setPasting(false)}>
            Cancel
          </button>
        </div>
      ) : (
        <div>
          <button type="button" onClick={() => input.current && input.current.click()} disabled={busy !== null}>
            Add a file
          </button>{" "}
          <button type="button" onClick={() => setPasting(true)} disabled={busy !== null}>
            Paste text
          </button>
          <input
            ref={input}
            type="file"
            accept={ACCEPT}
            hidden
            aria-label={`File for ${label}`}
            onChange={(e) => {
              const f = e.target.files && e.target.files[0];
              e.target.value = "";
              if (f) onAddFile(f);
            }}
          />
        </div>
      )}
      {busy && (
        <p role="status">
          {busy}
          {onStop && busy.startsWith("Uploading") && (
            <>
              {" "}
              <button type="button" onClick={onStop}>
                Cancel
              </button>
            </>
          )}
        </p>
      )}
      {error && <ErrorMessage>{error}</ErrorMessage>}
      {!chosen && recent.length > 0 && (
        <div className="session-file-recent">
          <h5>Recent</h5>
          <ul>
            {recent.map((f) => (
              <li key={f.id}>
                <button type="button" onClick={() => onPick(f)}>
                  {fileDisplayName(f)}
                </button>{" "}
                {summaryLine(f) && <span>{summaryLine(f)}</span>}
              </li>
            ))}
          </ul>
        </div>
      )}
    </div>
  );
}

// store: the store on this computer or the account service's; context names
// where the picker is used, for the purpose it remembers; onChange sees
// {purpose, files} whenever the chosen files change.
export function SessionFilesPicker({ store, context = "live", onChange = () => {}, storage = globalThis.localStorage }) {
  const [purpose, setPurpose] = useState(() => rememberedPurpose(context, storage));
  const [open, setOpen] = useState(false);
  const [data, setData] = useState({ files: [], choices: {} });
  const [chosen, setChosen] = useState({ 1: null, 2: null });
  const [busy, setBusy] = useState({ 1: null, 2: null });
  const [errors, setErrors] = useState({ 1: null, 2: null });
  const [viewing, setViewing] = useState({ 1: null, 2: null });
  const [pending, setPending] = useState(null);
  const [listError, setListError] = useState(null);
  const uploads = useRef({ 1: null, 2: null });
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  const refresh = useCallback(async () => {
    const r = await store.list();
    if (!r.ok) {
      setListError(r.error.message);
      return null;
    }
    setListError(null);
    setData(r.value);
    return r.value;
  }, [store]);

  useEffect(() => {
    let live = true;
    refresh().then((v) => {
      if (live && v && purpose) setChosen(latestKeptOf(v.files, purpose));
    });
    return () => {
      live = false;
    };
    // Kept files of the remembered purpose are ready once, when the picker opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [refresh]);

  useEffect(() => {
    onChangeRef.current({ purpose, files: [chosen[1], chosen[2]].filter(Boolean) });
  }, [purpose, chosen]);

  const setSlot = (setter, slot, value) => setter((prev) => ({ ...prev, [slot]: value }));

  const choosePurpose = (p) => {
    const next = p === "" ? null : p;
    rememberPurpose(context, next, storage);
    setPurpose(next);
    setChosen(next ? latestKeptOf(data.files, next) : { 1: null, 2: null });
    setErrors({ 1: null, 2: null });
    setPending(null);
  };

  const add = async (slot, action, keep) => {
    setSlot(setErrors, slot, null);
    setSlot(setBusy, slot, action.kind === "file" ? (store.local ? "Reading" : "Uploading") : "Saving");
    const controller = new AbortController();
    if (action.kind === "file" && !store.local) uploads.current[slot] = controller;
    const r =
      action.kind === "file"
        ? await store.upload({
            purpose,
            slot,
            keep,
            file: action.file,
            signal: controller.signal,
            onProgress: (p) => !store.local && setSlot(setBusy, slot, `Uploading ${Math.round(p * 100)}%`),
          })
        : await store.paste({ purpose, slot, keep, text: action.text });
    uploads.current[slot] = null;
    setSlot(setBusy, slot, null);
    if (!r.ok) {
      setSlot(setErrors, slot, r.error.message);
      return false;
    }
    await refresh();
    setSlot(setChosen, slot, r.value);
    return true;
  };

  // The keep question comes before the first file of a purpose whose choice is not made.
  const request = (slot, action) => {
    if (action.kind === "file" && action.file.size > LIMITS.maxFileBytes) {
      setSlot(setErrors, slot, sessionFileFailure("session_files.too_large").message);
      return Promise.resolve(false);
    }
    if (action.kind === "paste" && String(action.text).trim() === "") {
      setSlot(setErrors, slot, sessionFileFailure("session_files.empty").message);
      return Promise.resolve(false);
    }
    const choice = data.choices[purpose];
    if (typeof choice !== "boolean" && !isNeverKeptSlot(purpose, slot)) {
      return new Promise((resolve) => setPending({ slot, action, resolve }));
    }
    return add(slot, action, choice === true);
  };

  const answerKeep = async (keep) => {
    const p = pending;
    setPending(null);
    const r = await store.setKeepChoice(purpose, keep);
    if (r.ok) setData((d) => ({ ...d, choices: { ...d.choices, [purpose]: keep } }));
    p.resolve(await add(p.slot, p.action, keep));
  };

  const remove = async (slot) => {
    const f = chosen[slot];
    setSlot(setChosen, slot, null);
    setSlot(setViewing, slot, null);
    // A file kept for next time stays among the recent ones; one just for this session goes.
    if (f && !f.keep) {
      await store.remove(f.id);
      await refresh();
    }
  };

  const view = async (slot) => {
    if (viewing[slot] !== null) return setSlot(setViewing, slot, null);
    const r = await store.text(chosen[slot].id);
    if (r.ok) setSlot(setViewing, slot, r.value);
    else setSlot(setErrors, slot, r.error.message);
  };

  const files = [chosen[1], chosen[2]].filter(Boolean);
  const recent = (slot) => data.files.filter((f) => f.keep && f.purpose === purpose && f.slot === slot && (!chosen[slot] || chosen[slot].id !== f.id));

  return (
    <section className="session-files" aria-label={PICKER_TEXTS.title}>
      <h3>
        {PICKER_TEXTS.title} <span className="optional">{PICKER_TEXTS.optional}</span>
      </h3>
      {!open && files.length === 0 && <p>{store.local ? PICKER_TEXTS.emptyLocal : PICKER_TEXTS.empty}</p>}
      {!open && files.length > 0 && (
        <ul className="session-files-summary">
          {files.map((f) => (
            <li key={f.id}>
              {fileDisplayName(f)}
              {summaryLine(f) && ` (${summaryLine(f)})`}
            </li>
          ))}
        </ul>
      )}
      <button type="button" onClick={() => setOpen(!open)}>
        {open ? "Done" : files.length > 0 ? "Change" : "Add files"}
      </button>
      {listError && <ErrorMessage>{listError}</ErrorMessage>}
      {open && (
        <div className="session-files-editor">
          {store.local && <p className="notice">{PICKER_TEXTS.localNotice}</p>}
          <label>
            {PICKER_TEXTS.purpose}{" "}
            <Select
              name="purpose"
              value={purpose ?? ""}
              onChange={(v) => choosePurpose(v)}
              options={[{ value: "", label: PICKER_TEXTS.noFiles }, ...PURPOSE_IDS.map((p) => ({ value: p, label: PURPOSES[p].label }))]}
            />
          </label>
          {purpose && (
            <>
              <p className="limits">{PICKER_TEXTS.limits}</p>
              {pending && (
                <div role="dialog" aria-label={PICKER_TEXTS.keepQuestion}>
                  <p>
                    <strong>{PICKER_TEXTS.keepQuestion}</strong>
                  </p>
                  <p>{PICKER_TEXTS.keepExplain}</p>
                  <button type="button" onClick={() => answerKeep(true)}>
                    {PICKER_TEXTS.keep}
                  </button>{" "}
                  <button type="button" onClick={() => answerKeep(false)}>
                    {PICKER_TEXTS.justThisSession}
                  </button>
                </div>
              )}
              {[1, 2].map((slot) => (
                <Slot
                  key={`${purpose}-${slot}`}
                  purpose={purpose}
                  slot={slot}
                  chosen={chosen[slot]}
                  recent={recent(slot)}
                  busy={busy[slot]}
                  error={errors[slot]}
                  viewing={viewing[slot]}
                  onAddFile={(file) => request(slot, { kind: "file", file })}
                  onPaste={(text) => request(slot, { kind: "paste", text })}
                  onRemove={() => remove(slot)}
                  onPick={(f) => setSlot(setChosen, slot, f)}
                  onView={() => view(slot)}
                  onStop={!store.local ? () => uploads.current[slot] && uploads.current[slot].abort() : null}
                />
              ))}
            </>
          )}
        </div>
      )}
    </section>
  );
}
