import { useState } from "react";

// The product tour: one step per screen of the program, each with its
// screenshot in the light and the dark theme where one was taken.
export const TOUR_STEPS = [
  ["live-answers", "Answers while you talk", "Each question of the call gets a short answer card from your own files, with the passages behind it."],
  ["sources", "Where each answer comes from", "Open an answer's sources to read the passages it rests on before you say it."],
  ["ask", "Ask your files", "Type a question in Knowledge and get the answer from your kept folders and notes."],
  ["practice", "Practice out loud", "Questions from your notes and session files, answered by voice or typing and checked against your notes."],
  ["private", "Private sessions", "A private session stays on this computer, sealed, with a record of everything that left it."],
  ["phone", "A second screen", "With a remote account, follow the session on your phone and send questions back."],
];

// Names of the screenshots committed under /tour/.
export const TOUR_SHOTS = new Set([]);

export function Tour({ only, interactive = false }) {
  const [theme, setTheme] = useState(null);
  const steps = only ? TOUR_STEPS.filter(([name]) => only.includes(name)) : TOUR_STEPS;
  const shown = steps.some(([name]) => TOUR_SHOTS.has(name));
  return (
    <>
    {interactive && shown ? (
      <div className="site-tour-theme" role="group" aria-label="Screenshots">
        {[["light", "Light"], ["dark", "Dark"]].map(([t, label]) => (
          <button key={t} type="button" aria-pressed={theme === t} onClick={() => setTheme(t)}>{label}</button>
        ))}
      </div>
    ) : null}
    <ol className="site-tour">
      {steps.map(([name, title, text]) => (
        <li key={name} id={`tour-${name}`}>
          {TOUR_SHOTS.has(name) ? (
            <picture>
              {theme === null ? <source srcSet={`/tour/${name}-dark.webp`} media="(prefers-color-scheme: dark)" /> : null}
              <img src={`/tour/${name}-${theme || "light"}.webp`} alt={title} loading="lazy" width="1280" height="800" />
            </picture>
          ) : null}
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
