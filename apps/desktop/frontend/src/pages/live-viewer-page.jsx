// Live in a browser or on a phone: the second screen of the live session
// that runs on the user's computer. It follows the session's questions and
// answers as they stream in, opens a private session with the key of the
// link's fragment, and works the session from the phone: questions and
// corrections, notes and tags, photos and the computer's screenshots, the
// answer style and language, and the session's own controls. One column,
// large targets, a phone first.
import { useEffect, useRef, useState } from "react";
import { accountServiceAddress, api, bearer } from "../lib/accountService.js";
import { fragmentKeyText, takeKeyFragment } from "../lib/realtime/sealing.js";
import { followLiveSession, initialView, REFUSED_TEXTS, VIEWER_TEXTS } from "../lib/realtime/viewer.js";
import { readSession } from "../lib/session.js";
import { ErrorMessage } from "../components/ErrorMessage.jsx";
import { clockText } from "../lib/time.js";

const LINK_TEXTS = {
  connecting: "Connecting to your computer's live session...",
  reconnecting: "The connection dropped. Reconnecting...",
  auth_failed: "The live relay refused this sign-in. Sign out and in again.",
  needs_reconnect: "The live relay refused this sign-in. Sign out and in again.",
};

const STYLES = [
  { value: "by_question", label: "Fit the question" },
  { value: "brief", label: "Brief" },
  { value: "detailed", label: "Detailed" },
];

const LANGUAGES = [
  ["en", "English"], ["de", "Deutsch"], ["es", "Español"], ["fr", "Français"], ["it", "Italiano"], ["nl", "Nederlands"],
  ["pl", "Polski"], ["pt", "Português"], ["hi", "हिन्दी"], ["ja", "日本語"], ["ko", "한국어"], ["zh", "中文"],
];

// The key of a private session's link, taken out of the address once; a
// fragment that looks like a key but is not one is named, not used.
async function takeKey(win = window) {
  const hash = win.location.hash;
  if (!hash.startsWith("#k=")) return { key: null, refused: false };
  if (!fragmentKeyText(win.location.pathname, hash)) return { key: null, refused: true };
  const key = await takeKeyFragment(win).catch(() => null);
  return { key, refused: key === null };
}

function Outcome({ outcome, sent }) {
  if (!outcome) return null;
  return outcome.ok ? <p role="status">{sent}</p> : <ErrorMessage>{outcome.error}</ErrorMessage>;
}

// A form of one text field whose send gives {ok} or {ok: false, error}.
// The page's one primary action is asking (sending the computer's
// screenshot while one waits); the other forms send with an ordinary button.
function SendForm({ className, label, name, button, sent, onSend, multiline = false, extra = null, primary = false }) {
  const [value, setValue] = useState("");
  const [outcome, setOutcome] = useState(null);
  const Field = multiline ? "textarea" : "input";
  return (
    <form
      className={`viewer-form ${className}`}
      onSubmit={async (e) => {
        e.preventDefault();
        const r = await onSend(value);
        setOutcome(r);
        if (r.ok) setValue("");
      }}
    >
      <label>
        {label}
        <Field type={multiline ? undefined : "text"} name={name} value={value} onChange={(e) => setValue(e.target.value)} />
      </label>
      {extra}
      <button type="submit" className={primary ? "primary" : undefined}>
        {button}
      </button>
      <Outcome outcome={outcome} sent={sent} />
    </form>
  );
}

function QuestionItem({ q, follow, canSend }) {
  const [correcting, setCorrecting] = useState(false);
  const [sent, setSent] = useState(false);
  return (
    <li data-suppressed={q.suppressed ? "" : undefined}>
      <span className="viewer-question-text">
        {q.text}
        {q.suppressed ? " (skipped)" : ""}
      </span>
      {canSend && !correcting ? (
        <button type="button" className="quiet" aria-label={`Correct "${q.text}"`} onClick={() => (setCorrecting(true), setSent(false))}>
          Correct
        </button>
      ) : null}
      {correcting ? (
        <SendForm
          className="viewer-correct"
          label="The question as it was asked"
          name="correctedQuestion"
          button="Send the correction"
          sent=""
          onSend={async (text) => {
            const r = await follow.correct(q.id, text);
            if (r.ok) setCorrecting(false);
            setSent(r.ok);
            return r;
          }}
        />
      ) : null}
      {sent && !correcting ? <p role="status">Correction sent to your computer.</p> : null}
    </li>
  );
}

