// One session kept on the account: its kept conversation (rename a speaker,
// correct a line, delete the session), summary, decisions, action items and
// open questions.
import { useState } from "react";
import { accountGetOffered, accountPost } from "../lib/accountApi.js";
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { accountDelete, Failure, Section, failText } from "../components/settings/common.jsx";
import { DeleteSession, SessionFrame } from "../components/history/SessionFrame.jsx";
import { dateTimeText } from "../lib/time.js";

const texts = (v) => (Array.isArray(v) ? v.filter((t) => typeof t === "string" && t.trim()) : []);

function sessionPath(id) {
  return `/sessions/${encodeURIComponent(id)}`;
}

const deleteSession = (id) => accountDelete(sessionPath(id));

// An inline edit: the text, Save and Cancel; a failure stays beside it.
function EditText({ label, initial, onSave, onDone }) {
  const [value, setValue] = useState(initial);
  const [state, setState] = useState({ busy: false, error: null });
  return (
    <form
      aria-label={label}
      onSubmit={async (e) => {
        e.preventDefault();
        const text = value.trim();
        if (!text) return setState({ busy: false, error: "Write something first." });
        setState({ busy: true, error: null });
        try {
          await onSave(text);
          onDone();
        } catch (err) {
          setState({ busy: false, error: failText(err) });
        }
      }}
    >
      <input aria-label={label} value={value} onChange={(e) => setValue(e.target.value)} />
      <button type="submit" disabled={state.busy}>
        Save
      </button>
      <button type="button" onClick={onDone} disabled={state.busy}>
        Cancel
      </button>
      {state.error ? <span role="alert">{`Couldn't save: ${state.error}`}</span> : null}
    </form>
  );
}

function Conversation({ id, session, refresh }) {
  const [editing, setEditing] = useState(null);
  const speakers = Array.isArray(session.speakers) ? session.speakers.filter((s) => s && typeof s.id === "string") : [];
  const lines = Array.isArray(session.lines) ? session.lines.filter((l) => l && typeof l.id === "string" && typeof l.text === "string") : [];
  const nameOf = (speakerId) => {
    const s = speakers.find((x) => x.id === speakerId);
    return s && typeof s.name === "string" && s.name ? s.name : "Someone";
  };
  const done = () => {
    setEditing(null);
    refresh();
  };
  return (
    <>
      {speakers.length ? (
        <ul aria-label="Speakers">
          {speakers.map((s) =>
            editing === `speaker:${s.id}` ? (
              <li key={s.id}>
                <EditText
                  label={`New name for ${nameOf(s.id)}`}
                  initial={nameOf(s.id)}
                  onSave={(name) => accountPost(`${sessionPath(id)}/speakers`, { speakerId: s.id, name })}
                  onDone={done}
                />
              </li>
            ) : (
              <li key={s.id}>
                {nameOf(s.id)} <button onClick={() => setEditing(`speaker:${s.id}`)}>Rename</button>
              </li>
            ),
          )}
        </ul>
      ) : null}
      {lines.length === 0 ? <p>No conversation was kept for this session.</p> : null}
      <ol aria-label="Conversation">
        {lines.map((l) => (
          <li key={l.id}>
            <strong>{nameOf(l.speakerId)}: </strong>
            {editing === `line:${l.id}` ? (
              <EditText
                label="Corrected line"
                initial={l.text}
                onSave={(text) => accountPost(`${sessionPath(id)}/lines`, { lineId: l.id, text })}
                onDone={done}
              />
            ) : (
              <>
                {l.text} <button onClick={() => setEditing(`line:${l.id}`)}>Correct</button>
              </>
            )}
          </li>
        ))}
      </ol>
    </>
  );
}

function List({ id, title, items }) {
  return (
    <Section id={id} title={title}>
      {items.length ? (
        <ul>
          {items.map((t, i) => (
            <li key={i}>{t}</li>
          ))}
        </ul>
      ) : (
        <p>None.</p>
      )}
    </Section>
  );
}

export function AccountSessionPage({ sessionId }) {
  const client = useQueryClient();
  const key = ["history", "account", sessionId];
  const q = useQuery({ queryKey: key, queryFn: () => accountGetOffered(sessionPath(sessionId)), retry: false });
  const s = q.data;
  let body;
  if (q.status === "error") body = <Failure what="Couldn't load this session" error={q.error} />;
  else if (q.status !== "success") body = <p role="status">Loading...</p>;
  else if (s === null) body = <p>Sessions kept on an account need a Brisvander account online. The account on this computer keeps private sessions only.</p>;
  else
    body = (
      <>
        <Section id="summary" title="Summary">
          {typeof s.startedAt === "string" ? <p>{`Started ${dateTimeText(s.startedAt)}`}</p> : null}
          <p>{typeof s.summary === "string" && s.summary ? s.summary : "No summary yet."}</p>
        </Section>
        <List id="decisions" title="Decisions" items={texts(s.decisions)} />
        <List id="action-items" title="Action items" items={texts(s.actionItems)} />
        <List id="open-questions" title="Open questions" items={texts(s.openQuestions)} />
        <Section id="conversation" title="Kept conversation">
          <Conversation id={sessionId} session={s} refresh={() => client.invalidateQueries({ queryKey: key })} />
        </Section>
        <DeleteSession
          title="Delete this session?"
          body="The session, its conversation and its summary are removed from your account."
          remove={() => deleteSession(sessionId)}
        />
      </>
    );
  return <SessionFrame title={s && typeof s.title === "string" && s.title ? s.title : "Session"}>{body}</SessionFrame>;
}
