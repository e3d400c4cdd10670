// Launch at login.
import { invoke } from "../bridge.js";

export const autostart = {
  state: () => invoke("autostart_state"),
  set: (enabled) => invoke("autostart_set", { enabled }),
};
