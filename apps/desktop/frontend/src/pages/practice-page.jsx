// The practice page: Cloud AI practice through the account service, or, on
// the desktop with English as the live language, practice on this computer.
import { useEffect, useState } from "react";
import { isDesktop } from "../lib/bridge.js";
import { useCloudAnswers } from "../lib/cloudAnswers.js";
import { readLiveSettings } from "../lib/liveSettings.js";
import { readSession } from "../lib/session.js";
import { CloudPractice } from "../components/practice/CloudPractice.jsx";
import { LocalPractice } from "../components/practice/LocalPractice.jsx";

export const SOURCE_KEY = "brisvander.practiceSource";

function storedSource() {
  try {
    return localStorage.getItem(SOURCE_KEY) === "local" ? "local" : "cloud";
  } catch {
    return "cloud";
  }
}

function storeSource(source) {
  try {
    localStorage.setItem(SOURCE_KEY, source === "local" ? "local" : "cloud");
  } catch {
    // The choice then holds for this visit only.
  }
}

// The query's source is taken once, stored, and removed from the address.
function takeQuerySource(search) {
  const params = new URLSearchParams(search || "");
  if (!params.has("source")) return null;
  const source = params.get("source") === "local" ? "local" : "cloud";
  params.delete("source");
  const rest = params.toString();
  window.history.replaceState(window.history.state, "", window.location.pathname + (rest ? "?" + rest : "") + window.location.hash);
  return source;
}

export function PracticePage({ search = typeof window !== "undefined" ? window.location.search : "", local: localProps = {} }) {
  const desktop = isDesktop();
  const session = readSession();
  const english = String(readLiveSettings(session ? session.workspaceId : "").liveLanguage || "en").startsWith("en");
  const offersLocal = desktop && english;
  const params = new URLSearchParams(search || "");
  const [source, setSource] = useState(() => {
    const fromQuery = takeQuerySource(search);
    if (fromQuery) storeSource(fromQuery);
    return fromQuery || storedSource();
  });
  useEffect(() => {
    if (!offersLocal && source === "local") setSource("cloud");
  }, [offersLocal, source]);
  const choose = (s) => {
    setSource(s);
    storeSource(s);
  };
  // An account without Cloud AI practises on this computer only. Until the
  // account has said, a page that could practise either way offers neither:
  // the account on this computer would otherwise show Cloud AI a moment.
  const cloud = useCloudAnswers();
  // A read that failed (null) still offers Cloud AI, which says why it can't start.
  const offersCloud = cloud !== false;
  const asking = offersLocal && cloud === undefined;
  const useLocal = offersLocal && (source === "local" || !offersCloud);

  return (
    <div className="practice-page">
      <h1>Practice</h1>
      {/* Progress and the debrief after a real interview are not in this version: practice is the page. */}
      {asking ? (
        <p role="status">Loading...</p>
      ) : (
        <>
          {offersLocal && offersCloud && (
            <fieldset>
              <legend>Practice source</legend>
              <label>
                <input type="radio" name="practice-source" checked={!useLocal} onChange={() => choose("cloud")} /> Practice with Cloud AI
              </label>
              <label>
                <input type="radio" name="practice-source" checked={useLocal} onChange={() => choose("local")} /> Practice on this computer
              </label>
            </fieldset>
          )}
          {useLocal ? <LocalPractice {...localProps} /> : <CloudPractice initialMode={params.get("mode") || "drill"} />}
        </>
      )}
    </div>
  );
}
