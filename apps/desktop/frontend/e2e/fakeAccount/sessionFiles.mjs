// The session-file paths of the fake account service: list, upload (the
// file's bytes, with its keys in the query) and delete all on
// "/session-files", one file by id, paste, use, keep choices, prepare and
// terms. Files are kept per workspace in memory; a text file's text is its
// bytes, any other file reads as "Text of <name>". The router matches whole
// paths, so file ids come from a fixed pool whose paths are registered up
// front. `state.uploads` counts uploads; `state.script.uploadStatus` makes
// the next uploads answer with that status.
const PURPOSES = ["job_interview", "interviewing", "meeting", "client_call", "class", "other"];
const ID_POOL = 100;
const MAX_UPLOAD = 5 * 1024 * 1024;

export const rawBody = ["POST /session-files"];

export function addRoutes(ctx) {
  const state = { workspaces: {}, uploads: 0, script: { uploadStatus: null } };
  let next = 1;
  const space = (id) => (state.workspaces[id] ??= { files: [], choices: {} });
  const query = (req) => new URL(req.url, "http://x").searchParams;
  const workspaceOf = (req, body) => {
    const s = ctx.signedIn(req);
    const ws = (body && body.workspaceId) || query(req).get("workspaceId");
    if (ws !== s.workspaceId) throw new ctx.HttpError(403, "auth.forbidden", "Not your workspace.");
    return space(ws);
  };
  const listed = ({ text, ...f }) => ({ ...f, characters: text.length, profileStatus: "account" });
  const addFile = (ws, fields) => {
    if (next > ID_POOL) throw new ctx.HttpError(507, "session_files.full", "The fake holds no more files.");
    const at = new Date().toISOString();
    const f = { id: `sf-${next++}`, pagesTotal: null, pagesUsed: null, truncated: false, createdAt: at, lastUsedAt: at, ...fields };
    f.text = f.text.slice(0, 30000);
    ws.files.unshift(f);
    return listed(f);
  };
  const slotOf = (v) => (v === 1 || v === "1" ? 1 : v === 2 || v === "2" ? 2 : null);
  const routes = {
    state,
    "GET /session-files": (body, req) => {
      const ws = workspaceOf(req, body);
      return { files: ws.files.map(listed), choices: ws.choices };
    },
    "POST /session-files": async (_, req) => {
      const ws = workspaceOf(req, null);
      const q = query(req);
      const chunks = [];
      let size = 0;
      // The whole body is read, also past the limit, so the connection stays usable after a 413.
      for await (const c of req) {
        size += c.length;
        if (size <= MAX_UPLOAD) chunks.push(c);
      }
      if (size > MAX_UPLOAD) throw new ctx.HttpError(413, "session_files.too_large", "This file is over 5 MB.");
      state.uploads++;
      if (state.script.uploadStatus) throw new ctx.HttpError(state.script.uploadStatus, "scripted", "Scripted failure.");
      const slot = slotOf(q.get("slot"));
      if (!PURPOSES.includes(q.get("purpose")) || !slot) throw new ctx.HttpError(400, "bad_request", "No such purpose or slot.");
      const name = q.get("fileName") || "file";
      const text = /\.(md|markdown|txt)$/i.test(name) ? Buffer.concat(chunks).toString("utf8") : `Text of ${name}`;
      return addFile(ws, { purpose: q.get("purpose"), slot, source: "file", fileName: name, text, keep: q.get("keep") === "true" });
    },
    "DELETE /session-files": (body, req) => {
      const ws = workspaceOf(req, body);
      ws.files = [];
      ws.choices = {};
      return { ok: true };
    },
    "POST /session-files/paste": (body, req) => {
      const ws = workspaceOf(req, body);
      const slot = slotOf(body.slot);
      if (!PURPOSES.includes(body.purpose) || !slot || typeof body.text !== "string") throw new ctx.HttpError(400, "bad_request", "No such purpose or slot.");
      if (body.text.trim() === "") throw new ctx.HttpError(400, "session_files.empty", "Add some text first.");
      return addFile(ws, { purpose: body.purpose, slot, source: "paste", fileName: null, text: body.text, keep: body.keep === true });
    },
    "POST /session-files/use": (body, req) => {
      const ws = workspaceOf(req, body);
      const at = new Date().toISOString();
      for (const f of ws.files) if ((body.fileIds || []).includes(f.id)) f.lastUsedAt = at;
      return { ok: true };
    },
    "POST /session-files/prepare": (body, req) => {
      workspaceOf(req, body);
      return { kind: body.purpose === "job_interview" ? "fit_check" : "likely_questions", items: [] };
    },
    "POST /session-files/terms": (body, req) => {
      const ws = workspaceOf(req, body);
      const words = ws.files.filter((f) => (body.fileIds || []).includes(f.id)).flatMap((f) => f.text.match(/\b[A-Z][a-zA-Z]{3,}\b/g) || []);
      return { terms: [...new Set(words)].slice(0, 20) };
    },
  };
  for (const p of PURPOSES) {
    routes[`POST /session-files/choices/${p}`] = (body, req) => {
      const ws = workspaceOf(req, body);
      ws.choices[p] = body.keep === true;
      if (body.keep !== true) for (const f of ws.files) if (f.purpose === p) f.keep = false;
      return { choices: ws.choices };
    };
  }
  for (let i = 1; i <= ID_POOL; i++) {
    const id = `sf-${i}`;
    const find = (ws) => {
      const f = ws.files.find((x) => x.id === id);
      if (!f) throw new ctx.HttpError(404, "session_files.not_found", "That file is no longer there.");
      return f;
    };
    routes[`GET /session-files/${id}`] = (body, req) => ({ text: find(workspaceOf(req, body)).text });
    routes[`DELETE /session-files/${id}`] = (body, req) => {
      const ws = workspaceOf(req, body);
      find(ws);
      ws.files = ws.files.filter((x) => x.id !== id);
      return { ok: true };
    };
  }
  return routes;
}
