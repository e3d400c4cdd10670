// Drafts an interview answer in four parts. Nothing leaves the page.
import { useState } from "react";

export const STAR_PARTS = [
  ["situation", "Situation", "Where and when, in one sentence."],
  ["task", "Task", "What you had to achieve."],
  ["action", "Action", "What you did yourself, step by step."],
  ["result", "Result", "What changed, with a number if you have one."],
];

export function starAnswer(parts) {
  return STAR_PARTS.map(([key]) => (parts[key] || "").trim())
    .filter(Boolean)
    .map((t) => (/[.!?]$/.test(t) ? t : `${t}.`))
    .join(" ");
}

const words = (t) => (t.trim() ? t.trim().split(/\s+/).length : 0);

export function StarBuilder() {
  const [parts, setParts] = useState({});
  const [copied, setCopied] = useState(null);
  const answer = starAnswer(parts);
  const missing = STAR_PARTS.filter(([key]) => !(parts[key] || "").trim()).map(([, label]) => label);
  const n = words(answer);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(answer);
      setCopied("Copied.");
    } catch {
      setCopied("Couldn't copy: select the answer and copy it yourself.");
    }
  };
  return (
    <form className="site-form" onSubmit={(e) => e.preventDefault()}>
      {STAR_PARTS.map(([key, label, hint]) => (
        <label key={key}>
          <span>{label}</span>
          <small>{hint}</small>
          <textarea rows={3} value={parts[key] || ""} onChange={(e) => { setCopied(null); setParts({ ...parts, [key]: e.target.value }); }} />
        </label>
      ))}
      <h2>Your answer</h2>
      {answer ? <p className="site-answer" aria-live="polite">{answer}</p> : <p>Fill in the four parts to see your answer.</p>}
      {answer && missing.length ? <p>Still missing: {missing.join(", ")}.</p> : null}
      {answer ? <p>{n} words, about {Math.max(1, Math.round(n / 130))} minute{Math.round(n / 130) > 1 ? "s" : ""} spoken.</p> : null}
      <button type="button" disabled={!answer} onClick={copy}>Copy the answer</button>
      {copied ? <p role="status">{copied}</p> : null}
    </form>
  );
}
