// Connecting this computer to the signed-in account: a code, approved at
// once with the session when the service allows it, else shown for
// approval on another device, then polled until the computer is approved.
import { bearer } from "./accountService.js";
import { codeFlow, failureMessage } from "./deviceSignIn.js";

export const ENROLL_TEXTS = {
  startFailed: "Couldn't get a code for this computer.",
  ready: "This computer is ready for live sessions",
  denied: "This computer was not approved.",
  expired: "This code expired. Try again.",
  pollFailed: "Couldn't check whether this computer was approved.",
  otherWays: "Other ways to connect",
  keyReplaced: "This computer's key was replaced",
  connect: "Connect this computer",
};

// "waiting" carries otherWays ({userCode, uri, message}) when the session
// could not approve the code itself; "completed" the enrollment.
export function startEnrollment({ session, ...options }) {
  const { request } = options;
  const headers = bearer(session);
  return codeFlow({
    ...options,
    headers,
    startPath: "/devices/enroll/start",
    pollPath: "/devices/enroll/poll",
    texts: ENROLL_TEXTS,
    validStart: (start) => typeof start.userCode === "string",
    waiting: async (start) => {
      try {
        await request("/devices/enroll/approve", {
          method: "POST",
          body: { userCode: start.userCode, workspaceId: session.workspaceId, self: true },
          headers,
        });
        return { otherWays: null };
      } catch (failure) {
        const paused = failure && failure.code === "device.self_connect_paused";
        return {
          otherWays: { userCode: start.userCode, uri: start.verificationUriComplete, message: paused ? null : failureMessage(failure, null) },
        };
      }
    },
    completed: (answer) =>
      typeof answer.deviceId === "string" && answer.deviceId
        ? {
            enrollment: {
              deviceId: answer.deviceId,
              workspaceId: typeof answer.workspaceId === "string" ? answer.workspaceId : session.workspaceId,
              refreshToken: typeof answer.refreshToken === "string" ? answer.refreshToken : "",
            },
          }
        : null,
  });
}
