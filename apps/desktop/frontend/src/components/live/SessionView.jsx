// A running session: its status, the transcript of both sides, the noticed
// and skipped questions, a typed question and the answer cards.
import { useLayoutEffect, useRef, useState } from "react";
import { inactivityWarningText, isKeyRefusalNotice, TEXT } from "../../lib/live/texts.js";
import { normaliseQuestion } from "../../lib/live/questionIds.js";
import { PHONE_NOTE_TEXTS } from "../../lib/live/remoteNote.js";
import { AnswerCard } from "./AnswerCard.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";
import { RemoveWhatCantBeOpened } from "../RemoveWhatCantBeOpened.jsx";
import { readSession } from "../../lib/session.js";
import { dismissLimit } from "../../lib/bindings/desktopLimits.js";
import { clockText } from "../../lib/time.js";

const SOURCE_LABELS = { mic: "You", loopback: "Other side" };

// A notice of the live page, during a session or after it (a delete that failed once the summary closed).
// `limit`: the name of the desktop's limit it says, or null.
export function LiveNotice({ notice, limit, live }) {
  if (!notice) return null;
  // A desktop's limit, once dismissed, is not said again at the next session.
  const dismiss = () => {
    if (limit) dismissLimit(limit);
    live.dismissNotice();
  };
  const said = (
    <ErrorMessage className="live-notice">
      {notice} <button type="button" onClick={dismiss}>Dismiss</button>
    </ErrorMessage>
  );
  if (!isKeyRefusalNotice(notice)) return said;
  // Refused for the keyring's key: once what can't be opened is gone, the next keep is kept.
  return (
    <>
      {said}
      <RemoveWhatCantBeOpened workspaceId={readSession()?.workspaceId} onRemoved={() => live.dismissNotice()} />
    </>
  );
}

function tierText(tier) {
  if (!tier) return null;
  if (tier.tier === "cloud") return tier.reason === "reconnecting" ? TEXT.reconnecting : "Speech to text: cloud";
  if (tier.reason === "degraded") return "Speech to text: on this computer (cloud speech is having trouble)";
  if (tier.reason === "unavailable") return "Speech to text: on this computer (cloud speech is unavailable)";
  return "Speech to text: on this computer";
}

// Whether a card already answers the question of this line.
function answeredLine(line, questions) {
  const said = normaliseQuestion(line.text);
  return questions.some((q) => q && said.includes(q));
}

function Transcript({ lines, asked, testAudio, cards, live }) {
  const questions = cards.filter((c) => !c.error).map((c) => normaliseQuestion(c.question));
  return (
    <section className="live-transcript" aria-label="Transcript">
      <ol>
        {lines.map((l) => (
          <li key={l.id} data-source={l.source} data-final={l.final ? "" : undefined} data-test-audio={testAudio.has(l.id) ? "" : undefined}>
            <span className="live-line-source">{testAudio.has(l.id) ? "Test audio" : SOURCE_LABELS[l.source]}: </span>
            <span className="live-line-text">{l.text}</span>
            {l.final && !asked.includes(l.id) && !answeredLine(l, questions) && (
              <button type="button" onClick={() => live.askLine(l.id)}>
                Answer this
              </button>
            )}
          </li>
        ))}
      </ol>
    </section>
  );
}

function Skipped({ items, live }) {
  if (!items.length) return null;
  return (
    <details className="live-skipped">
      <summary>{`Skipped questions (${items.length})`}</summary>
      <ul>
        {items.map((q, i) => (
          <li key={`${q.id}-${i}`}>
            {q.text}
            <button type="button" onClick={() => live.typed(q.askAs || q.text)}>
              Answer anyway
            </button>
          </li>
        ))}
      </ul>
    </details>
  );
}

function TypedQuestion({ live }) {
  const [value, setValue] = useState("");
  return (
    <form
      className="live-typed"
      onSubmit={(e) => {
        e.preventDefault();
        const q = value.trim();
        if (!q) return;
        setValue("");
        live.typed(q);
      }}
    >
      <label>
        Type a question <input name="typedQuestion" value={value} onChange={(e) => setValue(e.target.value)} />
      </label>
      <button type="submit">Ask</button>
    </form>
  );
}

function Screenshot({ shot, live }) {
  const [prompt, setPrompt] = useState("");
  if (!shot) return null;
  if (shot.phase === "consent")
    return (
      <div role="dialog" aria-label="Screenshot questions" className="live-screenshot">
        <p>Brisvander sends the screenshot to Cloud AI to read the questions on it. Allow screenshots for this session?</p>
        <button type="button" onClick={() => live.recordScreenshotConsent()}>
          Allow screenshots
        </button>
        <button type="button" onClick={() => live.cancelScreenshot()}>
          Cancel
        </button>
      </div>
    );
  if (shot.phase === "display")
    return (
      <div role="dialog" aria-label="Which display?" className="live-screenshot">
        <p>Which display should Brisvander capture?</p>
        {shot.displays.map((d) => (
          <button key={d.id} type="button" onClick={() => live.chooseDisplay(d.id)}>
            {d.name || `Display ${d.id}`}
          </button>
        ))}
      </div>
    );
  if (shot.phase === "preview" || shot.phase === "reading")
    return (
      <div role="dialog" aria-label="Screenshot" className="live-screenshot">
        <img alt="The captured screen" src={`data:${shot.draft.mime};base64,${shot.draft.image}`} width={shot.draft.width} height={shot.draft.height} />
        <label>
          What should Cloud AI look for? <input value={prompt} onChange={(e) => setPrompt(e.target.value)} />
        </label>
        <button type="button" disabled={shot.phase === "reading"} onClick={() => live.sendScreenshot({ prompt })}>
          Send
        </button>
        <button type="button" onClick={() => live.cancelScreenshot()}>
          Cancel
        </button>
      </div>
    );
  if (shot.phase === "pick")
    return (
      <div role="dialog" aria-label="Pick a question" className="live-screenshot">
        {shot.questions.map((q) => (
          <button key={q.text} type="button" onClick={() => live.pickScreenshotQuestion(q.text)}>
            {q.text}
          </button>
        ))}
      </div>
    );
  return null;
}

