// The signed-in desktop page's health metrics: events and start-up results
// become metrics in one queue, sent every 30 s to the telemetry service,
// and once more at sign-out.
import { useEffect } from "react";
import { invoke, isDesktop, listen } from "../bridge.js";
import { api, bearer } from "../accountService.js";
import { readSession, subscribeSession } from "../session.js";
import { EVENT_METRICS, START_METRICS, bytesMetric } from "./metrics.js";
import { browserConditions, createTelemetryReporter } from "./reporter.js";

export const TELEMETRY_PATH = "/telemetry/desktop";

const signoutBytes = bytesMetric("desktop.signout_wiped_bytes");

// Starts the listeners, the start-up reads, the sender and the sign-out
// flush; answers the reporter and a stop for tests.
export function startDesktopTelemetry({
  call = invoke,
  listenTo = listen,
  request = api,
  session = readSession,
  onSession = subscribeSession,
  conditions = browserConditions,
  now,
} = {}) {
  let last = session();
  // The session the metrics go under; kept past sign-out for the last send.
  let sendAs = last;
  const send = (events) => {
    const s = sendAs;
    if (!s || !s.workspaceId) return Promise.resolve();
    return request(TELEMETRY_PATH, {
      method: "POST",
      body: { workspaceId: s.workspaceId, events },
      headers: bearer(s),
      egress: { purpose: `POST ${TELEMETRY_PATH}`, category: "account" },
    });
  };
  const reporter = createTelemetryReporter({ send, conditions, now });
  const stops = [];
  for (const [event, make] of Object.entries(EVENT_METRICS)) {
    listenTo(event, (payload) => reporter.record(make(payload))).then((stop) => stops.push(stop), () => undefined);
  }
  for (const [command, make] of Object.entries(START_METRICS)) {
    call(command).then((answer) => reporter.record(make(answer)), () => undefined);
  }
  reporter.start();
  stops.push(() => reporter.stop());
  stops.push(
    onSession(() => {
      const current = session();
      const signedOut = Boolean(last) && !current;
      last = current;
      if (!signedOut) {
        if (current) sendAs = current;
        return;
      }
      // Signed out: the bytes that leave with the account, then one last send
      // under the session that just ended.
      call("desktop_account_data_bytes")
        .then((n) => reporter.record(signoutBytes(n)), () => undefined)
        .then(() => reporter.flush())
        .finally(() => {
          if (!last) sendAs = null;
        });
    }),
  );
  return { reporter, stop: () => stops.forEach((s) => typeof s === "function" && s()) };
}

let pageTelemetry = null;
// The page's reporter: for modules that record metrics of their own (the
// live page's speech timings, the folder estimates, the originals' bytes).
export function pageReporter() {
  return pageTelemetry ? pageTelemetry.reporter : null;
}
export function recordMetrics(metrics) {
  if (pageTelemetry) pageTelemetry.reporter.record(metrics);
}
export function setPrivateSessionRunning(on) {
  if (pageTelemetry) pageTelemetry.reporter.setPrivateSession(on);
}

// Mounted beside every signed-in desktop page; the sender lives as long as
// the page, not the view.
export function DesktopTelemetryReporter() {
  useEffect(() => {
    if (isDesktop() && !pageTelemetry) pageTelemetry = startDesktopTelemetry();
  }, []);
  return null;
}

export function resetTelemetryForTests() {
  if (pageTelemetry) pageTelemetry.stop();
  pageTelemetry = null;
}
