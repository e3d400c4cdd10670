// The notice that speech recognition on this computer can't keep up, from
// the bridge's statistics every 2 seconds, with the switch to cloud speech
// when the session allows it.
import { useEffect, useRef, useState } from "react";
import { transcriptionBridge } from "../../lib/bindings/transcriptionBridge.js";
import { BUSY_NOTICE, createBusyDetector, STATS_EVERY_MS, SWITCH_TO_CLOUD } from "../../lib/soundCheck/speechBusy.js";

export function useSpeechBusy({ active, bridge = transcriptionBridge }) {
  const [busy, setBusy] = useState(false);
  const detector = useRef(null);
  useEffect(() => {
    if (!active) {
      setBusy(false);
      return undefined;
    }
    detector.current = createBusyDetector();
    const id = setInterval(async () => {
      let stats;
      try {
        stats = await bridge.stats();
      } catch {
        return;
      }
      const change = detector.current && detector.current.read(stats);
      if (change === "start") setBusy(true);
      if (change === "end") setBusy(false);
    }, STATS_EVERY_MS);
    return () => clearInterval(id);
  }, [active, bridge]);
  return busy;
}

// onSwitchToCloud: the page that owns transcription restarts it with cloud speech.
export function SpeechBusyNotice({ busy, cloudAllowed, onSwitchToCloud }) {
  const [switching, setSwitching] = useState(false);
  if (!busy) return null;
  const doSwitch = async () => {
    setSwitching(true);
    try {
      await onSwitchToCloud();
    } finally {
      setSwitching(false);
    }
  };
  return (
    <div role="status" className="speech-busy">
      <p>{BUSY_NOTICE}</p>
      {cloudAllowed && onSwitchToCloud && (
        <button type="button" onClick={doSwitch} disabled={switching}>
          {SWITCH_TO_CLOUD}
        </button>
      )}
    </div>
  );
}
