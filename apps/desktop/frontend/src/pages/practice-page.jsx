// The practice page: on the desktop with English as the live language,
// practice on this computer. Practice with Cloud AI is not offered: its
// sessions have no page in this version, so a start could lead nowhere.
import { useEffect } from "react";
import { isDesktop } from "../lib/bridge.js";
import { readLiveSettings } from "../lib/liveSettings.js";
import { readSession } from "../lib/session.js";
import { useLiveOffers } from "../lib/cloudAnswers.js";
import { AppLink } from "../components/shell/AppLink.jsx";
import { LocalPractice } from "../components/practice/LocalPractice.jsx";

export const NOT_HERE_TEXTS = {
  browser: "Practice runs in the Brisvander desktop app, on the computer that keeps your notes.",
  language: "Practice on this computer asks and checks its questions in English, and your live language is another one. Choose English as the live language to practise here.",
};

// A link's source (the summary's "/practice?source=local") names no choice
// any more: it is taken out of the address, the rest kept.
function dropQuerySource() {
  const params = new URLSearchParams(window.location.search);
  if (!params.has("source")) return;
  params.delete("source");
  const rest = params.toString();
  window.history.replaceState(window.history.state, "", window.location.pathname + (rest ? "?" + rest : "") + window.location.hash);
}

export function PracticePage({ local: localProps = {} }) {
  const desktop = isDesktop();
  const session = readSession();
  const keptEnglish = String(readLiveSettings(session ? session.workspaceId : "").liveLanguage || "en").startsWith("en");
  // Without cloud speech on the account every session is heard in English, as
  // Settings, Answers says with no other choice: a language kept from before
  // is not the live language then. Until the account says, nothing is said.
  const offers = useLiveOffers();
  const english = keptEnglish || (!!offers && !offers.cloudSpeech);
  const waiting = !keptEnglish && offers === undefined;
  useEffect(() => dropQuerySource(), []);

  return (
    <div className="practice-page">
      <h1>Practice</h1>
      {desktop && english ? (
        <LocalPractice {...localProps} />
      ) : desktop && waiting ? null : desktop ? (
        <p>
          {NOT_HERE_TEXTS.language} <AppLink to="/settings/answers">Go to Settings, Answers</AppLink>
        </p>
      ) : (
        <p>{NOT_HERE_TEXTS.browser}</p>
      )}
    </div>
  );
}