// again: the computer answers a card again in this session.
function AnswerItem({ a, chip, follow, canSend, again }) {
  const [outcome, setOutcome] = useState(null);
  return (
    <article className="answer-card" aria-label={a.question || "Answer"} aria-busy={a.done ? undefined : "true"}>
      {chip ? <span className="chip">{chip}</span> : null}
      {a.question ? <h3>{a.question}</h3> : null}
      <p className="answer-card-text">{a.text || (a.done ? "" : "Looking in your documents...")}</p>
      {canSend && again && a.done ? (
        <div className="button-row">
          <button type="button" onClick={() => follow.control("answer.action_requested", { answerId: a.id, action: "again" }).then(setOutcome)}>
            Answer again
          </button>
        </div>
      ) : null}
      <Outcome outcome={outcome} sent="Asked your computer to answer again." />
    </article>
  );
}

function StyleChoice({ view, follow }) {
  const [outcome, setOutcome] = useState(null);
  return (
    <fieldset className="viewer-style">
      <legend>Answer style</legend>
      {STYLES.map((s) => (
        <label key={s.value}>
          <input
            type="radio"
            name="viewerAnswerStyle"
            value={s.value}
            checked={view.answerStyle === s.value}
            onChange={() => follow.control("session.answer_style", { style: s.value }).then(setOutcome)}
          />
          {s.label}
        </label>
      ))}
      {outcome && !outcome.ok ? <ErrorMessage>{outcome.error}</ErrorMessage> : null}
    </fieldset>
  );
}

function LanguageChoice({ view, follow }) {
  const [outcome, setOutcome] = useState(null);
  return (
    <label className="viewer-language">
      Show answers in
      <select
        name="viewerDisplayLanguage"
        value={view.displayLanguage || ""}
        onChange={(e) => e.target.value && follow.control("session.display_language", { language: e.target.value }).then(setOutcome)}
      >
        <option value="">The session's language</option>
        {LANGUAGES.map(([code, name]) => (
          <option key={code} value={code}>
            {name}
          </option>
        ))}
      </select>
      {outcome && !outcome.ok ? <ErrorMessage>{outcome.error}</ErrorMessage> : null}
    </label>
  );
}

// The computer's screenshot in flight, and a photo taken on this phone.
function Photos({ view, follow }) {
  const [file, setFile] = useState(null);
  const [prompt, setPrompt] = useState("");
  const [outcome, setOutcome] = useState(null);
  const fileInput = useRef(null);
  const shot = view.screenshot;
  if (view.private)
    return (
      <section aria-labelledby="viewer-photos" className="viewer-section">
        <h2 id="viewer-photos">Photos and screenshots</h2>
        <p>{VIEWER_TEXTS.privatePhotos}</p>
      </section>
    );
  return (
    <section aria-labelledby="viewer-photos" className="viewer-section">
      <h2 id="viewer-photos">Photos and screenshots</h2>
      {shot && shot.phase === "preview" ? (
        <div className="viewer-shot" role="group" aria-label="Your computer's screenshot">
          <p>Your computer took a screenshot. Send it to read the questions on it, or take it again.</p>
          <label>
            What should Cloud AI look for?
            <input type="text" name="screenshotPrompt" value={prompt} onChange={(e) => setPrompt(e.target.value)} />
          </label>
          <div className="button-row">
            <button type="button" className="primary" onClick={() => setOutcome(follow.sendScreenshot(shot.draftId, prompt))}>
              Send the screenshot
            </button>
            <button type="button" onClick={() => follow.control("screenshot.retake_requested").then(setOutcome)}>
              Take it again
            </button>
          </div>
        </div>
      ) : null}
      {shot && shot.phase === "reading" ? <p role="status">Your computer is reading the questions in the picture...</p> : null}
      {shot && shot.phase === "pick" ? (
        <div className="viewer-shot" role="group" aria-label="Pick a question">
          <p>The picture holds several questions. Pick the one to answer.</p>
          {shot.questions.map((q) => (
            <button key={q} type="button" onClick={() => follow.control("screenshot.question_picked", { questionText: q }).then(setOutcome)}>
              {q}
            </button>
          ))}
        </div>
      ) : null}
      {shot && shot.phase === "failed" ? <ErrorMessage>{shot.message}</ErrorMessage> : null}
      <div className="button-row">
        <button type="button" onClick={() => follow.control("screenshot.capture_requested").then(setOutcome)}>
          Screenshot your computer
        </button>
      </div>
      <form
        className="viewer-form viewer-photo"
        onSubmit={async (e) => {
          e.preventDefault();
          const r = await follow.sendPhoto(file, prompt);
          setOutcome(r);
          if (r.ok) {
            setFile(null);
            if (fileInput.current) fileInput.current.value = "";
          }
        }}
      >
        <label>
          Photo of a question
          <input ref={fileInput} type="file" name="viewerPhoto" accept="image/png,image/jpeg,image/webp" capture="environment" onChange={(e) => setFile(e.target.files ? e.target.files[0] || null : null)} />
        </label>
        <button type="submit" disabled={!file}>
          Send the photo
        </button>
      </form>
      <Outcome outcome={outcome} sent="Sent to your computer." />
    </section>
  );
}

