// The live page's paths of the fake account service: consent records, the
// live session on the account with its transcript batches and end, cloud
// speech credentials, transcript repair, the question check, screenshot
// drafts and the streamed answer. Every request lands in `state.requests`;
// `state.script` steers the answers a test wants:
//   answer: text of the streamed answer, streamed word by word
//   stall: true keeps the answer stream open without an end
//   questionCheck: "yes" or "no"; repair: the corrected question or null
export function addRoutes(ctx) {
  const state = {
    requests: [],
    consents: [],
    liveSessions: [],
    transcript: [],
    script: { answer: "Use a mutex to guard the shared state.", stall: false, questionCheck: "no", repair: null },
    openStreams: 0,
  };
  let next = 1;
  const seen = (path, body, req) => {
    const s = ctx.signedIn(req);
    state.requests.push({ path, body });
    return s;
  };
  const liveSession = (id) => {
    const s = state.liveSessions.find((l) => l.sessionId === id);
    if (!s) throw new ctx.HttpError(404, "live.not_found", "No such live session.");
    return s;
  };
  return {
    state,
    // A test run as another program steers the answers here.
    "POST /__fake/live/script": (body) => Object.assign(state.script, body),
    "GET /consents": (body, req) => {
      seen("GET /consents", body, req);
      return { consents: state.consents };
    },
    "POST /consents": (body, req) => {
      seen("POST /consents", body, req);
      if (body.policyVersion !== 6) throw new ctx.HttpError(400, "consent.policy_version", "The consent is for another policy.");
      const record = { ...body, consentId: `cns_${next++}` };
      state.consents.push(record);
      return record;
    },
    "GET /live/settings": (body, req) => {
      seen("GET /live/settings", body, req);
      return { cloudSpeech: true, cloudAnswers: true, vendors: ["deepgram"], speechState: "ok", memoryCheck: true, questionCheckContext: true };
    },
    "POST /prep/sessions/live": (body, req) => {
      seen("POST /prep/sessions/live", body, req);
      if (!state.consents.some((c) => c.consentId === body.consentId)) throw new ctx.HttpError(400, "consent.missing", "No consent was recorded for this session.");
      const session = { sessionId: `live-${next++}`, consentId: body.consentId, saveTurns: body.saveTurns === true, ended: false };
      state.liveSessions.push(session);
      return { sessionId: session.sessionId, liveLanguage: body.liveLanguage || "en", displayLanguage: "en" };
    },
    "POST /prep/sessions/live/transcript": (body, req) => {
      seen("POST /prep/sessions/live/transcript", body, req);
      liveSession(body.sessionId);
      state.transcript.push(...(Array.isArray(body.lines) ? body.lines : []));
      return { ok: true };
    },
    "POST /prep/sessions/live/end": (body, req) => {
      seen("POST /prep/sessions/live/end", body, req);
      liveSession(body.sessionId).ended = true;
      return { ok: true };
    },
    "POST /prep/sessions/live/objection": (body, req) => {
      seen("POST /prep/sessions/live/objection", body, req);
      liveSession(body.sessionId).objection = true;
      return { ok: true };
    },
    "POST /prep/sessions/live/delete": (body, req) => {
      seen("POST /prep/sessions/live/delete", body, req);
      state.liveSessions = state.liveSessions.filter((l) => l.sessionId !== body.sessionId);
      return { ok: true };
    },
    "POST /live/transcription/token": (body, req) => {
      seen("POST /live/transcription/token", body, req);
      return { socketUrl: "wss://speech.invalid/listen", authorization: `Token ${body.provider}-1` };
    },
    "POST /transcript-repair/resolve": (body, req) => {
      seen("POST /transcript-repair/resolve", body, req);
      return { corrected: state.script.repair };
    },
    "POST /question-check": (body, req) => {
      seen("POST /question-check", body, req);
      return { answer: state.script.questionCheck };
    },
    "POST /screenshots/drafts": (body, req) => {
      seen("POST /screenshots/drafts", { ...body, image: `${String(body.image || "").length} chars` }, req);
      return { draftId: `draft-${next++}`, width: 1280, height: 720 };
    },
    "POST /screenshots/drafts/questions": (body, req) => {
      seen("POST /screenshots/drafts/questions", body, req);
      return { questions: [{ text: "What does this function return?" }], shownOnly: null };
    },
    "POST /answers/feedback": (body, req) => {
      seen("POST /answers/feedback", body, req);
      return { ok: true };
    },
    "POST /knowledge/local-answer-relay": (body, req, res) => {
      seen("POST /knowledge/local-answer-relay", body, req);
      res.writeHead(200, { "Content-Type": "application/x-ndjson", "Access-Control-Allow-Origin": "*" });
      state.openStreams++;
      res.on("close", () => state.openStreams--);
      if (state.script.stall) {
        res.write(`${JSON.stringify({ type: "slow" })}\n`);
        return ctx.HANDLED;
      }
      const words = state.script.answer.split(" ");
      // The first word goes at once, as a service that starts answering does.
      res.write(`${JSON.stringify({ type: "delta", text: words[0] })}\n`);
      let i = 1;
      const tick = setInterval(() => {
        if (res.destroyed) return clearInterval(tick);
        if (i < words.length) {
          res.write(`${JSON.stringify({ type: "delta", text: ` ${words[i]}` })}\n`);
          i++;
          return;
        }
        clearInterval(tick);
        res.write("this line is not JSON\n");
        res.end(`${JSON.stringify({ type: "final", text: state.script.answer, mode: "grounded", followUps: ["Why not a semaphore?"] })}\n`);
      }, 20);
      return ctx.HANDLED;
    },
  };
}
