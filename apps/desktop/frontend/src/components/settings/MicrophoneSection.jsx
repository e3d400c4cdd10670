// The microphone Brisvander uses (the system's choice, asked again every 5 s)
// and a sound check of both sides.
import { useEffect, useRef, useState } from "react";
import { capturePermissions } from "../../lib/bindings/capturePermissions.js";
import { soundProbe } from "../../lib/bindings/soundProbe.js";
import { emptyTotals, micRow, micVerdict, otherSideRow, otherSideVerdict, runSoundCheck } from "../../lib/soundCheck/check.js";
import { createTonePlayer, playToneSound } from "../../lib/soundCheck/tone.js";
import { computerCalls } from "./computerCalls.js";
import { failText, Section } from "./common.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";

export const MIC_NAME_EVERY_MS = 5000;

// playTone plays the tone once; one player follows it for every check here.
function SoundCheck({ probe, playTone }) {
  const [state, setState] = useState(null);
  const run = useRef(null);
  const player = useRef(null);
  if (!player.current) player.current = createTonePlayer(playTone);
  useEffect(() => () => run.current && run.current.stop(), []);
  const start = () => {
    if (run.current) run.current.stop();
    setState({ hidden: false, totals: emptyTotals(), denied: false });
    capturePermissions
      .status()
      .then((s) => setState((p) => p && { ...p, denied: s.microphone === "denied" }))
      .catch(() => {});
    const current = runSoundCheck({
      probe,
      playTone: () => player.current.play(),
      toneEnded: () => player.current.ended(),
      onChange: ({ hidden, totals }) => run.current === current && setState((p) => ({ ...p, hidden, totals })),
    });
    run.current = current;
  };
  const rows = state && !state.hidden
    ? [
        ["Your microphone", micRow(micVerdict(state.totals, state.denied), state.totals.soundServerFix)],
        ["The other side", otherSideRow(otherSideVerdict(state.totals), state.totals.soundServerFix)],
      ]
    : [];
  return (
    <>
      <li className="row-item">
        <span className="row-label">
          <strong>Sound check</strong>
          <span className="row-detail">Plays a short tone to check that Brisvander hears you and this computer's sound.</span>
        </span>
        <span className="row-value" />
        <span className="row-action">
          <button onClick={start}>{state ? "Check again" : "Check sound"}</button>
        </span>
        {state && state.hidden ? <ErrorMessage>The sound check couldn't start. Close other apps that record sound and try again.</ErrorMessage> : null}
      </li>
      {rows.length ? (
        <li className="row-group">
          <ul aria-label="Sound check" className="rows">
            {rows.map(([name, row]) => (
              <li key={name} className="row-item sound-check-row" data-state={row.state}>
                <span className="row-label">{name}</span>
                <span className="row-value">
                  <span className="sound-check-state">{row.state}</span>
                </span>
                {row.text || row.fix || row.command ? (
                  <div className="row-more">
                    {row.text ? <p>{row.text}</p> : null}
                    {row.fix ? <p>{row.fix}</p> : null}
                    {row.command ? <code>{row.command}</code> : null}
                  </div>
                ) : null}
              </li>
            ))}
          </ul>
        </li>
      ) : null}
    </>
  );
}

export function MicrophoneSection({ probe = soundProbe, playTone = playToneSound }) {
  const [name, setName] = useState({ value: undefined, error: null });
  const [openError, setOpenError] = useState(null);
  // Where no sound settings program is installed, the way to another microphone is the Live page's.
  const [settingsHere, setSettingsHere] = useState(null);
  useEffect(() => {
    let live = true;
    capturePermissions.soundSettingsAvailable().then((here) => live && setSettingsHere(here));
    return () => {
      live = false;
    };
  }, []);
  useEffect(() => {
    let live = true;
    const read = () =>
      computerCalls.microphoneName().then(
        (value) => live && setName({ value, error: null }),
        (error) => live && setName({ value: null, error }),
      );
    read();
    const t = setInterval(read, MIC_NAME_EVERY_MS);
    return () => {
      live = false;
      clearInterval(t);
    };
  }, []);
  return (
    <Section id="microphone" title="Microphone">
      <ul className="rows" aria-label="Microphone">
        <li className="row-item microphone-row">
          <span className="row-label">
            <strong>Input</strong>
            <span className="row-detail">Brisvander uses the microphone your system uses; another is chosen in the system's sound settings.</span>
          </span>
          <span className="row-value">
            {name.value === undefined ? <span role="status">Checking...</span> : null}
            {name.value === null && !name.error ? "No microphone found." : null}
            {name.value ? `Brisvander listens with ${name.value}.` : null}
          </span>
          {settingsHere ? (
            <span className="row-action">
              <button
                onClick={() =>
                  capturePermissions.openPrivacySettings("sound_input").then(
                    () => setOpenError(null),
                    (e) => setOpenError(failText(e)),
                  )
                }
              >
                Open sound settings
              </button>
            </span>
          ) : null}
          {name.error ? <ErrorMessage>{`Couldn't read the microphone: ${failText(name.error)}`}</ErrorMessage> : null}
          {openError ? <ErrorMessage>{`Couldn't open the sound settings: ${openError}`}</ErrorMessage> : null}
          {openError || settingsHere === false ? <p className="row-detail">During a session, choose the microphone on the Live page, beside its sound.</p> : null}
        </li>
        <SoundCheck probe={probe} playTone={playTone} />
      </ul>
    </Section>
  );
}
