// Answers: the settings the live page starts its next session with.
import { useEffect, useState } from "react";
import { LIVE_SETTINGS, readLiveSettings, subscribeLiveSettings, writeLiveSetting } from "../lib/liveSettings.js";
import { useCloudAnswers } from "../lib/cloudAnswers.js";
import { useSession } from "../lib/useSession.js";
import { Section } from "../components/settings/common.jsx";

const FIELDS = [
  ["liveLanguage", "Live language", "The language spoken in your calls. Languages other than English use cloud speech to text."],
  ["speech", "Speech to text", "Where what is said turns into text."],
  ["answerSource", "Answer source", "Where answers come from."],
  ["answerStyle", "Answer style", null],
  ["codeLanguage", "Code language", "The language of code in answers."],
  ["micQuestions", "Answer my own questions", "Questions you ask yourself on your microphone."],
  ["cloudSpeechProvider", "Cloud speech to text", "The service tried first when speech to text runs in the cloud."],
];

export function SettingsAnswersPage() {
  const { session } = useSession();
  const workspaceId = session && session.workspaceId;
  const [settings, setSettings] = useState(() => readLiveSettings(workspaceId));
  const [error, setError] = useState(null);
  // Without Cloud AI on the account, answers come from this computer only.
  const cloud = useCloudAnswers();
  const shown = cloud === false ? { ...settings, answerSource: "private" } : settings;
  const values = (field) => (cloud === false && field === "answerSource" ? LIVE_SETTINGS[field].values.filter(([v]) => v === "private") : LIVE_SETTINGS[field].values);
  useEffect(() => {
    setSettings(readLiveSettings(workspaceId));
    return subscribeLiveSettings((ws) => ws === workspaceId && setSettings(readLiveSettings(workspaceId)));
  }, [workspaceId]);
  return (
    <Section id="answers" title="Answers">
      <p>These apply to your next live session.</p>
      {FIELDS.map(([field, label, help]) => (
        <p key={field}>
          <label>
            {label}{" "}
            <select
              name={field}
              value={shown[field]}
              onChange={(e) => {
                try {
                  writeLiveSetting(workspaceId, field, e.target.value);
                  setError(null);
                } catch (err) {
                  setError(err.message);
                }
                setSettings(readLiveSettings(workspaceId));
              }}
            >
              {values(field).map(([value, text]) => (
                <option key={value} value={value}>
                  {text}
                </option>
              ))}
            </select>
          </label>
          {help ? <small> {help}</small> : null}
        </p>
      ))}
      {shown.answerSource === "private" ? <p>Private sessions run in English on this computer only; nothing goes to Cloud AI unless you ask for it on an answer.</p> : null}
      {error ? <p role="alert">{error}</p> : null}
    </Section>
  );
}
