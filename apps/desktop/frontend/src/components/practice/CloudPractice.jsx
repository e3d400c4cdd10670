// Practice with Cloud AI: a mode and the material, started on the account
// service; each session opens on its own page.
import { useState } from "react";
import { accountPost } from "../../lib/accountApi.js";
import { errorText } from "../../lib/bridge.js";
import { navigate } from "../../lib/navigation.js";
import { ErrorMessage } from "../ErrorMessage.jsx";

export const MODES = [
  ["drill", "Drill", "Quick questions, one after another, to build recall."],
  ["mock_interview", "Mock interview", "Paced like a real interview, with harder follow-ups."],
  ["weak_spot", "Weak spots", "Only the topics you have found hard so far."],
  ["reality_replay", "Reality replay", "The real questions you needed help with in past interviews."],
];

export function sessionRequest({ mode, material, role, knowledgeBaseId, topic }) {
  if (material === "role") return { mode, material: { kind: "role", role: role.trim() } };
  const body = { mode, material: { kind: "documents", knowledgeBaseId } };
  if (mode !== "weak_spot") body.material.topic = topic.trim();
  return body;
}

export function CloudPractice({ initialMode = "drill", post = accountPost }) {
  const [mode, setMode] = useState(MODES.some(([m]) => m === initialMode) ? initialMode : "drill");
  const [material, setMaterial] = useState("role");
  const [role, setRole] = useState("");
  const [knowledgeBaseId, setKnowledgeBaseId] = useState("");
  const [topic, setTopic] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const ready =
    material === "role" ? role.trim() !== "" : knowledgeBaseId.trim() !== "" && (mode === "weak_spot" || topic.trim() !== "");

  const start = async () => {
    if (!ready || busy) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await post("/practice/sessions", sessionRequest({ mode, material, role, knowledgeBaseId: knowledgeBaseId.trim(), topic }));
      if (!answer || typeof answer.sessionId !== "string" || !/^[A-Za-z0-9_-]{1,128}$/.test(answer.sessionId)) {
        throw new Error("The practice session could not be started.");
      }
      navigate("/practice/" + answer.sessionId);
    } catch (e) {
      setError("Couldn't start the practice session. " + (errorText(e) || "Try again."));
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="practice-cloud">
      <fieldset>
        <legend>Mode</legend>
        {MODES.map(([id, label, text]) => (
          <label key={id}>
            <input type="radio" name="practice-mode" value={id} checked={mode === id} onChange={() => setMode(id)} /> <strong>{label}</strong>
            <span className="choice-description"> {text}</span>
          </label>
        ))}
      </fieldset>
      <fieldset>
        <legend>Material</legend>
        <label>
          <input type="radio" name="practice-material" checked={material === "role"} onChange={() => setMaterial("role")} /> A role description
        </label>
        <label>
          <input type="radio" name="practice-material" checked={material === "documents"} onChange={() => setMaterial("documents")} /> My documents
        </label>
      </fieldset>
      {material === "role" ? (
        <label>
          Role <textarea value={role} maxLength={8000} onChange={(e) => setRole(e.target.value)} />
        </label>
      ) : (
        <>
          <label>
            Knowledge base <input value={knowledgeBaseId} maxLength={128} onChange={(e) => setKnowledgeBaseId(e.target.value)} />
          </label>
          {mode !== "weak_spot" && (
            <label>
              Topic <input value={topic} maxLength={200} onChange={(e) => setTopic(e.target.value)} />
            </label>
          )}
        </>
      )}
      {error && <ErrorMessage>{error}</ErrorMessage>}
      <button type="button" className="primary" onClick={start} disabled={!ready || busy}>
        Start practice
      </button>
    </section>
  );
}
