// The desktop's background paths of the fake account service: the
// telemetry sink, the synced knowledge bases (their list, index bundle,
// documents and originals), object storage serving the bundle's manifest,
// parts and the originals' bytes, and the cloud reading of scanned pages.
// Every request lands in `state.requests`; `state.bases` and `state.objects`
// hold what the service has. Object-storage paths are under "/__objects/".
import { createHash } from "node:crypto";

const ORIGINALS = { "doc-1": "The handbook's first original.", "doc-2": "The second original, a little longer." };

export function addRoutes(ctx) {
  const state = {
    requests: [],
    telemetry: [],
    cloudReads: [],
    bases: [{ id: "kb-handbook", name: "Handbook", documentCount: 2, lastDocumentAt: 1765872000000, indexVersion: 3 }],
    objects: {
      "/__objects/kb-handbook/manifest.json": JSON.stringify({ format: 2, parts: 2, knowledgeBaseId: "kb-handbook" }),
      "/__objects/kb-handbook/part-0.json": JSON.stringify({ ordinal: 0, chunks: [{ text: "Holidays are booked a month ahead." }] }),
      "/__objects/kb-handbook/part-1.json": JSON.stringify({ ordinal: 1, chunks: [{ text: "Expenses are filed within thirty days." }] }),
      ...Object.fromEntries(Object.entries(ORIGINALS).map(([id, text]) => [`/__objects/originals/${id}`, text])),
    },
  };
  const seen = (key, body, req) => {
    const s = ctx.signedIn(req);
    state.requests.push({ key, body, query: Object.fromEntries(new URL(req.url, "http://x").searchParams) });
    return s;
  };
  const own = (req) => `http://${req.headers.host}`;
  const base = "/knowledge/knowledge-bases/kb-handbook";
  const routes = {
    state,
    "POST /telemetry/desktop": (body, req) => {
      seen("POST /telemetry/desktop", body, req);
      if (typeof body.workspaceId !== "string" || !Array.isArray(body.events)) throw new ctx.HttpError(400, "bad_request", "workspaceId and events are needed.");
      state.telemetry.push(...body.events);
      return {};
    },
    "GET /knowledge/knowledge-bases": (body, req) => {
      seen("GET /knowledge/knowledge-bases", body, req);
      return { knowledgeBases: state.bases };
    },
    [`POST ${base}/index-bundle`]: (body, req) => {
      seen(`POST ${base}/index-bundle`, body, req);
      if (body.format !== 2) throw new ctx.HttpError(400, "bundle.format", "Only bundle format 2 is made.");
      return { preparing: false };
    },
    [`GET ${base}/index-bundle`]: (body, req) => {
      seen(`GET ${base}/index-bundle`, body, req);
      const o = own(req);
      return { downloadUrl: `${o}/__objects/kb-handbook/manifest.json`, partUrls: [`${o}/__objects/kb-handbook/part-0.json`, `${o}/__objects/kb-handbook/part-1.json`] };
    },
    [`GET ${base}/documents`]: (body, req) => {
      seen(`GET ${base}/documents`, body, req);
      return { documents: Object.keys(ORIGINALS).map((id) => ({ id, status: "ingested" })), nextCursor: null };
    },
    "POST /knowledge/cloud-read": (body, req) => {
      seen("POST /knowledge/cloud-read", body, req);
      state.cloudReads.push({ ...body, pdf: body.pdf ? "(pdf)" : undefined, image: body.image ? "(image)" : undefined });
      if (body.pdf) return { modelId: "fake-reader-1", pages: (body.pages || []).map((page) => ({ page, text: `Cloud text of page ${page}.` })) };
      return { modelId: "fake-reader-1", text: `Cloud text of page ${body.page}.` };
    },
  };
  for (const [id, text] of Object.entries(ORIGINALS)) {
    routes[`GET ${base}/documents/${id}/original`] = (body, req) => {
      seen(`GET ${base}/documents/${id}/original`, body, req);
      const bytes = Buffer.from(text);
      return { downloadUrl: `${own(req)}/__objects/originals/${id}`, byteCount: bytes.length, sha256: createHash("sha256").update(bytes).digest("hex") };
    };
  }
  for (const path of Object.keys(state.objects)) {
    routes[`GET ${path}`] = (body, req, res) => {
      state.requests.push({ key: `GET ${path}` });
      const bytes = Buffer.from(state.objects[path]);
      res.writeHead(200, { "Access-Control-Allow-Origin": "*", "Content-Type": "application/octet-stream", "Content-Length": bytes.length });
      res.end(bytes);
      return ctx.HANDLED;
    };
  }
  return routes;
}
