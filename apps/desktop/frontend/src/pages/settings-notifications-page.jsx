// Notifications: which events notify.
import { useState } from "react";
import { useQuery } from "@tanstack/react-query";
import { isDesktop } from "../lib/bridge.js";
import { computerCalls } from "../components/settings/computerCalls.js";
import { NOTIFY_EVENTS, readNotifyPrefs, setNotifyPref } from "../lib/notificationPrefs.js";
import { Section } from "../components/settings/common.jsx";
import { ErrorMessage } from "../components/ErrorMessage.jsx";

export function SettingsNotificationsPage() {
  const [prefs, setPrefs] = useState(readNotifyPrefs);
  const [error, setError] = useState(null);
  // On the desktop an update is offered only where this computer can install
  // one; until its answer is in, the row is not drawn, so it never appears and
  // then goes.
  const desktop = isDesktop();
  const update = useQuery({ queryKey: ["update-status"], queryFn: () => computerCalls.updateStatus(), retry: false, enabled: desktop });
  const updatesOffered = !desktop || (update.isSuccess && update.data?.status !== "unsupported");
  const events = NOTIFY_EVENTS.filter(([id]) => id !== "updates" || updatesOffered);
  return (
    <Section id="notifications" title="Notifications">
      <p>
        Brisvander tells you inside the app, and keeps each message in the inbox until you close the window. A live session that is about to
        end by itself, or did, also tells you with your desktop's notifications.
      </p>
      <fieldset>
        <legend>Tell me when</legend>
        {events.map(([id, label]) => (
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
