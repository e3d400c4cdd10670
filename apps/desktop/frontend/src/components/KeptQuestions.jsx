// A private session's questions as it kept them, each with its answer and
// the line naming the file the answer came from, or "No answer".
import { NamedText } from "./Name.jsx";

export function KeptQuestions({ items }) {
  return (
    <ol>
      {items.map((i, n) => (
        <li key={n}>
          <p className="kept-question">{i.question}</p>
          <p className="kept-answer">{typeof i.answer === "string" && i.answer ? i.answer : "No answer"}</p>
          {typeof i.answer === "string" && i.answer && typeof i.source === "string" && i.source ? (
            <p className="kept-source">
              <NamedText value={i.source} />
            </p>
          ) : null}
        </li>
      ))}
    </ol>
  );
}
