// The sign-in page's rules: which next address it follows, the reason
// texts, and where a fresh sign-in lands.
import { bearer } from "./accountService.js";

// Only a path of this origin: "//host" and "/\host" name another host to a
// browser, and "://" hides a scheme.
export function safeNext(next) {
  if (typeof next !== "string" || !next.startsWith("/")) return null;
  if (next.startsWith("//") || next.startsWith("/\\") || next.includes("://")) return null;
  return next;
}

export const REASONS = {
  account_deleted:
    "The Brisvander account this computer was connected to was deleted, so everything the app kept on this computer has been removed.",
  device_removed:
    "This computer was disconnected from your Brisvander account, so the knowledge the account had synced to it was removed. Sign in to use it again.",
};

export function reasonText(reason) {
  return Object.prototype.hasOwnProperty.call(REASONS, reason) ? REASONS[reason] : null;
}

// Desktop: "/live" once this computer is connected, whichever account it is
// connected to. A phone asks the service whether a live session runs; any
// other browser goes home.
export async function landingDestination({ desktop, phone, enrollment, accessToken, request }) {
  if (desktop) return enrollment && enrollment.deviceId ? "/live" : "/home";
  if (!phone) return "/home";
  try {
    const answer = await request("/realtime/sessions/active", { headers: bearer({ accessToken }) });
    return answer && answer.active === true ? "/live" : "/home";
  } catch {
    return "/home";
  }
}
