// One question with where it came from and, for a weak spot, its last score.
import { feedbackView, originLine, TEXTS, weakSpotBadge } from "../../lib/practice/texts.js";
import { NamedText } from "../Name.jsx";

export function QuestionCard({ question }) {
  const badge = weakSpotBadge(question);
  return (
    <div className="practice-question">
      <p className="practice-origin">
        <NamedText value={originLine(question)} />
      </p>
      {badge && <span className="practice-badge">{badge}</span>}
      <h3>{question.text}</h3>
    </div>
  );
}

// answer: the answer that was checked, kept in sight beside its feedback.
export function FeedbackView({ question, feedback, answer = "" }) {
  const v = feedbackView(question, feedback);
  return (
    <div className="practice-feedback" role="status">
      {answer.trim() !== "" && (
        <div className="practice-answer">
          <h4>{TEXTS.answer}</h4>
          <p>{answer}</p>
        </div>
      )}
      {/* Where the keyboard goes once the answer is checked. */}
      <p data-focus-entry="">
        <NamedText value={v.summary} />
      </p>
      {v.lists.map((l) => (
        <div key={l.title}>
          <h4>
            <NamedText value={l.title} />
          </h4>
          <ul>
            {l.items.map((s, i) => (
              <li key={i}>{s}</li>
            ))}
          </ul>
        </div>
      ))}
      {v.source && (
        <p className="practice-source">
          <NamedText value={v.source} />
        </p>
      )}
    </div>
  );
}
