// The settings of the next session, its confirmations and the Start button.
import { ANSWER_SOURCES, CONSENT_TEXTS, MEMORY_SCREENS, SESSION_TYPES } from "../../lib/live/texts.js";
import { StartErrorAlert } from "../SpeechModelMissing.jsx";

// A group of choices: each named, the chosen one's description under it, so
// the three groups, the confirmations and Start fit the smallest window's
// first screen. Every description stays its choice's accessible description.
function Choice({ name, legend, options, value, onChange }) {
  // One choice is no choice: it is said, not offered as a radio button, in
  // the same frame as the groups beside it.
  if (options.length === 1) {
    const [o] = options;
    return (
      <fieldset className="live-choice live-choice-single" role="group" aria-labelledby={`${name}-legend`}>
        <legend id={`${name}-legend`}>{legend}</legend>
        {/* The form still holds the choice it starts with. */}
        <input type="hidden" name={name} value={o.value} />
        <p>
          <strong>{o.label}</strong>
          {o.description ? <span className="live-choice-description"> {o.description}</span> : null}
        </p>
      </fieldset>
    );
  }
  return (
    <fieldset className="live-choice">
      <legend>{legend}</legend>
      {options.map((o) => {
        const about = o.description ? `${name}-${o.value}-about` : undefined;
        return (
          <label key={o.value}>
            <input type="radio" name={name} value={o.value} checked={value === o.value} onChange={() => onChange(o.value)} aria-describedby={about} />
            <strong>{o.label}</strong>
            {o.description ? (
              <span id={about} className="live-choice-description" hidden={value !== o.value}>
                {" "}
                {o.description}
              </span>
            ) : null}
          </label>
        );
      })}
    </fieldset>
  );
}

// Without Cloud AI on the account there is nothing to ask for on a card.
const PRIVATE_ONLY = "Answers only from this computer.";

// What the account can answer from: all three once it says it has Cloud AI;
// this computer alone without it, or before it has said, beside a Cloud AI
// source chosen before, which stays chosen until the account answers.
function answerSources(state) {
  if (state.cloudAnswers === true) return ANSWER_SOURCES;
  const here = ANSWER_SOURCES.find((o) => o.value === "private");
  if (state.cloudAnswers === false || state.answerSource === "private") return [{ ...here, description: PRIVATE_ONLY }];
  return ANSWER_SOURCES.filter((o) => o === here || o.value === state.answerSource);
}

const OTHERS = [
  { value: "on_call", label: "On a call", description: "The other side comes through this computer's sound." },
  { value: "in_room", label: "In the room", description: "The others speak into your microphone." },
];

// anyway: the sound check found a source not ready, so this start goes ahead without it.
export function StartPanel({ state, live, anyway = false }) {
  const set = (patch) => live.setSettings(patch, { remember: true });
  // A box turns its setting over from the page's state, not from the box:
  // a click that lands before the page subscribes to its state leaves the
  // box drawn as it was, so the next click would read that and set the same.
  const toggle = (key) => () => set({ [key]: !live.getState()[key] });
  const privateSession = state.answerSource === "private";
  const line =
    state.sessionType === "ai_permitted_session" ? CONSENT_TEXTS.permission : state.sessionType === "mock_interview" ? CONSENT_TEXTS.practice : null;
  return (
    <form
      className="live-start"
      aria-label="Start a live session"
      onSubmit={(e) => {
        e.preventDefault();
        live.requestStart();
      }}
    >
      {/* The three choices side by side, the confirmations and Start under them: all on the first screen. */}
      <div className="live-start-choices">
        <Choice name="sessionType" legend="Kind of session" options={SESSION_TYPES} value={state.sessionType} onChange={(v) => set({ sessionType: v, sessionLineConfirmed: false })} />
        <Choice
          name="answerSource"
          legend="Answers from"
          options={answerSources(state)}
          value={state.answerSource}
          onChange={(v) => set({ answerSource: v })}
        />
        <Choice name="othersAre" legend="The others are" options={OTHERS} value={state.othersAre} onChange={(v) => set({ othersAre: v })} />
      </div>
      {!privateSession && (
        <>
          <label>
            <input type="checkbox" checked={state.saveToAccount} onChange={toggle("saveToAccount")} /> Save this session to your account
          </label>
          <label>
            <input type="checkbox" checked={state.keepForNotes} onChange={toggle("keepForNotes")} /> Keep the transcript for notes
          </label>
        </>
      )}
      <p>{CONSENT_TEXTS.responsibility}</p>
      {CONSENT_TEXTS.disclosure.map((t) => (
        <p key={t}>{t}</p>
      ))}
      <label>
        <input type="checkbox" name="thirdPartyNotified" checked={state.thirdPartyNotified} onChange={toggle("thirdPartyNotified")} /> I have told the other participants.
      </label>
      {line && (
        <label>
          <input type="checkbox" name="sessionLineConfirmed" checked={state.sessionLineConfirmed} onChange={toggle("sessionLineConfirmed")} /> {line}
        </label>
      )}
      <StartErrorAlert text={state.error} className="live-error" />
      <button type="submit" className="primary" disabled={state.busy}>
        {state.busy ? "Starting..." : anyway ? "Start anyway" : "Start"}
      </button>
    </form>
  );
}

export function MemoryScreen({ screen, live }) {
  const [title, body] = MEMORY_SCREENS[screen.band || "disk"];
  return (
    <section role="dialog" aria-labelledby="memory-title" className="live-memory">
      <h2 id="memory-title" data-focus-entry="">
        {title}
      </h2>
      {body && <p>{body}</p>}
      {screen.diskLow && <p>{`Free some space, or notes may not save.${screen.freeGb !== null ? ` ${screen.freeGb} GB free.` : ""}`}</p>}
      {screen.cloudOffered && (
        <button type="button" onClick={() => live.memoryChoice("cloud")}>
          Use Cloud AI (recommended)
        </button>
      )}
      {screen.continueOffered && (
        <button type="button" onClick={() => live.memoryChoice("continue")}>
          Continue on this computer anyway
        </button>
      )}
      {screen.recheckOffered && (
        <button type="button" onClick={() => live.memoryChoice("recheck")}>
          Close some apps and check again
        </button>
      )}
      <button type="button" onClick={() => live.memoryChoice("cancel")}>
        Cancel
      </button>
    </section>
  );
}
