// One private session kept only on this computer: its figures, its
// questions and answers, and the receipt of what left the computer meanwhile.
import { useQuery } from "@tanstack/react-query";
import { Failure, Section } from "../components/settings/common.jsx";
import { EgressTable } from "../components/settings/EgressTable.jsx";
import { DeleteSession, SessionFrame } from "../components/history/SessionFrame.jsx";
import { KeptQuestions } from "../components/KeptQuestions.jsx";
import { privateSessionCalls, receiptRows } from "../components/history/historyCalls.js";
import { durationText, plural, privateSessionKind, sessionTitle, when } from "../components/history/format.js";

function Receipt({ session }) {
  const receipt = useQuery({ queryKey: ["history", "receipt", session.id], queryFn: () => privateSessionCalls.receipt(session), retry: false });
  if (receipt.status === "error") return <Failure what="Couldn't read what left this computer" error={receipt.error} />;
  if (receipt.status !== "success") return <p role="status">Loading...</p>;
  if (receiptRows(receipt.data).length === 0) return <p>Nothing left this computer during this session.</p>;
  return <EgressTable label="What left this computer" rows={receipt.data} />;
}

// "3 asked, 2 answered, 1 without an answer"; the last part only when some went unanswered.
function questionsText(s) {
  const asked = Number(s.questions) || 0;
  const skipped = Number(s.skipped) || 0;
  if (asked === 0) return "None asked";
  const text = `${asked} asked, ${Number(s.answered) || 0} answered`;
  return skipped > 0 ? `${text}, ${skipped} without an answer` : text;
}

export function PrivateSessionPage({ sessionId }) {
  const detail = useQuery({ queryKey: ["history", "private", sessionId], queryFn: () => privateSessionCalls.get(sessionId), retry: false });
  const s = detail.data;
  let body;
  let title = "Private session";
  if (detail.status === "error") body = <Failure what="Couldn't read this session" error={detail.error} />;
  else if (detail.status !== "success") body = <p role="status">Loading...</p>;
  else if (!s || typeof s !== "object" || !Number.isFinite(s.endedAtMs)) body = <p>This session is no longer kept on this computer.</p>;
  else {
    title = sessionTitle(privateSessionKind(s), s.startedAtMs, s.endedAtMs);
    const items = Array.isArray(s.items) ? s.items.filter((i) => i && typeof i.question === "string") : [];
    body = (
      <>
        <Section id="summary" title="Summary">
          <dl>
            <dt>Ended</dt>
            <dd>
              {s.endedUnexpectedly === true ? `${when(s.endedAtMs)}, unexpectedly` : s.pageStopped === true ? `${when(s.endedAtMs)}, when its page stopped` : when(s.endedAtMs)}
            </dd>
            <dt>Length</dt>
            <dd>{durationText(s.durationSeconds)}</dd>
            <dt>Questions</dt>
            <dd>{questionsText(s)}</dd>
          </dl>
        </Section>
        {s.endedUnexpectedly === true ? (
          <p>This session ended unexpectedly: Brisvander or its window closed while it ran. What was said until then is kept.</p>
        ) : s.pageStopped === true ? (
          <p>This session stopped when Brisvander's page stopped working, and the page was loaded again. What was said until then is kept.</p>
        ) : null}
        <Section id="questions" title="Questions and answers">
          {items.length === 0 ? <p>No question was kept.</p> : null}
          <KeptQuestions items={items} />
        </Section>
        <Section id="receipt" title="What left this computer">
          <Receipt session={{ ...s, id: sessionId }} />
        </Section>
        <DeleteSession
          title="Delete this private session?"
          body={`Its summary and ${plural(items.length, "question", "questions")} are removed from this computer.`}
          remove={() => privateSessionCalls.remove(sessionId)}
        />
      </>
    );
  }
  return <SessionFrame title={title}>{body}</SessionFrame>;
}
