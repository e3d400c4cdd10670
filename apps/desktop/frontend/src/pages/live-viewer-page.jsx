// Live in a browser or on a phone: the second screen of the live session
// that runs on the user's computer. It follows the session's questions and
// answers as they are published, opens a private session with the key of
// the link's fragment, and asks the computer questions.
import { useEffect, useRef, useState } from "react";
import { accountServiceAddress, api, bearer } from "../lib/accountService.js";
import { fragmentKeyText, takeKeyFragment } from "../lib/realtime/sealing.js";
import { followLiveSession, initialView, VIEWER_TEXTS } from "../lib/realtime/viewer.js";
import { readSession } from "../lib/session.js";

const LINK_TEXTS = {
  connecting: "Connecting to your computer's live session...",
  reconnecting: "The connection dropped. Reconnecting...",
  auth_failed: "The live relay refused this sign-in. Sign out and in again.",
  needs_reconnect: "The live relay refused this sign-in. Sign out and in again.",
};

// The key of a private session's link, taken out of the address once; a
// fragment that looks like a key but is not one is named, not used.
async function takeKey(win = window) {
  const hash = win.location.hash;
  if (!hash.startsWith("#k=")) return { key: null, refused: false };
  if (!fragmentKeyText(win.location.pathname, hash)) return { key: null, refused: true };
  const key = await takeKeyFragment(win).catch(() => null);
  return { key, refused: key === null };
}

function AskForm({ follow }) {
  const [question, setQuestion] = useState("");
  const [outcome, setOutcome] = useState(null);
  return (
    <form
      className="viewer-ask"
      onSubmit={async (e) => {
        e.preventDefault();
        const r = await follow.ask(question);
        setOutcome(r);
        if (r.ok) setQuestion("");
      }}
    >
      <label>
        Ask your computer <input type="text" name="viewerQuestion" value={question} onChange={(e) => setQuestion(e.target.value)} />
      </label>{" "}
      <button type="submit">Ask</button>
      {outcome && outcome.ok ? <p role="status">Sent to your computer.</p> : null}
      {outcome && !outcome.ok ? <p role="alert">{outcome.error}</p> : null}
    </form>
  );
}

function TagForm({ follow }) {
  const [tags, setTags] = useState("");
  const [outcome, setOutcome] = useState(null);
  return (
    <form
      className="viewer-tags"
      onSubmit={async (e) => {
        e.preventDefault();
        const r = await follow.tag(tags.split(/[\s,]+/).filter(Boolean));
        setOutcome(r);
        if (r.ok) setTags("");
      }}
    >
      <label>
        Tag this moment for your notes <input type="text" name="viewerTags" value={tags} onChange={(e) => setTags(e.target.value)} />
      </label>{" "}
      <button type="submit">Add tags</button>
      {outcome && outcome.ok ? <p role="status">Tags sent to your computer.</p> : null}
      {outcome && !outcome.ok ? <p role="alert">{outcome.error}</p> : null}
    </form>
  );
}

// follow: for tests, a function of {key, onChange} giving a follower.
export function LiveViewerPage({ follow: makeFollow = null }) {
  const [view, setView] = useState(initialView);
  const [keyState, setKeyState] = useState({ taken: false, refused: false });
  const follower = useRef(null);
  useEffect(() => {
    let live = true;
    let f = null;
    (async () => {
      const { key, refused } = await takeKey();
      if (!live) return;
      setKeyState({ taken: true, refused });
      const session = readSession();
      const options = { key, onChange: (v) => live && setView(v) };
      f = makeFollow
        ? makeFollow(options)
        : followLiveSession({
            ...options,
            address: await accountServiceAddress(),
            accessToken: session ? session.accessToken : "",
            request: (path) => api(path, { headers: bearer(readSession()) }),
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
  return (
    <div className="live-viewer-page">
      <h1>Live</h1>
      {keyState.refused ? <p role="alert">{VIEWER_TEXTS.badKey}</p> : null}
      {view.noRelay ? (
        <p>{VIEWER_TEXTS.noRelay}</p>
      ) : (
        <>
          {linkText && view.link !== "connected" ? <p role="status">{linkText}</p> : null}
          {view.none ? <p>{VIEWER_TEXTS.none}</p> : null}
          {view.sessionId && view.private ? (
            <p className="viewer-private">{f && view.unopened === 0 ? "Private session: what shows here is opened with this link's key, on this device." : VIEWER_TEXTS.noKey}</p>
          ) : null}
          {view.inactivityEndsAt ? <p role="alert">{`No one has spoken for a while. The session ends at ${new Date(view.inactivityEndsAt).toLocaleTimeString()}.`}</p> : null}
          {view.ended ? <p role="status">The live session has ended.</p> : null}
          {view.sessionId ? (
            <>
              <section aria-labelledby="viewer-questions">
                <h2 id="viewer-questions">Questions</h2>
                {view.questions.length === 0 ? <p>Questions appear here as they come up.</p> : null}
                <ol className="viewer-questions">
                  {view.questions.map((q) => (
                    <li key={q.id} data-suppressed={q.suppressed ? "" : undefined}>
                      {q.text}
                      {q.suppressed ? " (skipped)" : ""}
                    </li>
                  ))}
                </ol>
              </section>
              <section aria-labelledby="viewer-answers">
                <h2 id="viewer-answers">Answers</h2>
                {view.answers.map((a) => (
                  <article key={a.id} className="answer-card" aria-label={a.question || "Answer"}>
                    {a.question ? <h3>{a.question}</h3> : null}
                    <p className="answer-card-text">{a.text || (a.done ? "" : "Looking in your documents...")}</p>
                  </article>
                ))}
              </section>
              {f && !view.ended ? (
                <>
                  <AskForm follow={f} />
                  <TagForm follow={f} />
                </>
              ) : null}
            </>
          ) : null}
        </>
      )}
    </div>
  );
}
