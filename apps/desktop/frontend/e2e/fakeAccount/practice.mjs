// The practice page's paths of the fake account service: starting a Cloud
// AI practice session. The self-practice consent goes to "/consents", which
// the live page's module answers, as the account on this computer does.
// Every request lands in `state.requests`.
const MODES = ["drill", "mock_interview", "weak_spot", "reality_replay"];

export function addRoutes(ctx) {
  const state = { requests: [], sessions: [] };
  let next = 1;
  const seen = (key, body, req) => {
    ctx.signedIn(req);
    state.requests.push({ key, body });
  };
  return {
    state,
    "POST /practice/sessions": (body, req) => {
      seen("POST /practice/sessions", body, req);
      const m = body && body.material;
      const valid =
        MODES.includes(body && body.mode) &&
        m &&
        ((m.kind === "role" && typeof m.role === "string" && m.role.trim()) ||
          (m.kind === "documents" && typeof m.knowledgeBaseId === "string" && m.knowledgeBaseId && (body.mode === "weak_spot" || (typeof m.topic === "string" && m.topic.trim()))));
      if (!valid) throw new ctx.HttpError(400, "bad_request", "A mode and its material are needed.");
      const session = { sessionId: `ps_${next++}`, mode: body.mode, material: m };
      state.sessions.push(session);
      return session;
    },
  };
}
