// The diagnosis of each source during a session: the first cause that
// applies, with its text, its fix and whether "Restart microphone" helps.
export const RESTART_ACTION = "Restart microphone";
export const STOPPED_AFTER_RESTARTS = 3;

const SERVER_BACK_FIX = "Brisvander listens again by itself once the sound server is back. If it does not come back, restart the computer.";

const FIXED = {
  no_sound_server: { text: "The sound server stopped, so Brisvander can't hear your microphone", fix: SERVER_BACK_FIX, action: null },
  permission_off: {
    text: "Brisvander is not allowed to use your microphone",
    fix: "Allow the microphone in your system's privacy settings, then press Restart microphone.",
    action: RESTART_ACTION,
  },
  no_microphone: {
    text: "No microphone found",
    fix: "Plug in a headset or microphone; Brisvander starts listening to it by itself. The other side is still heard meanwhile.",
    action: null,
  },
  busy: { text: "Another app is using your microphone", fix: "Close the other app's call or recording, then press Restart microphone.", action: RESTART_ACTION },
  open_failed: { text: "Your microphone could not be opened", fix: "Check that it is connected, then press Restart microphone.", action: RESTART_ACTION },
  disconnected: { text: "Your microphone was disconnected", fix: "Plug it in again; Brisvander starts listening to it by itself.", action: null },
  stopped: { text: "Your microphone stopped working", fix: "Press Restart microphone, or plug it in again.", action: RESTART_ACTION },
};

const ABOUT_DEVICE = {
  os_muted: { sentence: "is muted in your system's sound settings.", fix: "Unmute it in your system's sound settings." },
  level_zero: { sentence: "has its input volume at zero.", fix: "Turn its input volume up in your system's sound settings." },
  virtual_device: { sentence: "is a virtual device, so it may not carry your voice.", fix: "Choose your headset or built-in microphone as the default input." },
};

function deviceText(kind, name) {
  const who = typeof name === "string" && name.trim() !== "" ? name.trim() : "your microphone";
  const text = `${who} ${ABOUT_DEVICE[kind].sentence}`;
  return { kind, text: text.charAt(0).toUpperCase() + text.slice(1), fix: ABOUT_DEVICE[kind].fix, action: null };
}

// record: the answer of mic_diagnosis; permission: the capture permission
// of the microphone ("denied" counts). Null when nothing applies.
export function diagnose(record, permission = null) {
  const r = record && typeof record === "object" ? record : {};
  const failure = typeof r.failure === "string" ? r.failure : null;
  const input = r.defaultInput && typeof r.defaultInput === "object" ? r.defaultInput : null;
  const restarts = Number.isFinite(r.restartFailures) ? r.restartFailures : 0;
  const fixed = (kind) => ({ kind, ...FIXED[kind] });
  if (permission === "denied" || r.permission === "denied") return fixed("permission_off");
  if (failure === "no_sound_server") return fixed("no_sound_server");
  if (failure === "no_device" || r.inputDevices === 0) return fixed("no_microphone");
  if (failure === "busy") return fixed("busy");
  if (failure === "disconnected") return fixed("disconnected");
  if (failure === "stream_error" && restarts >= STOPPED_AFTER_RESTARTS) return fixed("stopped");
  if (failure === "open_failed") return fixed("open_failed");
  if (input && input.muted === true) return deviceText("os_muted", input.name);
  if (input && input.volume === 0) return deviceText("level_zero", input.name);
  if (input && input.virtual === true) return deviceText("virtual_device", input.name);
  return null;
}

const OTHER_SIDE = {
  no_sound_server: { text: "The sound server stopped, so Brisvander can't hear the other side", fix: SERVER_BACK_FIX },
  disconnected: {
    text: "This computer's sound output is gone, so Brisvander can't hear the other side",
    fix: "Brisvander listens again by itself once it is back.",
  },
};

// The other side's diagnosis from the same record (its loopbackFailure); null
// when nothing applies.
export function diagnoseOtherSide(record) {
  const failure = record && typeof record === "object" && typeof record.loopbackFailure === "string" ? record.loopbackFailure : null;
  const d = failure && Object.hasOwn(OTHER_SIDE, failure) ? OTHER_SIDE[failure] : null;
  return d ? { kind: failure, ...d, action: null } : null;
}
