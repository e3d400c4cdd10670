// Each source's status during a session, with the microphone's diagnosis,
// the notices and the test audio.
import { NOTICES, SOURCE_NAMES, TEXTS } from "../../lib/soundCheck/sourceStatus.js";
import { RESTART_ACTION } from "../../lib/soundCheck/diagnosis.js";
import { Select } from "../Select.jsx";

// The states a source passes through before it is first heard.
const ON_THE_WAY = ["listening", "no_speech"];

const OTHER_SIDE_SETTLED = new Set(["heard", "not_captured"]);

// Status texts that only say the row's name and its label again.
const REPEATS = new Set([TEXTS.mic.heard.text, TEXTS.mic.silent.text, TEXTS.mic.not_captured.text, TEXTS.loopback.heard.text]);

// The devices the source may record, by their descriptions; a device it
// was on that is gone says so, and the others are offered. The page's own
// drop-down, as Settings has it: the web view's would open in the desktop's
// colours, white in the dark theme.
function DeviceChoice({ source, name, d, onChoose }) {
  if (!d || !onChoose || d.devices.length === 0) return null;
  const current = d.devices.find((x) => x.name === d.current);
  return (
    <span className="source-device">
      <span aria-hidden="true">Device</span>
      <Select
        aria-label={`${name} device`}
        value={current ? current.id : ""}
        placeholder={d.current ? `${d.current} (not available)` : "Choose a device"}
        options={d.devices.map((x) => ({ value: x.id, label: x.name }))}
        onChange={(id) => id && onChoose(source, id)}
      />
    </span>
  );
}

function SourceRow({ source, s, onRestartMic, d, onChoose }) {
  if (!s) return null;
  const name = SOURCE_NAMES[source];
  // The name stays in sight in every state, so the row reads the same
  // before and after its source is heard.
  return (
    <li className="source-status" data-source={source} data-status={s.status}>
      <strong className="source-status-name">{name}</strong> <span className="source-status-label">{s.label}</span>
      <span className="level-bar" role="meter" aria-label={`${name} level`} aria-valuemin={0} aria-valuemax={1} aria-valuenow={s.level}>
        <span className="level-bar-fill" style={{ width: `${Math.round(s.level * 100)}%` }} />
      </span>
      <span className="source-status-words">
        <span>
          {s.text && !REPEATS.has(s.text) && <p>{s.text}</p>}
          {s.fix && <p className="source-status-fix">{s.fix}</p>}
        </span>
        {/* Room for the words of each state on the way to being heard, drawn
            by the style alone: the rows and the stage below them do not step
            when a source's first sound comes before its first words. */}
        {ON_THE_WAY.map((state) => (
          <span key={state} className="source-status-room" aria-hidden="true">
            {[TEXTS[source][state].text, TEXTS[source][state].fix].filter(Boolean).map((t) => (
              <span key={t} data-words={t} />
            ))}
          </span>
        ))}
      </span>
      <DeviceChoice source={source} name={name} d={d} onChoose={onChoose} />
      {s.action === RESTART_ACTION && (
        <button type="button" onClick={onRestartMic}>
          {RESTART_ACTION}
        </button>
      )}
    </li>
  );
}

// checks: the value of useSourceChecks.
export function SourceStatusPanel({ checks }) {
  const { mic, loopback, notices, test, playTest, restartMic, devices = {}, chooseDevice } = checks;
  return (
    <section className="source-checks" aria-label="Sound sources">
      <ul>
        <SourceRow source="mic" s={mic} onRestartMic={restartMic} d={devices.mic} onChoose={chooseDevice} />
        <SourceRow source="loopback" s={loopback} d={devices.loopback} onChoose={chooseDevice} />
      </ul>
      {notices.clipping && <p role="alert">{NOTICES.clipping}</p>}
      {notices.lowQuality && <p role="status">{NOTICES.lowQuality}</p>}
      {notices.echo && <p role="status">{NOTICES.echo}</p>}
      {/* Once the other side is heard, or not listened to, a test of it tells nothing. */}
      {(test !== null && test.state === "running") || !loopback || !OTHER_SIDE_SETTLED.has(loopback.status) ? (
        <button type="button" onClick={playTest} disabled={test !== null && test.state === "running"}>
          Play test audio
        </button>
      ) : null}
      {test && test.text && (
        <p role="status" className="source-test-outcome">
          {test.text}
        </p>
      )}
    </section>
  );
}
