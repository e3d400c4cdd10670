// Past sessions as rows, on Home and in History alike: each titled by its
// kind and the date and time it started, the whole row leading to it, its
// figures at the row's end.
import { AppLink } from "../shell/AppLink.jsx";
import { durationText, plural, privateSessionKind, sessionTitle } from "./format.js";
import { whenText } from "../../lib/time.js";

function figures(s) {
  const answered = Number(s.answered) || 0;
  return `${durationText(s.durationSeconds)}, ${plural(Number(s.questions) || 0, "question", "questions")}, ${answered} answered${
    s.endedUnexpectedly === true ? ", ended unexpectedly" : s.pageStopped === true ? ", stopped with its page" : ""
  }`;
}

export function PrivateSessionRows({ sessions, label = "Private sessions" }) {
  return (
    <ul aria-label={label} className="rows session-rows">
      {sessions.map((s) => (
        <li key={s.id} className="row-item">
          <span className="row-label">
            <AppLink className="row-title" to={`/history/this-computer/${encodeURIComponent(s.id)}`}>
              {sessionTitle(privateSessionKind(s), s.startedAtMs, s.endedAtMs)}
            </AppLink>
          </span>
          <span className="row-value">{figures(s)}</span>
        </li>
      ))}
    </ul>
  );
}

// The account's sessions: its own title, and when it started where known.
export function AccountSessionRows({ sessions, label = "Sessions on your account" }) {
  return (
    <ul aria-label={label} className="rows session-rows">
      {sessions.map((s) => (
        <li key={s.id} className="row-item">
          <span className="row-label">
            <AppLink className="row-title" to={`/history/${encodeURIComponent(s.id)}`}>
              {typeof s.title === "string" && s.title ? s.title : "A session"}
            </AppLink>
          </span>
          <span className="row-value">{typeof s.startedAt === "string" ? whenText(s.startedAt) : ""}</span>
        </li>
      ))}
    </ul>
  );
}
