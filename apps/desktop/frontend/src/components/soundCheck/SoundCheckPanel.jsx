// "Check sound before you start": the short sound check of the start panel.
import { useCallback, useEffect, useRef, useState } from "react";
import { soundProbe } from "../../lib/bindings/soundProbe.js";
import { capturePermissions } from "../../lib/bindings/capturePermissions.js";
import { CHECK_INTRO, CHECK_TITLE, emptyTotals, micRow, micVerdict, otherSideRow, otherSideVerdict, runSoundCheck } from "../../lib/soundCheck/check.js";
import { createTonePlayer } from "../../lib/soundCheck/tone.js";
import { markSoundCheckDone } from "../../lib/setupChecklist.js";

function CheckRow({ name, row }) {
  const [copied, setCopied] = useState(false);
  const copy = () => {
    const done = () => setCopied(true);
    try {
      Promise.resolve(navigator.clipboard.writeText(row.command)).then(done, () => {});
    } catch {
      // Without a clipboard the command stays on screen to copy by hand.
    }
  };
  return (
    <li className="sound-check-row" data-state={row.state}>
      <strong>{name}</strong> <span className="sound-check-state">{row.state}</span>
      {row.text && <p>{row.text}</p>}
      {row.fix && <p className="sound-check-fix">{row.fix}</p>}
      {row.command && (
        <p>
          <code>{row.command}</code>{" "}
          <button type="button" onClick={copy}>
            Copy command
          </button>
          {copied && <span role="status"> Copied.</span>}
        </p>
      )}
    </li>
  );
}

// tonePlayer makes the player of the test tone, one for the panel's runs. A page with a
// Start of its own passes onPendingChange, told whether a source is not
// ready yet, and its Start says "Start anyway" meanwhile: the check then
// offers no second start. Without it the check offers onStartAnyway.
export function SoundCheckPanel({ onStartAnyway, onPendingChange, probe = soundProbe, permissions = capturePermissions, tonePlayer = createTonePlayer }) {
  const [state, setState] = useState({ hidden: false, totals: emptyTotals(), denied: false });
  const run = useRef(null);
  const player = useRef(null);

  const start = useCallback(() => {
    if (run.current) run.current.stop();
    setState({ hidden: false, totals: emptyTotals(), denied: false });
    permissions
      .status()
      .then((s) => setState((prev) => ({ ...prev, denied: s.microphone === "denied" })))
      .catch(() => {});
    if (!player.current) player.current = tonePlayer();
    const tone = player.current;
    const current = runSoundCheck({
      probe,
      playTone: () => tone.play(),
      toneEnded: () => (tone.ended ? tone.ended() : null),
      onChange: ({ hidden, totals }) => {
        if (run.current === current) setState((prev) => ({ ...prev, hidden, totals }));
      },
    });
    run.current = current;
  }, [probe, permissions, tonePlayer]);

  useEffect(() => {
    start();
    return () => {
      if (run.current) run.current.stop();
      run.current = null;
    };
  }, [start]);

  const mic = micRow(micVerdict(state.totals, state.denied), state.totals.soundServerFix);
  const other = otherSideRow(otherSideVerdict(state.totals), state.totals.soundServerFix);
  const ready = mic.state === "Ready" && other.state === "Ready";
  // Home ticks "Run a sound check" once a check heard both sources.
  useEffect(() => {
    if (ready) markSoundCheckDone();
  }, [ready]);
  // Only a source found not ready makes Start read "Start anyway": while the
  // check still runs there is nothing to start anyway of.
  const pending = !state.hidden && (mic.state === "Needs a fix" || other.state === "Needs a fix");
  useEffect(() => {
    if (onPendingChange) onPendingChange(pending);
  }, [onPendingChange, pending]);
  useEffect(() => () => onPendingChange && onPendingChange(false), [onPendingChange]);
  // Sent here to check the sound: the check comes into view.
  const section = useRef(null);
  useEffect(() => {
    if (section.current && typeof location !== "undefined" && location.hash === "#sound-check" && section.current.scrollIntoView) section.current.scrollIntoView({ block: "start" });
  }, [state.hidden]);
  if (state.hidden) return null;
  return (
    <section className="sound-check" id="sound-check" ref={section} aria-label={CHECK_TITLE}>
      <h2>{CHECK_TITLE}</h2>
      <p>{CHECK_INTRO}</p>
      <ul>
        <CheckRow name="Your microphone" row={mic} />
        <CheckRow name="The other side" row={other} />
      </ul>
      <button type="button" onClick={start}>
        Check again
      </button>
      {/* The page's own Start is the one Start; this one only while a source is not ready. */}
      {!ready && !onPendingChange ? (
        <>
          {" "}
          <button type="button" onClick={() => onStartAnyway && onStartAnyway()}>
            Start anyway
          </button>
        </>
      ) : null}
    </section>
  );
}
