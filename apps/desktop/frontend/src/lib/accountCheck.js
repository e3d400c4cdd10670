// The account check of an enrolled computer, once per page life: this
// computer's own link to the configured account service says whether the
// account still exists and the computer still belongs to it. Only the
// service's answer to this computer's signed hello on that link acts; a
// time limit, a key problem or any other failure ends the check quietly.
import { clearBrowserStorage } from "./deviceAccount.js";
import { deviceKey } from "./islands.js";

export const ACCOUNT_CHECK_LIMIT_MS = 15_000;
const FINAL_LINK_ERRORS = new Set(["no_relay_address", "client_update_required"]);

let checkedThisPage = false;

// Resolves to what happened: "connected", "ended" (no action), "wiped",
// "removed" (the account's data went and the session ended) or
// "disconnected" (only the enrollment was dropped).
//
// openLink is the relay link's opener; act holds wipe, removeAccountData,
// dropEnrollment, clearSession and replace (a page address).
export function runAccountCheck({
  openLink,
  address,
  enrollment,
  session,
  enrolledNow,
  act,
  sign = deviceKey.sign,
  limitMs = ACCOUNT_CHECK_LIMIT_MS,
}) {
  return new Promise((resolve) => {
    let done = false;
    let link = null;
    let timer = null;
    const end = (outcome) => {
      if (done) return false;
      done = true;
      clearTimeout(timer);
      // Closing from inside the link's own callback must wait for it to return.
      queueMicrotask(() => link && link.close());
      resolve(outcome);
      return true;
    };
    const onAccountReason = async (reason) => {
      if (done) return;
      if (reason === "account_deleted") {
        done = true;
        clearTimeout(timer);
        queueMicrotask(() => link && link.close());
        await Promise.resolve(act.wipe()).catch(() => undefined);
        await clearBrowserStorage();
        act.replace("/signin?reason=account_deleted");
        return resolve("wiped");
      }
      if (reason !== "revoked" && reason !== "unknown_device") return;
      done = true;
      clearTimeout(timer);
      queueMicrotask(() => link && link.close());
      if (enrolledNow || enrollment.workspaceId !== (session && session.workspaceId)) {
        await Promise.resolve(act.dropEnrollment()).catch(() => undefined);
        return resolve("disconnected");
      }
      try {
        await act.removeAccountData();
      } catch {
        // The data stays: the session is kept so the next check tries again.
        return resolve("ended");
      }
      await Promise.resolve(act.dropEnrollment()).catch(() => undefined);
      await Promise.resolve(act.clearSession()).catch(() => undefined);
      act.replace("/signin?reason=device_removed");
      resolve("removed");
    };
    const onState = (s) => {
      if (!s || done) return;
      if (s.state === "connected") end("connected");
      else if (s.state === "needs_reconnect") end("ended");
      // The reason, when there is one, is told right after this state.
      else if (s.state === "auth_failed") queueMicrotask(() => end("ended"));
      // A link that can never open (the built-in service has no relay) or that
      // stopped for an update tells nothing more: no need to wait out the limit.
      else if (s.state === "error" && FINAL_LINK_ERRORS.has(s.reason)) end("ended");
    };
    timer = setTimeout(() => end("ended"), limitMs);
    link = openLink({
      address,
      deviceId: enrollment.deviceId,
      refreshToken: enrollment.refreshToken,
      sign,
      onState,
      onAccountReason,
    });
  });
}

// The check runs at most once in a page's life.
export function claimAccountCheck() {
  if (checkedThisPage) return false;
  checkedThisPage = true;
  return true;
}

export function resetAccountCheckForTests() {
  checkedThisPage = false;
}
