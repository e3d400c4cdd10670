// Practice on this computer: the scope, the session files, the queue, one
// question with its answer, the check and its feedback, the voice and the
// microphone.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { errorText, isDesktop } from "../../lib/bridge.js";
import { practice } from "../../lib/bindings/practice.js";
import { folders } from "../../lib/bindings/signedIn.js";
import { ANSWER_MODELS, useModelsState } from "../../lib/bindings/models.js";
import { useQuery } from "@tanstack/react-query";
import { navigate } from "../../lib/navigation.js";
import { readSession } from "../../lib/session.js";
import { sessionFileStoreFor } from "../../lib/sessionFiles/stores.js";
import {
  isSessionFileQuestion,
  loadNotePages,
  normaliseQuestions,
  queueView,
  sessionFileQuestions,
  sessionFilesKey,
} from "../../lib/practice/queue.js";
import { failureReason, normaliseFeedback, TEXTS } from "../../lib/practice/texts.js";
import { forgetUnkept, practiceFileItems } from "../../lib/practice/sessionFiles.js";
import { createPrewarm } from "../../lib/practice/prewarm.js";
import { chooseSpeaker, readAloudOn, setReadAloud } from "../../lib/practice/readAloud.js";
import { appendSpoken, createRecorder } from "../../lib/practice/recording.js";
import { isSpeechModelMissing, SPEECH_MODEL_MISSING, wantSpeechModel } from "../../lib/bindings/transcriptionBridge.js";
import { StartErrorAlert } from "../SpeechModelMissing.jsx";
import { SessionFilesPicker } from "../sessionFiles/SessionFilesPicker.jsx";
import { SpeechBusyNotice, useSpeechBusy } from "../soundCheck/SpeechBusyNotice.jsx";
import { useSourceChecks } from "../soundCheck/useSourceChecks.js";
import { FeedbackView, QuestionCard } from "./QuestionCard.jsx";
import { MicNotice } from "./MicNotice.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";
import { Select } from "../Select.jsx";
import { PathText } from "../Name.jsx";

export const MAX_ANSWER = 8000;

function useQuestionLists({ scope, items }) {
  const weak = useQuery({ queryKey: ["practice", "weak"], queryFn: async () => normaliseQuestions(await practice.weakSpots()), retry: false });
  const asked = useQuery({ queryKey: ["practice", "asked"], queryFn: async () => {
    const page = await practice.askedQuestions();
    return normaliseQuestions(page && page.questions);
  }, retry: false });
  const notes = useQuery({ queryKey: ["practice", "notes", scope], queryFn: () => loadNotePages(practice.noteQuestions, { sourceId: scope || null }), retry: false });
  const files = useQuery({ queryKey: ["practice", "files", sessionFilesKey(items)], queryFn: async () => sessionFileQuestions(await practice.sessionFileQuestions(items)), enabled: items.length > 0, retry: false });
  return { weak, asked, notes, files };
}

