// Live shortcuts: the keys of each action during a live session, checked
// against the rules and against other apps before they are kept.
import { useEffect, useState } from "react";
import { audioInput, DEFAULT_SHORTCUTS, readShortcuts, SHORTCUT_ACTIONS, SHORTCUTS_KEY, shortcutProblem } from "../../lib/bindings/audioInput.js";
import { desktopLimits, shortcutsUnavailableSettingsText } from "../../lib/bindings/desktopLimits.js";
import { failText, Section } from "./common.jsx";
import { useCloudAnswers } from "../../lib/cloudAnswers.js";

const LABELS = { screenshot: "Ask about the screen", answer: "Answer the last thing said", click_through: "Let clicks pass through the answers window" };
// A private session takes no key for screenshot questions, which it has none of.
const DETAILS = { screenshot: "Not in private sessions, which send no screenshot." };
const MODIFIERS = [
  ["ctrlKey", "Ctrl"],
  ["altKey", "Alt"],
  ["shiftKey", "Shift"],
  ["metaKey", "Super"],
];

// The accelerator text of a key press, or null while only modifiers are down.
export function keysOf(e) {
  let key = e.key && e.key.length === 1 ? e.key.toUpperCase() : e.key;
  if (/^Digit[0-9]$/.test(e.code || "")) key = e.code.slice(5);
  else if (/^Key[A-Z]$/.test(e.code || "")) key = e.code.slice(3);
  if (!key || ["Control", "Alt", "Shift", "Meta", "OS", "Super"].includes(key)) return null;
  return [...MODIFIERS.filter(([flag]) => e[flag]).map(([, name]) => name), key].join("+");
}

function problemText(problem, keys) {
  switch (problem) {
    case "too_few_modifiers":
      return "Use at least two of Ctrl, Alt, Shift and Super with the key.";
    case "system":
      return `${keys} is a shortcut of the system.`;
    case "taken":
      return `${keys} is already used for another action.`;
    default:
      return "Use two or more of Ctrl, Alt, Shift and Super with a letter, a digit or F1 to F12.";
  }
}

function save(shortcuts) {
  localStorage.setItem(SHORTCUTS_KEY, JSON.stringify(shortcuts));
}

export function ShortcutsSection() {
  const [shortcuts, setShortcuts] = useState(() => readShortcuts());
  // Screenshot questions are read by Cloud AI: an account without it has no
  // use for their keys, and one that hasn't said yet is not offered them.
  const cloud = useCloudAnswers();
  const actions = SHORTCUT_ACTIONS.filter((a) => a !== "screenshot" || (cloud !== false && cloud !== undefined));
  const [editing, setEditing] = useState(null);
  const [message, setMessage] = useState(null);
  // Where the desktop has no global shortcuts (Wayland), no keys can be
  // changed to work: the section says so and lists none.
  const [unavailable, setUnavailable] = useState(null);
  useEffect(() => {
    let gone = false;
    desktopLimits().then((l) => {
      if (!gone) setUnavailable(shortcutsUnavailableSettingsText(l.shortcuts));
    });
    return () => {
      gone = true;
    };
  }, []);
  const choose = async (action, keys) => {
    const others = SHORTCUT_ACTIONS.filter((a) => a !== action).map((a) => shortcuts[a]);
    const problem = shortcutProblem(keys, others);
    if (problem) return setMessage({ error: true, text: problemText(problem, keys) });
    try {
      if (!(await audioInput.shortcutAvailable(keys))) return setMessage({ error: true, text: `${keys} is in use by another app. Choose other keys.` });
      const next = { ...shortcuts, [action]: keys };
      save(next);
      setShortcuts(next);
      setEditing(null);
      setMessage({ error: false, text: `${LABELS[action]}: ${keys}.` });
    } catch (e) {
      setMessage({ error: true, text: `Couldn't check ${keys}: ${failText(e)}` });
    }
  };
  return (
    <Section id="shortcuts" title="Live shortcuts">
      <p>{unavailable ?? "These keys work in every app while a live session runs."}</p>
      {/* Where no key can be bound, no key combination is listed: none would do anything. */}
      {unavailable ? null : (
        <ul aria-label="Live shortcuts" className="rows">
          {actions.map((action) => (
            <li key={action} className="row-item">
              <span className="row-label">
                {LABELS[action]}
                {DETAILS[action] ? <span className="row-detail">{DETAILS[action]}</span> : null}
              </span>
              {editing === action ? (
                <input
                  className="row-value"
                  aria-label={`New keys for ${LABELS[action]}`}
                  placeholder="Press the keys"
                  autoFocus
                  readOnly
                  onKeyDown={(e) => {
                    if (e.key === "Escape") return setEditing(null);
                    e.preventDefault();
                    const keys = keysOf(e);
                    if (keys) choose(action, keys);
                  }}
                />
              ) : (
                <>
                  <span className="row-value">
                    <kbd>{shortcuts[action]}</kbd>
                  </span>
                  <span className="row-action">
                    <button onClick={() => setEditing(action)}>Change</button>
                  </span>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
      {unavailable ? null : (
        <button
          onClick={() => {
            try {
              save(DEFAULT_SHORTCUTS);
              setShortcuts({ ...DEFAULT_SHORTCUTS });
              setMessage({ error: false, text: "The shortcuts are back to their defaults." });
            } catch (e) {
              setMessage({ error: true, text: `Couldn't keep the shortcuts: ${failText(e)}` });
            }
          }}
        >
          Use the default keys
        </button>
      )}
      {message ? <p role={message.error ? "alert" : "status"}>{message.text}</p> : null}
    </Section>
  );
}
