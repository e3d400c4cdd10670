// One answer card: the question, the streamed answer and what can be done with it.
import { CODE_LANGUAGES } from "../../lib/liveSettings.js";
import { cardSourceText } from "../../lib/live/cardSources.js";
import { closestText } from "../../lib/live/verdict.js";
import { NamedText } from "../Name.jsx";
import { ErrorMessage } from "../ErrorMessage.jsx";
import { Select } from "../Select.jsx";

const STYLES = [
  ["again", "Again"],
  ["brief", "Shorter"],
  ["detailed", "More detail"],
];

// A failed download of the on-device models, as a card shows it, in the
// banner's words for its cause.
export function modelNoticeText(notice) {
  if (notice.noSpace && Number.isFinite(Number(notice.noSpace.needBytes)) && Number(notice.noSpace.needBytes) > 0) {
    const gb = Math.ceil((Number(notice.noSpace.needBytes) / 1e9) * 10) / 10;
    return `The on-device models' download failed: they need ${gb} GB more free space, so answers from this computer may be missing.`;
  }
  if (notice.offline) return "The on-device models are waiting for the internet, so answers from this computer may be missing.";
  return "The on-device models' download failed, so answers from this computer may be missing.";
}

export function AnswerCard({ card, live }) {
  const finished = card.done && !card.streaming;
  // A card that holds its answer says below it what the answer came without.
  const answered = Boolean(card.text || card.instantText);
  const readiness = answered ? card.readinessAnswered || null : card.readiness;
  // Only the nearest passage, no answer: shown apart, never as one.
  const closest = !answered && card.closest ? card.closest : null;
  return (
    <article className="answer-card" data-card={card.id} data-done={card.done ? "" : undefined} data-closest={closest ? "" : undefined} aria-label={card.question}>
      <h3>{card.question}</h3>
      {card.askedEarlier && <p className="answer-card-earlier">Asked earlier</p>}
      {card.correctedTo && <p className="answer-card-earlier">{`Corrected on your phone to: ${card.correctedTo}`}</p>}
      {card.unsure && <p className="answer-card-unsure">This may not have been a question.</p>}
      {card.notice && <p role="status">{card.notice}</p>}
      {readiness && !answered && (
        <p role="status" className="answer-card-readiness">
          {readiness}
        </p>
      )}
      {card.modelNotice && <p className="answer-card-model-notice">{modelNoticeText(card.modelNotice)}</p>}
      {card.instantText && card.text !== card.instantText && <p className="answer-card-instant">{card.instantText}</p>}
      {card.text && <p className="answer-card-text">{card.text}</p>}
      {closest && <p className="answer-card-closest">{closestText(closest)}</p>}
      {readiness && answered && <p className="answer-card-readiness">{readiness}</p>}
      {card.reshapeError && <ErrorMessage className="answer-card-reshape-error">{card.reshapeError}</ErrorMessage>}
      {!card.streaming && !card.error && cardSourceText(card) && (
        <p className="answer-card-source">
          <NamedText value={cardSourceText(card)} />
        </p>
      )}
      {card.streaming && <p role="status">{card.slow ? "Still working on this answer..." : "Answering..."}</p>}
      {card.error && <ErrorMessage className="answer-card-error">{card.error}</ErrorMessage>}
      {card.notesQuestions && card.notesQuestions.length > 0 && (
        <section className="answer-card-notes" aria-label="Your notes on this question">
          <h4>Your notes on this question</h4>
          <ul>
            {card.notesQuestions.map((n) => (
              <li key={n.id}>{n.text}</li>
            ))}
          </ul>
        </section>
      )}
      {card.cloudOffer && card.cloudOffer.offered && (
        <div className="answer-card-cloud">
          <p>{`${card.cloudOffer.passages && card.cloudOffer.passages.length ? "Cloud AI can answer this from your synced knowledge." : "Cloud AI can answer this from the question alone."}${card.cloudOffer.withheld ? ` ${card.cloudOffer.withheld} passages from this computer stay here.` : ""}`}</p>
          <button type="button" onClick={() => live.askCloud(card.id)}>
            Ask Cloud AI
          </button>
        </div>
      )}
      {finished && card.followUps.length > 0 && !card.followUpAsked && (
        <ul className="answer-card-followups" aria-label="Follow-up questions">
          {card.followUps.map((f) => (
            <li key={f}>
              <button type="button" onClick={() => live.followUp(card.id, f)}>
                {f}
              </button>
            </li>
          ))}
        </ul>
      )}
      {finished && !card.cloudOffer && (
        <div className="answer-card-actions">
          {(!card.reshapeable ? [] : card.error ? (card.reaskable ? [["again", "Ask again"]] : []) : STYLES).map(([style, label]) => (
            <button key={style} type="button" onClick={() => live.reshape(card.id, { style: style === "again" ? null : style })}>
              {label}
            </button>
          ))}
          {card.reshapeable && !card.error && card.text.includes("```") && (
            <Select
              aria-label="Code language"
              value=""
              placeholder="Show the code in..."
              options={CODE_LANGUAGES.filter(([v]) => v !== "auto").map(([v, label]) => ({ value: v, label }))}
              onChange={(v) => live.reshape(card.id, { codeLanguage: v })}
            />
          )}
          {/* Only an answer can be rated. */}
          {!card.error && answered && (
            <>
              <button type="button" aria-pressed={card.feedback === "up"} onClick={() => live.feedback(card.id, "up")}>
                Helpful
              </button>
              <button type="button" aria-pressed={card.feedback === "down"} onClick={() => live.feedback(card.id, "down")}>
                Not helpful
              </button>
            </>
          )}
        </div>
      )}
    </article>
  );
}
