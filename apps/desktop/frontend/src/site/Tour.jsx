import { useState } from "react";
import { Screenshot } from "./Screenshot.jsx";

// The product tour: one step per screen of the program, each with its
// screenshot, in the light and the dark theme.
export const TOUR_STEPS = [
  ["live-answers", "Answers while you talk", "Each question of the call gets a short answer card, drawn first from the passage of your own files that answers it."],
  ["sources", "Where each answer comes from", "Every passage names its file and its lines or page; open the file to read the passage in its place."],
  ["ask", "Ask your files", "Type a question in Knowledge and get the passages of your folders that answer it, best first, or the closest ones when none comes close."],
  ["practice", "Practice out loud", "Questions from your notes and session files, answered by voice or typing and checked against your notes."],
  ["private", "Private sessions", "A private session stays on this computer, with its questions, its answers and a record of everything that left the computer meanwhile."],
  ["phone", "A second screen", "A phone signed in to a remote account follows the session and sends questions back. Phones can't sign in to this version yet."],
];

export function Tour({ only, interactive = false }) {
  const [theme, setTheme] = useState(null);
  const steps = only ? TOUR_STEPS.filter(([name]) => only.includes(name)) : TOUR_STEPS;
  return (
    <>
    {interactive ? (
      <div className="site-tour-theme" role="group" aria-label="Screenshots">
        {[["light", "Light"], ["dark", "Dark"]].map(([t, label]) => (
          <button key={t} type="button" aria-pressed={theme === t} onClick={() => setTheme(t)}>{label}</button>
        ))}
      </div>
    ) : null}
    <ol className="site-tour">
      {steps.map(([name, title, text]) => (
        <li key={name} id={`tour-${name}`}>
          <Screenshot path={`/tour/${name}`} theme={theme} />
          <h3>{title}</h3>
          <p>{text}</p>
        </li>
      ))}
    </ol>
    </>
  );
}

export function ProductTourPage({ page }) {
  return (
    <article className="site-article">
      <h1>{page.title}</h1>
      <p className="site-lead">{page.description}</p>
      <div data-island="tour">
        <Tour />
      </div>
    </article>
  );
}
