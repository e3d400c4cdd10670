// The displays of this computer and screenshots of them.
import { invoke } from "../bridge.js";

export const SCREENSHOT_DISPLAY_KEY = "brisvander.screenshotDisplay";

export const readinessLine = {
  // A failure reads as no display.
  async listDisplays() {
    try {
      const list = await invoke("list_displays");
      return Array.isArray(list) ? list.filter((d) => d && Number.isInteger(d.id)) : [];
    } catch {
      return [];
    }
  },
  capture: ({ displayId = null, joinOnto = null } = {}) => invoke("capture_screenshot", { displayId, joinOnto }),
};

// The back end's reasons for a screenshot it could not take, each by the
// code it begins with, in the user's words with the next step where there is one.
// Where no portal takes screenshots, the back end names in brackets the
// package of the desktop in use, or all three where it cannot tell; a
// reason without them (an earlier back end's) gets the two it always got.
const PORTAL_DESKTOPS = {
  "xdg-desktop-portal-gnome": "GNOME",
  "xdg-desktop-portal-kde": "KDE Plasma",
  "xdg-desktop-portal-wlr": "sway and other wlroots-based desktops",
};
const ALL_PORTALS = Object.keys(PORTAL_DESKTOPS);

function portalPackagesText(detail) {
  const named = /^\[([a-z, -]+)\] /.exec(detail)?.[1].split(", ") ?? [];
  const packages = named.length && named.every((p) => ALL_PORTALS.includes(p)) ? named : ALL_PORTALS.slice(0, 2);
  if (packages.length === 1) return packages[0];
  return packages.map((p) => `${p} on ${PORTAL_DESKTOPS[p]}`).join(", ");
}

const CAPTURE_FAILURES = [
  ["screenshot_portal_missing: ", (d) => `your desktop has no screenshot portal. Install your desktop's screenshot portal (${portalPackagesText(d)}), then try again.`],
  ["screenshot_portal_unsupported: ", (d) => `your desktop's portal cannot take screenshots. Install your desktop's screenshot portal (${portalPackagesText(d)}), then try again.`],
  ["screenshot_denied: ", "your desktop did not allow Brisvander to take a screenshot. Allow it in your desktop's privacy settings, then try again."],
  ["screenshot_cancelled: ", "the screenshot was cancelled."],
  ["screenshot_portal_timeout: ", "your desktop's screenshot portal did not answer. Try again."],
  ["screenshot_portal_failed: ", "your desktop's screenshot portal could not take it. Try again."],
  ["screenshot_no_session_bus: ", "Brisvander cannot reach your desktop session's services. Log out and in again, then try again."],
  ["joined image too large: ", "the screenshots joined would make too large a picture. Send the ones you have, then take another."],
];

export function captureFailedText(reason) {
  const why = typeof reason === "string" ? reason.trim() : "";
  const known = CAPTURE_FAILURES.find(([code]) => why.startsWith(code));
  if (known) {
    const text = typeof known[1] === "function" ? known[1](why.slice(known[0].length)) : known[1];
    return `Could not capture the screen: ${text}`;
  }
  if (!why) return "Could not capture the screen.";
  return `Could not capture the screen: ${why}${/[.!?]$/.test(why) ? "" : "."}`;
}
