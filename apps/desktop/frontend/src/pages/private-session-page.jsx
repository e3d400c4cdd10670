// One private session kept only on this computer: its figures, its
// questions and answers, and the receipt of what left the computer meanwhile.
import { useQuery } from "../lib/queryCache.js";
import { navigate } from "../lib/navigation.js";
import { AppLink } from "../components/shell/AppLink.jsx";
import { bytesText, Failure, Section, useConfirmation } from "../components/settings/common.jsx";
import { privateSessionCalls, receiptRows } from "../components/history/historyCalls.js";
import { durationText, plural, when } from "../components/history/format.js";

function Receipt({ session }) {
  const receipt = useQuery(["history", "receipt", session.id], () => privateSessionCalls.receipt(session), { retry: false });
  if (receipt.status === "error") return <Failure what="Couldn't read what left this computer" error={receipt.error} />;
  if (receipt.status !== "success") return <p role="status">Loading...</p>;
  const rows = receiptRows(receipt.data);
  if (rows.length === 0) return <p>Nothing left this computer during this session.</p>;
  return (
    <table aria-label="What left this computer">
      <thead>
        <tr>
          <th>What</th>
          <th>Direction</th>
          <th>Size</th>
          <th>Transfers</th>
        </tr>
      </thead>
      <tbody>
        {rows.map((r) => (
          <tr key={`${r.category}-${r.direction}`}>
            <td>{r.category}</td>
            <td>{r.direction}</td>
            <td>{bytesText(r.byteCount)}</td>
            <td>{r.events}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function PrivateSessionPage({ sessionId }) {
  const confirm = useConfirmation();
  const detail = useQuery(["history", "private", sessionId], () => privateSessionCalls.get(sessionId), { retry: false });
  const s = detail.data;
  let body;
  if (detail.status === "error") body = <Failure what="Couldn't read this session" error={detail.error} />;
  else if (detail.status !== "success") body = <p role="status">Loading...</p>;
  else if (!s || typeof s !== "object" || !Number.isFinite(s.endedAtMs)) body = <p>This session is no longer kept on this computer.</p>;
  else {
    const items = Array.isArray(s.items) ? s.items.filter((i) => i && typeof i.question === "string") : [];
    body = (
      <>
        <Section id="summary" title="Summary">
          <dl>
            <dt>Ended</dt>
            <dd>{when(s.endedAtMs)}</dd>
            <dt>Length</dt>
            <dd>{durationText(s.durationSeconds)}</dd>
            <dt>Questions</dt>
            <dd>{`${Number(s.questions) || 0}: ${Number(s.answered) || 0} answered, ${Number(s.skipped) || 0} no answer`}</dd>
          </dl>
        </Section>
        <Section id="questions" title="Questions and answers">
          {items.length === 0 ? <p>No question was kept.</p> : null}
          <ol>
            {items.map((i, n) => (
              <li key={n}>
                <p className="kept-question">{i.question}</p>
                <p className="kept-answer">{typeof i.answer === "string" && i.answer ? i.answer : "No answer"}</p>
              </li>
            ))}
          </ol>
        </Section>
        <Section id="receipt" title="What left this computer">
          <Receipt session={{ ...s, id: sessionId }} />
        </Section>
        <button
          onClick={() =>
            confirm.ask({
              title: "Delete this private session?",
              body: `Its summary and ${plural(items.length, "question", "questions")} are removed from this computer.`,
              confirmLabel: "Delete",
              run: async () => {
                await privateSessionCalls.remove(sessionId);
                navigate("/history", { replace: true });
              },
            })
          }
        >
          Delete this session
        </button>
        {confirm.dialog}
      </>
    );
  }
  return (
    <div className="history-page">
      <AppLink to="/history">History</AppLink>
      <h1>Private session</h1>
      {body}
    </div>
  );
}
