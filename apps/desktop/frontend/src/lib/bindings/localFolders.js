// Kept folder lists and cloud reading switches.
import { invoke } from "../bridge.js";

export const localFolders = {
  setCloudReading: (sourceId, on) => invoke("folder_set_cloud_reading", { sourceId, on }),
};
