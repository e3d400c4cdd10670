// Error reports of the signed-in desktop page: the back end's crash reports,
// taken once per page life, and the page's own uncaught errors, each sent to
// the account service as one report. A failed send is not repeated. The
// built-in account service accepts them and keeps nothing.
import { useEffect } from "react";
import { isDesktop } from "../bridge.js";
import { api, bearer } from "../accountService.js";
import { createErrorGate } from "../backgroundErrors.js";
import { takeCrashReports } from "../islands.js";
import { readSession } from "../session.js";

export const ERRORS_PATH = "/telemetry/errors";

// What a page error says without what it may carry about the user: its
// name, its first line cut to 300 characters with any address's query and
// fragment removed, and the page's path without its query.
export function pageErrorReport(error, path) {
  const name = error && typeof error.name === "string" && error.name ? error.name.slice(0, 100) : "Error";
  const message = error && typeof error.message === "string" ? error.message : String(error ?? "");
  const line = message.split("\n")[0].slice(0, 300).replace(/(https?:\/\/[^\s?#]*)[?#]\S*/g, "$1");
  return { kind: "page_error", name, message: line, path: String(path || "/").split(/[?#]/)[0] };
}

export function startErrorReporter({
  takeCrashes = takeCrashReports,
  request = api,
  session = readSession,
  target = window,
  ownOrigin = location.origin,
  path = () => location.pathname,
} = {}) {
  const send = (report) => {
    const s = session();
    if (!s || !s.workspaceId) return Promise.resolve();
    return Promise.resolve(
      request(ERRORS_PATH, {
        method: "POST",
        body: { workspaceId: s.workspaceId, report },
        headers: bearer(s),
        egress: { purpose: `POST ${ERRORS_PATH}`, category: "account" },
      }),
    ).catch(() => undefined);
  };
  // The same errors the background-failure overlay would show: each distinct
  // one once, a few per page life, never the browser's noise.
  const wanted = createErrorGate(ownOrigin);
  const onError = (e) => {
    const error = e.error ?? { message: e.message };
    if (wanted(error)) send(pageErrorReport(error, path()));
  };
  const onRejection = (e) => {
    if (wanted(e.reason)) send(pageErrorReport(e.reason, path()));
  };
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  const crashesSent = takeCrashes().then((list) => Promise.all(list.map((c) => send({ kind: "crash", ...c }))));
  return {
    crashesSent,
    stop() {
      target.removeEventListener("error", onError);
      target.removeEventListener("unhandledrejection", onRejection);
    },
  };
}

let pageReporter = null;
// Mounted beside every signed-in desktop page; it lives as long as the page.
export function ErrorReporter() {
  useEffect(() => {
    if (isDesktop() && !pageReporter) pageReporter = startErrorReporter();
  }, []);
  return null;
}

export function resetErrorReporterForTests() {
  if (pageReporter) pageReporter.stop();
  pageReporter = null;
}
