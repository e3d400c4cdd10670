// Live: the settings and sound check before a session, the session itself,
// and its summary.
import { useEffect, useMemo, useState, useSyncExternalStore } from "react";
import { isDesktop } from "../lib/bridge.js";
import { takeRemoteStarts } from "../lib/realtime/remoteStart.js";
import { createLiveController } from "../lib/live/controller.js";
import { endsOnQuit } from "../lib/quitRoad.js";

// One controller for the program's life: a session runs on while the user
// looks at another page, and the page finds it again on return.
let shared = null;
function sharedController() {
  if (!shared) {
    shared = createLiveController();
    endsOnQuit(shared);
  }
  return shared;
}
import { StartPanel, MemoryScreen } from "../components/live/StartPanel.jsx";
import { LiveNotice, SessionView } from "../components/live/SessionView.jsx";
import { SummaryView } from "../components/live/SummaryView.jsx";
import { HeldChanges } from "../components/live/HeldChanges.jsx";
import { SoundCheckPanel } from "../components/soundCheck/SoundCheckPanel.jsx";
import { SourceStatusPanel } from "../components/soundCheck/SourceStatusPanel.jsx";
import { useSourceChecks } from "../components/soundCheck/useSourceChecks.js";
import { SpeechBusyNotice, useSpeechBusy } from "../components/soundCheck/SpeechBusyNotice.jsx";
import { SessionFilesPicker } from "../components/sessionFiles/SessionFilesPicker.jsx";
import { sessionFileStoreFor } from "../lib/sessionFiles/stores.js";
import { sessionFilesSource } from "../lib/live/sessionFiles.js";
import { readSession } from "../lib/session.js";
import { modelsStore } from "../lib/bindings/models.js";

function SourceChecks({ state, live }) {
  const busy = useSpeechBusy({ active: state.active });
  useEffect(() => live.setSpeechBusy(busy), [live, busy]);
  const checks = useSourceChecks({
    active: state.active,
    paused: state.paused,
    lines: state.transcriptLines,
    questions: state.detectedQuestions,
    cards: state.liveAnswers,
  });
  // While the test audio plays, the other side's new lines are its own.
  const testing = !!checks.test && checks.test.state === "running";
  useEffect(() => live.setTestAudio(testing), [live, testing]);
  return (
    <>
      <SpeechBusyNotice busy={busy} cloudAllowed={!!state.speechBusy && state.speechBusy.canSwitch} onSwitchToCloud={() => live.switchToCloud()} />
      <SourceStatusPanel checks={checks} />
    </>
  );
}

// controller: for tests; soundCheck: false leaves the sound check out.
export function LivePage({ controller = null, soundCheck = true }) {
  const desktop = isDesktop();
  const live = useMemo(() => controller || sharedController(), [controller]);
  const state = useSyncExternalStore(live.subscribe, live.getState);
  // Private sessions keep their files on this computer, others on the account.
  const local = state.answerSource === "private";
  const session = readSession();
  const workspaceId = session ? session.workspaceId : "";
  const store = useMemo(() => (desktop && workspaceId ? sessionFileStoreFor({ local, workspaceId, session: readSession }) : null), [desktop, local, workspaceId]);
  const [files, setFiles] = useState(null);
  // Whether the sound check found a source not ready yet: the one Start then reads "Start anyway".
  const [checkPending, setCheckPending] = useState(false);
  // Answers from this computer are checked on it: ask for the answer-check
  // model, once the account has said what it offers (until then every
  // start answers from here, whatever the user will choose).
  const offersKnown = state.cloudAnswers !== null;
  useEffect(() => {
    if (desktop && local && offersKnown) modelsStore().wantAnswerCheck();
  }, [desktop, local, offersKnown]);
  useEffect(() => {
    const source = sessionFilesSource(store, files);
    live.useSessionFiles({ load: source.load, forget: source.forget });
  }, [live, store, files]);
  useEffect(() => {
    if (!desktop) return undefined;
    const detach = live.attach();
    const release = takeRemoteStarts((request) => live.remoteStart(request));
    return () => {
      release();
      detach();
    };
  }, [live, desktop]);

  if (!desktop) return <p>Live sessions run in the Brisvander desktop app.</p>;
  return (
    <div className="live-page">
      <h1>Live</h1>
      {state.summary ? (
        <SummaryView summary={state.summary} live={live} />
      ) : state.active || (state.busy && state.captureSessionId) ? (
        <>
          <SessionView state={state} live={live} sourceChecks={soundCheck ? <SourceChecks state={state} live={live} /> : null} />
          {state.active ? <HeldChanges /> : null}
        </>
      ) : state.memoryScreen ? (
        <MemoryScreen screen={state.memoryScreen} live={live} />
      ) : (
        <>
          <LiveNotice notice={state.notice} limit={state.noticeLimit} live={live} />
          <StartPanel state={state} live={live} anyway={soundCheck && checkPending} />
          {store && <SessionFilesPicker key={local ? "local" : "account"} store={store} context={state.sessionType} onChange={setFiles} />}
          {soundCheck && <SoundCheckPanel onPendingChange={setCheckPending} />}
        </>
      )}
    </div>
  );
}
