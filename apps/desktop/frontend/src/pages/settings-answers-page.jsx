// Answers: the settings the live page starts its next session with.
import { useEffect, useState } from "react";
import { LIVE_SETTINGS, readLiveSettings, rememberedLiveSettings, subscribeLiveSettings, writeLiveSetting } from "../lib/liveSettings.js";
import { useLiveOffers } from "../lib/cloudAnswers.js";
import { useSession } from "../lib/useSession.js";
import { Section } from "../components/settings/common.jsx";
import { ErrorMessage } from "../components/ErrorMessage.jsx";
import { Select } from "../components/Select.jsx";

const FIELDS = [
  ["liveLanguage", "Live language", "The language spoken in your calls. Languages other than English use cloud speech to text."],
  ["speech", "Speech to text", "Where what is said turns into text."],
  ["answerSource", "Answer source", "Where answers come from."],
  ["answerStyle", "Answer style", null],
  ["codeLanguage", "Code language", "The language of code in answers."],
  ["micQuestions", "Answer my own questions", "Questions you ask yourself on your microphone."],
  ["cloudSpeechProvider", "Cloud speech to text", "The service tried first when speech to text runs in the cloud."],
];

// The live language's help where speech turns into text on this computer only.
const SPEECH_HERE_HELP = "The language spoken in your calls. This computer turns English into text.";

export function SettingsAnswersPage() {
  const { session } = useSession();
  const workspaceId = session && session.workspaceId;
  const [settings, setSettings] = useState(() => readLiveSettings(workspaceId));
  const [error, setError] = useState(null);
  // Without Cloud AI on the account, answers come from this computer only;
  // without cloud speech, what is said turns into text here, in English,
  // whatever the kind of session: there is no place to choose.
  // Until the account has said (undefined), only what works on every
  // account is offered, beside a choice the user made and kept: its answer
  // then adds choices and takes none away.
  const offers = useLiveOffers();
  const unsaid = offers === undefined;
  const cloud = offers ? offers.cloudAnswers : null;
  const speechHere = !!offers && !offers.cloudSpeech;
  const kept = unsaid ? rememberedLiveSettings(workspaceId) : {};
  const here = (field, value) => (unsaid ? [value, kept[field]].filter(Boolean) : [value]);
  const shown = {
    ...settings,
    ...(cloud === false || unsaid ? { answerSource: kept.answerSource || "private" } : {}),
    ...(speechHere || unsaid ? { liveLanguage: kept.liveLanguage || "en", speech: kept.speech || "computer" } : {}),
  };
  const HERE_ONLY = {
    answerSource: cloud === false || unsaid ? here("answerSource", "private") : null,
    liveLanguage: speechHere || unsaid ? here("liveLanguage", "en") : null,
    speech: speechHere || unsaid ? here("speech", "computer") : null,
  };
  const values = (field) => (HERE_ONLY[field] ? LIVE_SETTINGS[field].values.filter(([v]) => HERE_ONLY[field].includes(v)) : LIVE_SETTINGS[field].values);
  const fields = FIELDS.filter(([field]) => !((speechHere || unsaid) && field === "cloudSpeechProvider")).map(([field, label, help]) =>
    speechHere && field === "liveLanguage" ? [field, label, SPEECH_HERE_HELP] : [field, label, help],
  );
  useEffect(() => {
    setSettings(readLiveSettings(workspaceId));
    return subscribeLiveSettings((ws) => ws === workspaceId && setSettings(readLiveSettings(workspaceId)));
  }, [workspaceId]);
  return (
    <Section id="answers" title="Answers">
      <p>These apply to your next live session.</p>
      {/* Each setting a row, as on the other settings pages: its name and what it is for, then its choice. */}
      <ul className="rows" aria-label="Answer settings">
        {fields.map(([field, label, help]) => {
          const options = values(field).map(([v, text]) => ({ value: v, label: text }));
          const described = help ? `answers-${field}-help` : undefined;
          return (
            <li className="row-item" key={field}>
              <span className="row-label">
                <label htmlFor={`answers-${field}`}>{label}</label>
                {help ? (
                  <small id={described} className="row-detail">
                    {help}
                  </small>
                ) : null}
              </span>
              <span className="row-value">
                {/* A setting with one choice is said, not offered as a drop-down of one. */}
                {options.length === 1 ? (
                  <output id={`answers-${field}`} name={field} aria-describedby={described}>
                    {options[0].label}
                  </output>
                ) : (
                  <Select
                    id={`answers-${field}`}
                    name={field}
                    value={shown[field]}
                    aria-describedby={described}
                    options={options}
                    onChange={(v) => {
                      try {
                        writeLiveSetting(workspaceId, field, v);
                        setError(null);
                      } catch (err) {
                        setError(err.message);
                      }
                      setSettings(readLiveSettings(workspaceId));
                    }}
                  />
                )}
              </span>
            </li>
          );
        })}
      </ul>
      {shown.answerSource === "private" ? (
        <p>{cloud === false || unsaid ? "Private sessions run in English on this computer only." : "Private sessions run in English on this computer only; nothing goes to Cloud AI unless you ask for it on an answer."}</p>
      ) : null}
      {error ? <ErrorMessage>{error}</ErrorMessage> : null}
    </Section>
  );
}
