// Notifications: which events notify.
import { useState } from "react";
import { NOTIFY_EVENTS, readNotifyPrefs, setNotifyPref } from "../components/settings/notificationPrefs.js";
import { Section } from "../components/settings/common.jsx";
import { ErrorMessage } from "../components/ErrorMessage.jsx";

export function SettingsNotificationsPage() {
  const [prefs, setPrefs] = useState(readNotifyPrefs);
  const [error, setError] = useState(null);
  return (
    <Section id="notifications" title="Notifications">
      <p>
        Brisvander tells you inside the app, and keeps each message in the inbox until you close the window. A live session that is about to
        end by itself, or did, also tells you with your desktop's notifications.
      </p>
      <fieldset>
        <legend>Tell me when</legend>
        {NOTIFY_EVENTS.map(([id, label]) => (
          <label key={id}>
            <input
              type="checkbox"
              name={id}
              checked={prefs[id]}
              onChange={(e) => {
                try {
                  setPrefs(setNotifyPref(id, e.target.checked));
                  setError(null);
                } catch {
                  setError("This computer's storage refused the change, so it was not kept.");
                }
              }}
            />
            {label}
          </label>
        ))}
      </fieldset>
      {error ? <ErrorMessage>{error}</ErrorMessage> : null}
    </Section>
  );
}
