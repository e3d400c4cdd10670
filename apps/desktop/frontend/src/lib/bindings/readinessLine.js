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