// The sound sources' panel keeps the tallest height it has had at this
// width: the other side's waiting text and test go once it is heard, and
// the transcript and the answers below must not jump up under the reader.
function HeldHeight({ children }) {
  const inner = useRef(null);
  const [held, setHeld] = useState({ width: 0, height: 0 });
  useLayoutEffect(() => {
    const el = inner.current;
    if (!el || typeof ResizeObserver === "undefined") return undefined;
    const observer = new ResizeObserver(() => {
      const { width, height } = el.getBoundingClientRect();
      setHeld((h) => (h.width === width ? (height > h.height ? { width, height } : h) : { width, height }));
    });
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return (
    <div className="live-checks" style={held.height ? { minHeight: `${held.height}px` } : undefined}>
      <div ref={inner}>{children}</div>
    </div>
  );
}

// The answers' scroll bar stands in the page's margin, as wide as this web
// view draws it (none for a bar drawn over the content): the cards end where
// the session's bar above them ends, before and after they begin to scroll.
function useScrollBarInMargin() {
  const ref = useRef(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return undefined;
    const place = () => {
      const bar = el.offsetWidth - el.clientWidth;
      el.style.marginRight = bar > 0 ? `-${bar}px` : "0px";
    };
    place();
    if (typeof ResizeObserver === "undefined") return undefined;
    const observer = new ResizeObserver(place);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);
  return ref;
}

export function SessionView({ state, live, sourceChecks = null }) {
  const answers = useScrollBarInMargin();
  const tier = tierText(state.speechTier);
  // A private session sends nothing to Cloud AI, which reads screenshots: none is offered.
  const screenshots = state.answerSource !== "private";
  return (
    <div className="live-session">
      <div className="live-controls">
        {/* Side by side while the bar has room for both, else one above the other, each on one line. */}
        <div className="live-bar-status">
          {state.status && <p role="status">{state.status}</p>}
          {tier && <p className="live-tier">{tier}</p>}
        </div>
        <div className="live-bar-actions">
          {/* Where the keyboard goes once the session has started. */}
          <button type="button" onClick={() => live.togglePause()} disabled={state.busy} data-focus-entry="">
            {state.paused ? "Resume" : "Pause"}
          </button>
          {screenshots ? (
            <button type="button" onClick={() => live.screenshot()} disabled={state.busy}>
              Screenshot question
            </button>
          ) : null}
          <button type="button" onClick={() => live.openCompact().catch(() => {})}>
            Compact window
          </button>
          <button type="button" className="destructive" onClick={() => live.end("user")} disabled={state.busy}>
            {state.busy ? "Ending..." : "End"}
          </button>
        </div>
      </div>
      <LiveNotice notice={state.notice} limit={state.noticeLimit} live={live} />
      {/* No code for a phone to follow the session: no phone or browser can sign in to this version. */}
      {state.memoryTags && state.memoryTags.length > 0 && <p className="live-phone-tags">{PHONE_NOTE_TEXTS.tags + state.memoryTags.join(", ")}</p>}
      {state.inactivityWarning && (
        <ErrorMessage>
          {inactivityWarningText(state.silentSeconds, state.inactivityWarning)}{" "}
          <button type="button" onClick={() => live.keepGoing()}>Keep going</button>
        </ErrorMessage>
      )}
      {state.reconsentDue && (
        <ErrorMessage>
          {`Consent for this session runs out at ${clockText(state.reconsentDue)}.`}{" "}
          <button type="button" onClick={() => live.renewConsent()}>Confirm again</button>
        </ErrorMessage>
      )}
      {state.memoryPressure && state.memoryPressure.level >= 4 && <p role="status">This computer is short of memory; answers may be slower.</p>}
      {sourceChecks ? <HeldHeight>{sourceChecks}</HeldHeight> : null}
      <Screenshot shot={state.screenshot} live={live} />
      {/* The conversation and the answers side by side: a new card moves neither the transcript nor the typed question. */}
      <div className="live-stage">
        <div className="live-conversation">
          <Transcript lines={state.transcriptLines} asked={state.askedLines} testAudio={state.testAudioIds || new Set()} cards={state.liveAnswers} live={live} />
          <TypedQuestion live={live} />
          <Skipped items={state.suppressedQuestions} live={live} />
        </div>
        <section className="live-answers" aria-label="Answers" ref={answers}>
          {state.liveAnswers.length === 0 ? (
            <div className="empty-state live-answers-empty">
              <p>{TEXT.answersEmpty}</p>
              <p className="muted">{TEXT.answersEmptyHint}</p>
            </div>
          ) : null}
          {[...state.liveAnswers].reverse().map((c) => (
            <AnswerCard key={c.id} card={c} live={live} />
          ))}
        </section>
      </div>
    </div>
  );
}
