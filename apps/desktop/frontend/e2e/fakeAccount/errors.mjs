// The error reports of the fake account service: crash reports and page
// errors a signed-in page sends, each kept in `state.reports` and told as an
// "error-report" event (one JSON line when the fake runs as a program).
export function addRoutes(ctx) {
  const state = { reports: [] };
  return {
    state,
    "POST /telemetry/errors": (body, req) => {
      const s = ctx.signedIn(req);
      if (body.workspaceId !== s.workspaceId) throw new ctx.HttpError(403, "auth.forbidden", "Not your workspace.");
      if (!body.report || typeof body.report !== "object" || Array.isArray(body.report)) {
        throw new ctx.HttpError(400, "bad_request", "A report is needed.");
      }
      state.reports.push(body.report);
      ctx.onEvent({ event: "error-report", workspaceId: body.workspaceId, report: body.report });
      return {};
    },
  };
}
