// Appearance: the theme, applied the moment it is chosen.
import { useState } from "react";
import { keepThemeForWindows, storedTheme, THEME_KEY } from "../lib/theme.js";
import { Section } from "../components/settings/common.jsx";
import { ErrorMessage } from "../components/ErrorMessage.jsx";

const CHOICES = [
  ["system", "Same as the system"],
  ["light", "Light"],
  ["dark", "Dark"],
];

// Stores the choice ("system" removes it) and sets the page's theme now; the
// theme provider keeps following the system while no choice is stored.
export function applyTheme(choice, doc = document, win = window) {
  if (choice === "light" || choice === "dark") localStorage.setItem(THEME_KEY, choice);
  else localStorage.removeItem(THEME_KEY);
  const dark = win.matchMedia ? win.matchMedia("(prefers-color-scheme: dark)").matches : false;
  doc.documentElement.setAttribute("data-theme", storedTheme() ?? (dark ? "dark" : "light"));
  keepThemeForWindows();
}

export function SettingsAppearancePage() {
  const [choice, setChoice] = useState(() => storedTheme() ?? "system");
  const [error, setError] = useState(null);
  return (
    <Section id="appearance" title="Appearance">
      <fieldset>
        <legend>Theme</legend>
        {CHOICES.map(([value, label]) => (
          <label key={value}>
            <input
              type="radio"
              name="theme"
              value={value}
              checked={choice === value}
              onChange={() => {
                try {
                  applyTheme(value);
                  setChoice(value);
                  setError(null);
                } catch {
                  setError("This computer's storage refused the choice, so it won't last past this window.");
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
