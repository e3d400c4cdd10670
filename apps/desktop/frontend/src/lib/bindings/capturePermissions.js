// Whether this computer lets Brisvander capture each source, and the way to
// the system's settings for it.
import { invoke } from "../bridge.js";

export const PERMISSION_STATES = ["granted", "denied", "not_required", "not_determined", "unknown"];
export const SETTINGS_TARGETS = ["microphone", "system_audio", "sound_input", "sound_output"];

function permission(value) {
  return PERMISSION_STATES.includes(value) ? value : "unknown";
}

export const capturePermissions = {
  // {microphone, systemAudio}; a value outside the known states reads "unknown".
  async status() {
    const s = await invoke("capture_permission_status");
    return { microphone: permission(s && s.microphone), systemAudio: permission(s && s.system_audio) };
  },
  // Whether this desktop has a sound settings program to open; when it cannot tell, none is offered.
  async soundSettingsAvailable() {
    try {
      return (await invoke("sound_settings_available")) === true;
    } catch {
      return false;
    }
  },
  async openPrivacySettings(target) {
    if (!SETTINGS_TARGETS.includes(target)) throw new Error(`not a settings target: ${target}`);
    await invoke("open_privacy_settings", { target });
  },
};
