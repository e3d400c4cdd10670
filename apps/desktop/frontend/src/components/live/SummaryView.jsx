// "Session ended": the reason, the figures, the lines and where to go next.
import { navigate } from "../../lib/navigation.js";
import { summaryButtons, summaryLines } from "../../lib/live/summary.js";
import { ErrorMessage } from "../ErrorMessage.jsx";
import { KeptQuestions } from "../KeptQuestions.jsx";
import { RemoveWhatCantBeOpened } from "../RemoveWhatCantBeOpened.jsx";
import { readSession } from "../../lib/session.js";
import { dateTimeText } from "../../lib/time.js";

export function SummaryView({ summary, live }) {
  const figures = [
    ["Duration", summary.duration],
    ["Questions", summary.questions],
    ["Answered", summary.answered],
    ["No answer", summary.unanswered],
  ];
  const buttons = summaryButtons(summary);
  return (
    <section className="live-summary" aria-labelledby="summary-title">
      <h2 id="summary-title" data-focus-entry="">
        {summary.title}
      </h2>
      <p>
        {summary.typeLabel}
        {summary.startedAt ? `, started ${dateTimeText(summary.startedAt)}` : ""}
      </p>
      {summary.reasonLines.map((l) => (
        <p key={l} className="live-summary-reason">
          {l}
        </p>
      ))}
      <dl className="live-summary-figures">
        {figures.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{String(v)}</dd>
          </div>
        ))}
      </dl>
      {summaryLines(summary).map((l) => (
        <p key={l}>{l}</p>
      ))}
      {summary.keptLost && summary.keptRefusedForKey ? <RemoveWhatCantBeOpened workspaceId={readSession()?.workspaceId} /> : null}
      {summary.privateSession && summary.items && summary.items.length > 0 && (
        <section className="live-summary-questions" aria-labelledby="summary-questions-title">
          <h3 id="summary-questions-title">Questions and answers</h3>
          <KeptQuestions items={summary.items} />
        </section>
      )}
      {summary.offerDelete && (
        <label>
          <input type="checkbox" checked={summary.deleteTicked} onChange={(e) => live.setDeleteTicked(e.target.checked)} /> Delete this session
        </label>
      )}
      {summary.deleteError && <ErrorMessage>{summary.deleteError}</ErrorMessage>}
      {summary.privateKept === "failed" && summary.privateSaveFailed && (
        <button type="button" onClick={() => live.retrySave()}>
          Try again
        </button>
      )}
      {/* Where to go next leads; with nowhere to go, Close does. */}
      <div className="button-row">
        {buttons.map((b, i) => (
          <button
            key={b.label}
            type="button"
            className={i === 0 ? "primary" : undefined}
            onClick={async () => {
              if (await live.closeSummary()) navigate(b.to);
            }}
          >
            {b.label}
          </button>
        ))}
        <button type="button" className={buttons.length === 0 ? "primary" : undefined} onClick={() => live.closeSummary()}>
          Close
        </button>
      </div>
    </section>
  );
}
