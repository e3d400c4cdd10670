// One question with where it came from and, for a weak spot, its last score.
import { feedbackView, originLine, weakSpotBadge } from "../../lib/practice/texts.js";

export function QuestionCard({ question }) {
  const badge = weakSpotBadge(question);
  return (
    <div className="practice-question">
      <p className="practice-origin">{originLine(question)}</p>
      {badge && <span className="practice-badge">{badge}</span>}
      <h3>{question.text}</h3>
    </div>
  );
}

export function FeedbackView({ question, feedback }) {
  const v = feedbackView(question, feedback);
  return (
    <div className="practice-feedback" role="status">
      <p>{v.summary}</p>
      {v.lists.map((l) => (
        <div key={l.title}>
          <h4>{l.title}</h4>
          <ul>
            {l.items.map((s, i) => (
              <li key={i}>{s}</li>
            ))}
          </ul>
        </div>
      ))}
      {v.source && <p className="practice-source">{v.source}</p>}
    </div>
  );
}
