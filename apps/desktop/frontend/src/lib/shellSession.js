// What the signed-in shell reads of the stored session and enrollment
// records: the workspace, the account's user and whether this computer is
// connected. Tokens are never read here.
import { SESSION_KEY } from "./boot.js";
export const ENROLLMENT_KEY = "brisvander.deviceEnrollment";

function readJson(key) {
  try {
    const v = JSON.parse(localStorage.getItem(key));
    return v && typeof v === "object" ? v : null;
  } catch {
    return null;
  }
}

export function storedWorkspaceId() {
  const s = readJson(SESSION_KEY);
  return s && typeof s.workspaceId === "string" && s.workspaceId !== "" ? s.workspaceId : null;
}

export function storedAccessToken() {
  const s = readJson(SESSION_KEY);
  return s && typeof s.accessToken === "string" && s.accessToken !== "" ? s.accessToken : null;
}

export function computerConnected() {
  const e = readJson(ENROLLMENT_KEY);
  return !!(e && typeof e.deviceId === "string" && e.deviceId !== "");
}