function Notes({ view, follow }) {
  return (
    <section aria-labelledby="viewer-notes" className="viewer-section">
      <h2 id="viewer-notes">Notes</h2>
      {view.memoryTags.length ? <p className="viewer-tags-line">{`Tags for this session: ${view.memoryTags.join(", ")}`}</p> : null}
      {view.notes.length ? (
        <ul className="viewer-notes">
          {view.notes.map((n) => (
            <li key={n.id}>
              {n.text}
              {n.tags.length ? <span className="viewer-note-tags">{` (${n.tags.join(", ")})`}</span> : null}
            </li>
          ))}
        </ul>
      ) : null}
      <SendForm
        className="viewer-note"
        label="Add a note for your computer to keep"
        name="viewerNote"
        button="Add note"
        sent="Note sent to your computer."
        multiline
        onSend={(text) => follow.note(text)}
      />
      <SendForm
        className="viewer-tags"
        label="Tag this moment for your notes"
        name="viewerTags"
        button="Add tags"
        sent="Tags sent to your computer."
        onSend={(tags) => follow.tag(tags.split(/[\s,]+/).filter(Boolean))}
      />
    </section>
  );
}

// Both ways of ending the session ask first: one tap could end it by mistake.
const ENDINGS = {
  "session.end_requested": { label: "End the session", question: "End the live session on your computer?", confirm: "End it now" },
  "session.objection_requested": {
    label: "Someone objected",
    question: "Someone objected? Your computer stops capturing at once and ends the session.",
    confirm: "Stop capturing now",
  },
};

function SessionControls({ follow }) {
  const [ending, setEnding] = useState(null);
  const [outcome, setOutcome] = useState(null);
  const asked = ending && ENDINGS[ending];
  return (
    <section aria-labelledby="viewer-session" className="viewer-section">
      <h2 id="viewer-session">Session</h2>
      {asked ? (
        <div className="viewer-shot" role="group" aria-label={asked.label}>
          <p>{asked.question}</p>
          <div className="button-row">
            <button type="button" className="danger" onClick={() => follow.control(ending).then(setOutcome)}>
              {asked.confirm}
            </button>
            <button type="button" onClick={() => setEnding(null)}>
              Keep it running
            </button>
          </div>
        </div>
      ) : (
        <div className="button-row">
          {Object.entries(ENDINGS).map(([type, e]) => (
            <button key={type} type="button" className={type === "session.end_requested" ? "danger" : undefined} onClick={() => setEnding(type)}>
              {e.label}
            </button>
          ))}
        </div>
      )}
      <Outcome outcome={outcome} sent="Sent to your computer." />
    </section>
  );
}

