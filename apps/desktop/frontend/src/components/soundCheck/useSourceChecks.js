// The checks that run while a session is active on the desktop: levels
// every 250 ms, the microphone's device facts every 2 s and its name every
// 5 s, the status of both sources, their notices and the test audio. What
// the capture waits for (the sound server, a device) comes from the back
// end's status alone, as it changes: the device facts read every 2 s never
// say it, so no word of it stays once the status has changed.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { soundCheck } from "../../lib/bindings/soundCheck.js";
import { micDiagnosis } from "../../lib/bindings/micDiagnosis.js";
import { capturePermissions } from "../../lib/bindings/capturePermissions.js";
import { captureDevices } from "../../lib/bindings/captureDevices.js";
import { captureStatus } from "../../lib/bindings/captureStatus.js";
import { diagnose, diagnoseOtherSide } from "../../lib/soundCheck/diagnosis.js";
import { hasEcho } from "../../lib/soundCheck/echo.js";
import { createSourceTracker, DIAGNOSIS_EVERY_MS, LEVELS_EVERY_MS, lowQualityInput, MIC_NAME_EVERY_MS, levelBar } from "../../lib/soundCheck/sourceStatus.js";
import { createTestAudioRun, playTestAudio, TEST_AUDIO_LIMIT_MS, TEST_TEXTS } from "../../lib/soundCheck/testAudio.js";

// The echo notice speaks of the conversation now: only the latest lines are compared.
const ECHO_RECENT_LINES = 40;
// The clipping notice stays a while after the last clipped read, so it can be read.
const CLIPPING_SHOWN_MS = 5000;

// Whether the capture's status says it does not record this source now.
const failing = (told, source) => !!(told && told[source] && told[source].status !== "none");

function every(ms, fn) {
  let busy = false;
  const id = setInterval(async () => {
    if (busy) return;
    busy = true;
    try {
      await fn();
    } finally {
      busy = false;
    }
  }, ms);
  return () => clearInterval(id);
}

