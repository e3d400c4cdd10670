// The notification centre: toasts that vanish after 4 s (paused while the
// pointer or focus is on them), one top banner, and the inbox of this tab.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { notificationWanted } from "../../lib/notificationPrefs.js";
import { When } from "../When.jsx";
import { NamedText } from "../Name.jsx";

export const INBOX_KEY = "brisvander-inbox";
export const TOAST_MS = 4000;
export const INBOX_MAX = 50;

function readInbox() {
  try {
    const v = JSON.parse(sessionStorage.getItem(INBOX_KEY));
    return Array.isArray(v) ? v.filter((i) => i && typeof i.text === "string" && Number.isFinite(i.at)).slice(0, INBOX_MAX) : [];
  } catch {
    return [];
  }
}

function writeInbox(items) {
  try {
    sessionStorage.setItem(INBOX_KEY, JSON.stringify(items));
  } catch {
    // A full or refused storage keeps the inbox for this page only.
  }
}

const NotificationContext = createContext(null);

export function useNotifications() {
  const ctx = useContext(NotificationContext);
  if (!ctx) throw new Error("useNotifications outside the notification provider");
  return ctx;
}

// Toast timers: each keeps its remaining time while paused.
function useToastTimers(remove, timers) {
  const state = useRef(new Map());
  const paused = useRef(false);
  const start = useCallback(
    (id, ms) => {
      const t = { remaining: ms, startedAt: Date.now(), handle: null };
      state.current.set(id, t);
      if (!paused.current) t.handle = timers.setTimeout(() => remove(id), ms);
    },
    [remove, timers],
  );
  const pause = useCallback(() => {
    if (paused.current) return;
    paused.current = true;
    for (const t of state.current.values()) {
      if (t.handle === null) continue;
      timers.clearTimeout(t.handle);
      t.handle = null;
      t.remaining = Math.max(0, t.remaining - (Date.now() - t.startedAt));
    }
  }, [timers]);
  const resume = useCallback(() => {
    if (!paused.current) return;
    paused.current = false;
    for (const [id, t] of state.current) {
      t.startedAt = Date.now();
      t.handle = timers.setTimeout(() => remove(id), t.remaining);
    }
  }, [remove, timers]);
  const forget = useCallback(
    (id) => {
      const t = state.current.get(id);
      if (t && t.handle !== null) timers.clearTimeout(t.handle);
      state.current.delete(id);
    },
    [timers],
  );
  useEffect(() => () => state.current.forEach((t) => t.handle !== null && timers.clearTimeout(t.handle)), [timers]);
  return { start, pause, resume, forget };
}

let nextId = 1;

export function NotificationProvider({ children, timers = globalThis }) {
  const [toasts, setToasts] = useState([]);
  const [banner, setBanner] = useState(null);
  const [inbox, setInbox] = useState(readInbox);
  const removeRef = useRef(null);
  const remove = useCallback((id) => removeRef.current(id), []);
  const clock = useToastTimers(remove, timers);
  removeRef.current = (id) => {
    clock.forget(id);
    setToasts((list) => list.filter((t) => t.id !== id));
  };

  // event names the choice of Settings that covers this notice; one the
  // user turned off is neither shown nor kept in the inbox. inboxOnly: a
  // notice the page already shows (in a banner) is kept without a toast.
  // once: a notice said again (at each start, say) stays one entry of the
  // inbox, moved up with its latest time.
  const notify = useCallback(
    (text, { kind = "info", duration = TOAST_MS, event = null, inboxOnly = false, once = false } = {}) => {
      if (event !== null && !notificationWanted(event)) return null;
      const id = nextId++;
      if (!inboxOnly) {
        setToasts((list) => [...list, { id, text, kind }]);
        clock.start(id, duration);
      }
      setInbox((items) => {
        const kept = once ? items.filter((i) => i.text !== text) : items;
        const next = [{ text, kind, at: Date.now() }, ...kept].slice(0, INBOX_MAX);
        writeInbox(next);
        return next;
      });
      return id;
    },
    [clock],
  );
  const clearInbox = useCallback(() => {
    setInbox([]);
    writeInbox([]);
  }, []);

  const value = useMemo(
    () => ({ notify, dismiss: remove, banner, setBanner, inbox, clearInbox }),
    [notify, remove, banner, inbox, clearInbox],
  );
  return (
    <NotificationContext.Provider value={value}>
      {children}
      <div
        className="toasts"
        aria-live="polite"
        onMouseEnter={clock.pause}
        onMouseLeave={clock.resume}
        onFocus={clock.pause}
        onBlur={clock.resume}
      >
        {toasts.map((t) => (
          <div key={t.id} role={t.kind === "error" ? "alert" : "status"} className={`toast toast-${t.kind}${t.kind === "error" ? " error-message" : ""}`}>
            {t.text}
            <button aria-label="Dismiss" onClick={() => remove(t.id)}>
              ×
            </button>
          </div>
        ))}
      </div>
    </NotificationContext.Provider>
  );
}

export function TopBanner() {
  const { banner, setBanner } = useNotifications();
  if (!banner) return null;
  return (
    <div role="status" className="top-banner">
      {banner.text}
      {banner.action ? <button onClick={banner.action.run}>{banner.action.label}</button> : null}
      <button aria-label="Dismiss" onClick={() => setBanner(null)}>
        ×
      </button>
    </div>
  );
}

export function Inbox({ onClose }) {
  const { inbox, clearInbox } = useNotifications();
  return (
    <div role="dialog" aria-label="Notifications" className="inbox">
      <h2>Notifications</h2>
      {inbox.length === 0 ? <p className="muted">Nothing new.</p> : null}
      {inbox.length > 0 ? (
        <ul className="inbox-list">
          {inbox.map((item, i) => (
            <li key={i} className={`inbox-item inbox-${item.kind === "error" ? "error" : "info"}`}>
              <NamedText value={item.text} />
              <When value={item.at} />
            </li>
          ))}
        </ul>
      ) : null}
      <div className="button-row">
        {inbox.length > 0 ? (
          <button className="destructive" onClick={clearInbox}>
            Clear
          </button>
        ) : null}
        <button onClick={onClose}>Close</button>
      </div>
    </div>
  );
}