// For tests: speakerChoice picks the voice, recorderFor makes the recorder,
// itemsFor turns the picker's choice into the files sent.
export function LocalPractice({ speakerChoice = chooseSpeaker, recorderFor = createRecorder, itemsFor = practiceFileItems, now = () => Date.now() }) {
  const desktop = isDesktop();
  const session = readSession();
  const workspaceId = session ? session.workspaceId : "";
  const store = useMemo(() => (desktop && workspaceId ? sessionFileStoreFor({ local: true, workspaceId, session: readSession }) : null), [desktop, workspaceId]);
  const folderList = useQuery({ queryKey: ["folders"], queryFn: () => folders.list(), enabled: desktop, retry: false });
  const kept = Array.isArray(folderList.data) ? folderList.data.filter((f) => f && typeof f.source_id === "string") : [];

  const [scope, setScope] = useState("");
  const [choice, setChoice] = useState(null);
  const [items, setItems] = useState([]);
  const choiceRef = useRef(null);
  choiceRef.current = choice;
  useEffect(() => {
    let live = true;
    Promise.resolve()
      .then(() => itemsFor(store, choice))
      .catch(() => [])
      .then((next) => live && setItems(next));
    return () => {
      live = false;
    };
  }, [store, choice, itemsFor]);
  useEffect(() => () => void forgetUnkept(store, choiceRef.current), [store]);

  const lists = useQuestionLists({ scope, items });
  const filesKey = JSON.stringify(sessionFilesKey(items));
  // added: how many questions the last asked-for page brought, said beside the button.
  const [extra, setExtra] = useState({ questions: [], next: undefined, loading: false, error: null, added: null });
  const [done, setDone] = useState([]);
  const [noAnswer, setNoAnswer] = useState([]);
  const [current, setCurrent] = useState(null);
  const [answer, setAnswer] = useState("");
  const [spoken, setSpoken] = useState(false);
  const [feedback, setFeedback] = useState(null);
  const [checking, setChecking] = useState(false);
  const [checkError, setCheckError] = useState(null);

  // Which view an answer that arrives later belongs to: a new scope, new files
  // or the next question start another, and what the old one asked for is dropped.
  const viewSeq = useRef(0);

  // A new scope or new files start the view afresh.
  useEffect(() => {
    viewSeq.current += 1;
    setExtra({ questions: [], next: undefined, loading: false, error: null, added: null });
    setChecking(false);
    setDone([]);
    setNoAnswer([]);
    setCurrent(null);
    setAnswer("");
    setSpoken(false);
    setFeedback(null);
    setCheckError(null);
  }, [scope, filesKey]);

  const firstNotes = lists.notes.data || { questions: [], next: null };
  const next = extra.next === undefined ? firstNotes.next : extra.next;
  const all = {
    sessionFile: items.length > 0 ? lists.files.data || [] : [],
    weak: lists.weak.data || [],
    asked: lists.asked.data || [],
    notes: [...firstNotes.questions, ...extra.questions],
  };
  const loadingLists = [lists.weak, lists.asked, lists.notes].some((q) => q.status !== "success" && q.status !== "error") || (items.length > 0 && lists.files.status !== "success" && lists.files.status !== "error");
  const failed = [lists.weak, lists.asked, lists.notes, ...(items.length > 0 ? [lists.files] : [])].find((q) => q.status === "error");
  const firstIds = useRef([]);
  firstIds.current = firstNotes.questions.map((q) => q.id);
  const view = queueView({ lists: all, scope, done, noAnswer, hasNext: next !== null && next !== undefined });
  // Nothing shows until every list has answered, so the first question does
  // not change under the user when a later list arrives.
  const question = current || (loadingLists ? null : view.queue[0] || null);

  // asked: the user pressed for more, and is told what came.
  const loadMore = useCallback(async (asked = false) => {
    if (extra.loading || !next) return;
    const seq = viewSeq.current;
    setExtra((e) => ({ ...e, loading: true, error: null, added: asked ? null : e.added }));
    try {
      const page = await loadNotePages(practice.noteQuestions, { sourceId: scope || null, after: next });
      if (seq === viewSeq.current)
        setExtra((e) => {
          const seen = new Set([...firstIds.current, ...e.questions.map((q) => q.id)]);
          const fresh = page.questions.filter((q) => !seen.has(q.id)).length;
          return { questions: [...e.questions, ...page.questions], next: page.next, loading: false, error: null, added: asked ? fresh : e.added };
        });
    } catch (e) {
      if (seq === viewSeq.current) setExtra((x) => ({ ...x, loading: false, error: failureReason(e) }));
    }
  }, [extra.loading, next, scope]);

  // An empty queue with more pages to come loads them by itself.
  useEffect(() => {
    if (!loadingLists && view.kind === "loading" && !extra.loading && !extra.error) loadMore();
  }, [loadingLists, view.kind, extra.loading, extra.error, loadMore]);

  // Warming the recogniser.
  const prewarm = useMemo(() => createPrewarm({ now }), [now]);
  const questionId = question ? question.id : null;
  useEffect(() => {
    if (desktop && questionId) prewarm.show(questionId);
  }, [desktop, questionId, prewarm]);

  // Reading aloud.
  const [readOn, setReadOn] = useState(() => readAloudOn());
  const [speaker, setSpeaker] = useState(null);
  const [reading, setReading] = useState(false);
  const readSeq = useRef(0);
  useEffect(() => {
    if (!readOn || speaker) return;
    let live = true;
    speakerChoice()
      .catch(() => ({ kind: "none" }))
      .then((s) => live && setSpeaker(s));
    return () => {
      live = false;
    };
  }, [readOn, speaker, speakerChoice]);
  const stopReading = useCallback(() => {
    readSeq.current += 1;
    setReading(false);
    if (speaker && speaker.stop) speaker.stop();
  }, [speaker]);
  const read = useCallback(
    (text) => {
      if (!speaker || !speaker.speak) return;
      const seq = ++readSeq.current;
      setReading(true);
      speaker.speak(text).finally(() => seq === readSeq.current && setReading(false));
    },
    [speaker],
  );
  const questionText = question ? question.text : null;
  useEffect(() => {
    if (readOn && speaker && questionText && !feedback) read(questionText);
  }, [readOn, speaker, questionId]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => () => stopReading(), [stopReading]);

  // Recording.
  const [recording, setRecording] = useState(false);
  const [recordBusy, setRecordBusy] = useState(false);
  const [interim, setInterim] = useState("");
  const [recordError, setRecordError] = useState(null);
  const recorder = useMemo(
    () =>
      recorderFor({
        onInterim: setInterim,
        onFinal: (text) => {
          setAnswer((a) => appendSpoken(a, text).slice(0, MAX_ANSWER));
          setSpoken(true);
        },
        onError: (message) => setRecordError(message),
      }),
    [recorderFor],
  );
  const stopRecording = useCallback(async () => {
    setRecording(false);
    setInterim("");
    await recorder.stop();
  }, [recorder]);
  const startRecording = async () => {
    if (!current && question) setCurrent(question);
    stopReading();
    setRecordBusy(true);
    setRecordError(null);
    try {
      await recorder.start();
      setRecording(true);
    } catch (e) {
      const raw = errorText(e);
      if (isSpeechModelMissing(raw)) {
        wantSpeechModel();
        setRecordError(SPEECH_MODEL_MISSING);
      } else setRecordError(failureReason(e) || "Couldn't start the microphone.");
    } finally {
      setRecordBusy(false);
    }
  };
  useEffect(() => () => void recorder.stop(), [recorder]);
  const busy = useSpeechBusy({ active: recording });
  const checks = useSourceChecks({ active: recording, captured: { mic: true, loopback: false } });

  const models = useModelsState();
  const gate = models.gate(ANSWER_MODELS);
  // Without the search model no note is indexed, so none gives a question yet.
  const notesWait = !models.gate(["embedder"]).open;
  // Answers are checked on this computer: ask for the answer-check model once.
  const wantAnswerCheck = models.wantAnswerCheck;
  useEffect(() => {
    if (desktop) wantAnswerCheck();
  }, [desktop, wantAnswerCheck]);

  // An answer begun holds its question, whatever the lists do meanwhile.
  const onAnswer = (value) => {
    if (!current && question) setCurrent(question);
    setAnswer(value.slice(0, MAX_ANSWER));
    if (desktop) prewarm.trigger();
  };

  const canCheck = !!question && answer.trim() !== "" && !recording && gate.open && !checking;
  const check = async () => {
    if (!canCheck) return;
    const q = question;
    const seq = viewSeq.current;
    setCurrent(q);
    setChecking(true);
    setCheckError(null);
    try {
      const raw = isSessionFileQuestion(q)
        ? await practice.sessionFileFeedback({ question: q, answer, files: items })
        : await practice.feedback({ question: q, answer, sourceId: scope || null, spoken });
      if (seq !== viewSeq.current) return;
      const fb = normaliseFeedback(raw);
      if (!fb) throw new Error("the check's answer could not be read.");
      setFeedback(fb);
      if (fb.noAnswer) setNoAnswer((s) => (s.includes(q.id) ? s : [...s, q.id]));
    } catch (e) {
      if (seq === viewSeq.current) setCheckError(TEXTS.checkFailed + failureReason(e) + TEXTS.answerKept);
    } finally {
      if (seq === viewSeq.current) setChecking(false);
    }
  };

  const moveOn = async () => {
    if (recording) await stopRecording();
    stopReading();
    if (question) setDone((d) => (d.includes(question.id) ? d : [...d, question.id]));
    setCurrent(null);
    setAnswer("");
    setSpoken(false);
    setFeedback(null);
    setCheckError(null);
  };

  const startAgain = () => {
    setDone(noAnswer);
    setCurrent(null);
  };

  return (
    <section className="practice-local">
      <h2>{TEXTS.heading}</h2>
      <p>{TEXTS.intro}</p>
      {failed && <ErrorMessage>{TEXTS.loadFailed + failureReason(failed.error)}</ErrorMessage>}
      {extra.error && <ErrorMessage>{TEXTS.loadFailed + extra.error}</ErrorMessage>}
      {/* What the questions are drawn from stands above the question it governs. */}
      {kept.length > 0 && (
        <label className="practice-scope">
          {TEXTS.scope}{" "}
          <Select
            name="scope"
            value={scope}
            onChange={setScope}
            options={[{ value: "", label: TEXTS.everything }, ...kept.map((f) => ({ value: f.source_id, label: <PathText value={f.display_path || f.source_id} />, text: f.display_path || f.source_id }))]}
          />
        </label>
      )}
      {question ? (
        <div className="practice-card">
          <QuestionCard question={question} />
          {readOn && speaker && speaker.kind !== "none" && (
            <p>
              {reading && <span>{TEXTS.reading} </span>}
              {reading ? (
                <button type="button" onClick={stopReading}>
                  {TEXTS.stopReading}
                </button>
              ) : (
                <button type="button" onClick={() => read(question.text)}>
                  {TEXTS.readAgain}
                </button>
              )}
            </p>
          )}
          {feedback ? (
            <FeedbackView question={question} feedback={feedback} answer={answer} />
          ) : (
            <>
              <label>
                {TEXTS.answer}
                <textarea value={answer} maxLength={MAX_ANSWER} onChange={(e) => onAnswer(e.target.value)} />
              </label>
              {desktop && (
                <div className="practice-recorder">
                  {recording ? (
                    <button type="button" onClick={stopRecording}>
                      {TEXTS.stop}
                    </button>
                  ) : (
                    <button type="button" onClick={startRecording} disabled={recordBusy || checking}>
                      {TEXTS.record}
                    </button>
                  )}
                  {recording && (
                    <p role="status">
                      {TEXTS.recording}
                      {interim && <span className="practice-interim"> {interim}</span>}
                    </p>
                  )}
                  {recording && <SpeechBusyNotice busy={busy} cloudAllowed={false} />}
                  {recording && <MicNotice checks={checks} />}
                  <StartErrorAlert text={recordError} />
                  <p>
                    {TEXTS.spokenNote}
                    {recording ? TEXTS.spokenWhileRecording : ""}
                  </p>
                </div>
              )}
              {!gate.open && <p role="status">{gate.label}</p>}
              {checkError && <ErrorMessage>{checkError}</ErrorMessage>}
              <button type="button" className="primary" onClick={check} disabled={!canCheck}>
                {checking ? TEXTS.checking : TEXTS.check}
              </button>
            </>
          )}
          {/* Once checked, the next question is the one thing to do. */}
          <button type="button" className={feedback ? "primary" : undefined} onClick={moveOn} disabled={checking}>
            {feedback ? TEXTS.next : TEXTS.skip}
          </button>
        </div>
      ) : loadingLists || view.kind === "loading" ? null : view.kind === "finished" ? (
        <div className="practice-finished">
          <h3>{TEXTS.finishedTitle}</h3>
          <p>{TEXTS.finishedBody}</p>
          <button type="button" className="primary" onClick={startAgain}>
            {TEXTS.startAgain}
          </button>{" "}
          <button type="button" onClick={() => navigate("/knowledge")}>
            {TEXTS.toKnowledge}
          </button>
        </div>
      ) : (
        <div className="practice-empty">
          {items.length > 0 && lists.files.status === "success" && all.sessionFile.length === 0 ? (
            <>
              <h3>{TEXTS.emptyFromFilesTitle(items.map((i) => i.label))}</h3>
              <p>{TEXTS.emptyFromFilesBody}</p>
            </>
          ) : (
            <>
              <h3>{TEXTS.emptyTitle}</h3>
              <p>{notesWait ? TEXTS.emptyWaitingBody(gate.label) : kept.length > 0 ? TEXTS.emptyKeptBody : TEXTS.emptyBody}</p>
            </>
          )}
          <button type="button" className="primary" onClick={() => navigate("/knowledge")}>
            {TEXTS.toKnowledge}
          </button>
        </div>
      )}
      {question && (next || extra.loading || extra.added !== null) && (
        <p className="practice-more">
          {next ? (
            <button type="button" onClick={() => loadMore(true)} disabled={extra.loading}>
              {TEXTS.loadMore}
            </button>
          ) : null}
          <span role="status">{extra.loading ? TEXTS.loadingMore : extra.added !== null ? TEXTS.moreAdded(extra.added) : ""}</span>
        </p>
      )}
      {store && <SessionFilesPicker store={store} context="practice" onChange={setChoice} />}
      {store && <p>{TEXTS.filesNote}</p>}
      {desktop && (
        <label>
          <input
            type="checkbox"
            checked={readOn}
            onChange={(e) => {
              setReadOn(e.target.checked);
              setReadAloud(e.target.checked);
              if (!e.target.checked) stopReading();
            }}
          />{" "}
          {TEXTS.readAloud}
        </label>
      )}
      {readOn && speaker && speaker.kind === "none" && <p>{TEXTS.noVoice}</p>}
    </section>
  );
}
