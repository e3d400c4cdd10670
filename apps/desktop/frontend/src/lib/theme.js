// The theme after start-up: the stored choice, else the system's scheme,
// followed live while no choice is stored.
import { invoke, isDesktop } from "./bridge.js";

export const THEME_KEY = "brisvander-theme";
const DARK_QUERY = "(prefers-color-scheme: dark)";

export function storedTheme() {
  try {
    const t = localStorage.getItem(THEME_KEY);
    return t === "light" || t === "dark" ? t : null;
  } catch {
    return null;
  }
}

export function followTheme(doc = document, win = window) {
  if (!win.matchMedia) return () => {};
  const media = win.matchMedia(DARK_QUERY);
  const apply = () => doc.documentElement.setAttribute("data-theme", storedTheme() ?? (media.matches ? "dark" : "light"));
  apply();
  const onChange = () => {
    if (storedTheme() === null) apply();
  };
  media.addEventListener("change", onChange);
  return () => media.removeEventListener("change", onChange);
}

// Hands the stored choice to the desktop app, which keeps it where it reads
// it before any page has loaded, so a window opens in the page's look.
export function keepThemeForWindows(choice = storedTheme()) {
  if (!isDesktop()) return;
  invoke("desktop_set_theme", { theme: choice === "light" || choice === "dark" ? choice : null }).catch(() => {});
}