// follow: for tests, a function of {key, onChange} giving a follower.
export function LiveViewerPage({ follow: makeFollow = null }) {
  const [view, setView] = useState(initialView);
  const [keyState, setKeyState] = useState({ taken: false, refused: false, hasKey: false });
  const follower = useRef(null);
  useEffect(() => {
    let live = true;
    let f = null;
    (async () => {
      const { key, refused } = await takeKey();
      if (!live) return;
      setKeyState({ taken: true, refused, hasKey: key !== null });
      const session = readSession();
      const options = { key, onChange: (v) => live && setView(v) };
      f = makeFollow
        ? makeFollow(options)
        : followLiveSession({
            ...options,
            address: await accountServiceAddress(),
            accessToken: session ? session.accessToken : "",
            request: (path) => api(path, { headers: bearer(readSession()) }),
            upload: (path, body) => api(path, { method: "POST", body, headers: bearer(readSession()) }),
          });
      if (!live) return f.close();
      follower.current = f;
      setView(f.view);
    })();
    return () => {
      live = false;
      if (f) f.close();
      follower.current = null;
    };
  }, [makeFollow]);

  const f = follower.current;
  const linkText = LINK_TEXTS[view.link] ?? (view.link === "error" && !view.noRelay ? "Couldn't reach the live relay. It is tried again shortly." : null);
  // A private session takes the phone's requests only with its key.
  const canSend = !!f && !view.ended && !!view.sessionId && (!view.private || keyState.hasKey);
  const send = (type) => f && f.control(type);
  return (
    <div className="live-viewer-page">
      <h1>Live</h1>
      {keyState.refused ? <ErrorMessage>{VIEWER_TEXTS.badKey}</ErrorMessage> : null}
      {view.noRelay ? (
        <p>{VIEWER_TEXTS.noRelay}</p>
      ) : (
        <>
          {linkText && view.link !== "connected" ? <p role="status">{linkText}</p> : null}
          {view.none ? <p>{VIEWER_TEXTS.none}</p> : null}
          {view.sessionId && view.private ? (
            <p className="viewer-private">{keyState.hasKey && view.refused === 0 ? "Private session: what shows here is opened with this link's key, on this device." : VIEWER_TEXTS.noKey}</p>
          ) : null}
          {view.refused > 0 ? <ErrorMessage>{VIEWER_TEXTS.wrongKey}</ErrorMessage> : null}
          {view.refusal && !view.ended ? <ErrorMessage key={view.refusal.count}>{REFUSED_TEXTS[view.refusal.reason]}</ErrorMessage> : null}
          {view.ended ? <p role="status">The live session has ended.</p> : null}
          {view.sessionId && !view.ended ? (
            <div className="viewer-notices">
              {view.viewers !== null ? <p className="viewer-followers">{view.viewers === 1 ? "1 device follows this session." : `${view.viewers} devices follow this session.`}</p> : null}
              {view.speechBusy ? <p role="status" className="inline-alert warning">Your computer's speech to text is falling behind, so some words may come late.</p> : null}
              {view.inactivityEndsAt ? (
                <div role="alert" className="inline-alert warning">
                  <p>{`No one has spoken for a while. The session ends at ${clockText(view.inactivityEndsAt)}.`}</p>
                  {canSend ? (
                    <button type="button" onClick={() => send("session.keep_going_requested")}>
                      Keep going
                    </button>
                  ) : null}
                </div>
              ) : null}
              {view.reconsentDueAt ? (
                <div role="alert" className="inline-alert warning">
                  <p>{`Consent for this session runs out at ${clockText(view.reconsentDueAt)}.`}</p>
                  {canSend ? (
                    <button type="button" onClick={() => send("session.consent_renewed")}>
                      Confirm again
                    </button>
                  ) : null}
                </div>
              ) : null}
            </div>
          ) : null}
          {view.sessionId ? (
            <>
              <section aria-labelledby="viewer-answers" className="viewer-section">
                <h2 id="viewer-answers">Answers</h2>
                {view.answers.length === 0 ? <p>Answers appear here as they stream in.</p> : null}
                {view.answers.map((a) => (
                  <AnswerItem key={a.id} a={a} chip={view.answerChip} follow={f} canSend={canSend} again={view.offers.answerAgain} />
                ))}
              </section>
              {canSend ? (
                <SendForm
                  className="viewer-ask"
                  label="Ask your computer"
                  name="viewerQuestion"
                  button="Ask"
                  sent="Sent to your computer."
                  onSend={(q) => f.ask(q)}
                  primary={!(view.screenshot && view.screenshot.phase === "preview")}
                />
              ) : null}
              <section aria-labelledby="viewer-questions" className="viewer-section">
                <h2 id="viewer-questions">Questions</h2>
                {view.questions.length === 0 ? <p>Questions appear here as they come up.</p> : null}
                <ol className="viewer-questions">
                  {view.questions.map((q) => (
                    <QuestionItem key={q.id} q={q} follow={f} canSend={canSend} />
                  ))}
                </ol>
              </section>
              {canSend ? (
                <>
                  <section aria-labelledby="viewer-answering" className="viewer-section">
                    <h2 id="viewer-answering">Answering</h2>
                    <StyleChoice view={view} follow={f} />
                    {view.offers.displayLanguage ? <LanguageChoice view={view} follow={f} /> : null}
                  </section>
                  <Photos view={view} follow={f} />
                  <Notes view={view} follow={f} />
                  <SessionControls follow={f} />
                </>
              ) : null}
            </>
          ) : null}
        </>
      )}
    </div>
  );
}
