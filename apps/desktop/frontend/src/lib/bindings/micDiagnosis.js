// The microphone's state during a session, its restart, and the name of the
// device in use.
import { invoke } from "../bridge.js";

export const micDiagnosis = {
  // {permission, inputDevices, defaultInput, failure, restartFailures,
  // loopbackFailure} as the back end reads it.
  read: () => invoke("mic_diagnosis"),
  restart: () => invoke("restart_mic_capture"),
  async micName() {
    const name = await invoke("capture_session_mic_name");
    return typeof name === "string" && name !== "" ? name : null;
  },
};