// lines, questions, cards: what the live page has so far (each an array,
// newest last): lines {source, text, startMs?, endMs?}, questions {source},
// cards {text, error}.
export function useSourceChecks({
  active,
  paused = false,
  captured = { mic: true, loopback: true },
  lines = [],
  questions = [],
  cards = [],
  now = () => Date.now(),
  levels = soundCheck,
  mic = micDiagnosis,
  permissions = capturePermissions,
  playAudio = playTestAudio,
  devices = captureDevices,
  status = captureStatus,
}) {
  const tracker = useRef(null);
  const [, setTick] = useState(0);
  // The last device facts read, and the capture's status with the highest sequence number.
  const [record, setRecord] = useState(null);
  const [permission, setPermission] = useState(null);
  const [told, setTold] = useState(null);
  const lastTold = useRef(null);
  const [lowQuality, setLowQuality] = useState(false);
  const [clippedAt, setClippedAt] = useState(null);
  const [test, setTest] = useState(null);
  // Each source's devices ({devices, current}, or null), read with the diagnosis.
  const [deviceLists, setDeviceLists] = useState({ mic: null, loopback: null });
  const lastName = useRef(null);
  const loopSpeech = useRef(0);
  const capturedKey = `${captured.mic}:${captured.loopback}`;

  useEffect(() => {
    if (!active) {
      tracker.current = null;
      return undefined;
    }
    tracker.current = createSourceTracker({ captured, start: now() });
    lastName.current = null;
    setRecord(null);
    setTold(null);
    lastTold.current = null;
    let gone = false;
    const show = (s) => {
      const last = lastTold.current;
      if (last && last.seq >= s.seq) return;
      // A source recorded again after its capture failed is heard afresh.
      for (const source of ["mic", "loopback"]) {
        if (failing(last, source) && !failing(s, source) && tracker.current) tracker.current.reset(source, now());
      }
      lastTold.current = s;
      setTold(s);
    };
    // The capture the read names is this session's: a status of another (a
    // late event of the one before) is dropped, and events that come before
    // the read's answer wait for it. A failed read leaves every event shown.
    let capture;
    let early = [];
    const onEvent = (s) => {
      if (gone || !s) return;
      if (capture === undefined) early.push(s);
      else if (capture === null || s.session === capture) show(s);
    };
    const unlisten = Promise.resolve()
      .then(() => status.listen(onEvent))
      .catch(() => () => {});
    Promise.resolve()
      .then(() => status.read())
      .then(
        (s) => {
          capture = s ? s.session : null;
          if (!gone && s) show(s);
        },
        () => {
          capture = null;
        },
      )
      .finally(() => {
        if (gone) return;
        for (const s of early) if (capture === null || s.session === capture) show(s);
        early = [];
      });
    const readDevices = () =>
      devices
        .list()
        .then((d) => tracker.current && setDeviceLists(d))
        .catch(() => {});
    readDevices();
    permissions
      .status()
      .then((s) => !gone && setPermission(s.microphone))
      .catch(() => {});
    const stops = [
      every(LEVELS_EVERY_MS, async () => {
        let read;
        try {
          read = await levels.levels();
        } catch {
          return; // a failed read keeps the previous figures
        }
        const t = tracker.current;
        if (!t) return;
        t.levels(read, now());
        if (read && read.loopback && Number.isFinite(read.loopback.speechMs)) loopSpeech.current = read.loopback.speechMs;
        if (t.clipping()) setClippedAt(now());
        setTick((n) => n + 1);
      }),
      every(DIAGNOSIS_EVERY_MS, async () => {
        try {
          const read = await mic.read();
          if (!gone) {
            setRecord(read);
            setLowQuality(lowQualityInput(read));
          }
        } catch {
          // keeps the previous facts
        }
        await readDevices();
      }),
      every(MIC_NAME_EVERY_MS, async () => {
        let name;
        try {
          name = await mic.micName();
        } catch {
          return;
        }
        if (name === null) return;
        if (lastName.current !== null && name !== lastName.current && tracker.current) tracker.current.reset("mic", now());
        lastName.current = name;
      }),
    ];
    return () => {
      gone = true;
      stops.forEach((s) => s());
      unlisten.then((u) => typeof u === "function" && u());
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, capturedKey]);

  // The test audio follows what the page adds after it started playing; a
  // pass without an answer still takes one that comes within its time.
  useEffect(() => {
    const t = now();
    if (!test || !(test.outcome.state === "running" || (test.outcome.state === "partial" && t - test.run.start < TEST_AUDIO_LIMIT_MS))) return;
    const { run, from } = test;
    run.levels(loopSpeech.current, t);
    lines.slice(from.lines).forEach((l) => run.line(l, t));
    questions.slice(from.questions).forEach((q) => run.question(q, t));
    cards.slice(from.cards).forEach((c) => run.card(c, t));
    if (run.steps.heard !== null && tracker.current) tracker.current.testAudioHeard();
    const outcome = run.outcome(t);
    if (outcome.state !== test.outcome.state) setTest({ ...test, outcome });
  });
  useEffect(() => {
    if (!test || test.outcome.state !== "running") return undefined;
    const id = setInterval(() => setTick((n) => n + 1), 1000);
    return () => clearInterval(id);
  }, [test]);

  const playTest = useCallback(() => {
    const run = createTestAudioRun({ start: now(), loopbackSpeechMs: loopSpeech.current });
    setTest({ run, from: { lines: lines.length, questions: questions.length, cards: cards.length }, outcome: { state: "running", text: null } });
    Promise.resolve()
      .then(() => playAudio())
      .catch(() => {
        // Nothing played, so "wasn't heard" would blame hearing for it.
        setTest((t) => (t && t.run === run ? { ...t, outcome: { state: "failed", text: TEST_TEXTS.couldNotPlay, missing: null } } : t));
      });
  }, [lines.length, questions.length, cards.length, now, playAudio]);

  const restartMic = useCallback(() => mic.restart().catch(() => {}), [mic]);
  // The source records the picked device at once; the lists are read again.
  const chooseDevice = useCallback(
    (source, id) =>
      devices
        .choose(source, id)
        .catch(() => {})
        .then(() => devices.list())
        .then((d) => tracker.current && setDeviceLists(d))
        .catch(() => {}),
    [devices],
  );

  // Whether the capture records each source now, as its status last told.
  const capturing = { mic: !failing(told, "mic"), loopback: !failing(told, "loopback") };
  const echo = useMemo(() => hasEcho(lines.slice(-ECHO_RECENT_LINES)), [lines]);
  // The device facts with the capture's failures as the status tells them.
  const diagnosis = useMemo(() => {
    const r = record && typeof record === "object" ? record : {};
    const m = told && told.mic;
    const failure = m && m.status !== "none" ? m.status : null;
    return diagnose({ ...r, failure, restartFailures: m ? m.restarts : 0 }, permission);
  }, [record, told, permission]);
  const otherSideDiagnosis = useMemo(() => {
    const l = told && told.loopback;
    return diagnoseOtherSide({ loopbackFailure: l && l.status !== "none" ? l.status : null });
  }, [told]);
  const t = tracker.current;
  const at = now();
  return {
    mic: t ? { ...t.status("mic", at, diagnosis, { capturing: capturing.mic, paused }), level: levelBar(t.level("mic")) } : null,
    loopback: t
      ? { ...t.status("loopback", at, otherSideDiagnosis, { capturing: capturing.loopback, paused }), level: levelBar(t.level("loopback")) }
      : null,
    notices: {
      clipping: clippedAt !== null && at - clippedAt < CLIPPING_SHOWN_MS,
      lowQuality,
      echo,
    },
    test: test ? test.outcome : null,
    playTest,
    restartMic,
    devices: deviceLists,
    chooseDevice,
  };
}
