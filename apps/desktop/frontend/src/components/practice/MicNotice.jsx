// While an answer is recorded: the microphone's notice when it is not
// heard, with the diagnosis' fix and the restart when it offers one.
import { RESTART_ACTION } from "../../lib/soundCheck/diagnosis.js";

// checks: the value of useSourceChecks for the microphone alone.
export function MicNotice({ checks }) {
  const mic = checks && checks.mic;
  if (!mic || mic.status !== "silent") return null;
  return (
    <div role="alert" className="practice-mic-notice">
      <p>{mic.text}</p>
      {mic.fix && <p>{mic.fix}</p>}
      {mic.action === RESTART_ACTION && (
        <button type="button" onClick={checks.restartMic}>
          {RESTART_ACTION}
        </button>
      )}
    </div>
  );
}
