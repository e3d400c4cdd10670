// Reading a kept file's scanned pages with the maker's cloud reading
// service, for folders whose cloud reading is on: the whole PDF in one
// request when that is cheaper, else page by page with the figures.
import { ApiError, createApiClient } from "../apiClient.js";
import { accountServiceAddress, bearer } from "../accountService.js";
import { errorText, invoke, toBytes } from "../bridge.js";
import { readSession } from "../session.js";
import { updateGate } from "../updateGate.js";

export const CLOUD_READ_PATH = "/knowledge/cloud-read";
export const CLOUD_TIMEOUT_MS = 150000;
export const MAX_WANTED = 50;
export const WHOLE_PDF_BYTES = 15728640;
export const WHOLE_PDF_PAGES = 20;

const cloudClient = createApiClient({ origin: accountServiceAddress, gate: updateGate, timeoutMs: CLOUD_TIMEOUT_MS });

const isPage = (n) => Number.isInteger(n) && n >= 1;

function base64(bytes) {
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

function imageType(bytes) {
  if (bytes.length >= 8 && [137, 80, 78, 71, 13, 10, 26, 10].every((b, i) => bytes[i] === b)) return "image/png";
  if (bytes.length >= 3 && bytes[0] === 255 && bytes[1] === 216 && bytes[2] === 255) return "image/jpeg";
  return null;
}

// The plan as the reading needs it, or null when it is not of that form.
function readablePlan(answer) {
  const a = answer && typeof answer === "object" ? answer : null;
  const p = a && a.plan && typeof a.plan === "object" ? a.plan : null;
  if (!p || typeof p.source_id !== "string" || typeof p.relative_path !== "string" || typeof p.content_hash !== "string") return null;
  if (!Array.isArray(p.pages) || !p.pages.every((x) => x && isPage(x.page))) return null;
  if (!Array.isArray(a.page_texts) || !a.page_texts.every((t) => typeof t === "string")) return null;
  const hard = Array.isArray(a.hard_pages) ? a.hard_pages.filter((h) => h && isPage(h.page)).map((h) => h.page) : [];
  return { plan: p, pageTexts: a.page_texts, hardPages: hard, pdf: a.pdf === true, bytes: Number.isFinite(a.bytes) ? a.bytes : Infinity };
}

// The pages to read: all of them when no page has text, else the hard ones.
export function wantedPages({ plan, pageTexts, hardPages }) {
  const highest = plan.pages.reduce((n, p) => Math.max(n, p.page), 0);
  const pageCount = Math.max(pageTexts.length, highest);
  const noText = pageTexts.every((t) => t.trim() === "");
  const pages = noText ? Array.from({ length: pageCount }, (_, i) => i + 1) : hardPages;
  const wanted = [...new Set(pages)].sort((a, b) => a - b).slice(0, MAX_WANTED);
  return { wanted, pageCount, noText };
}

export function readsWhole({ pdf, bytes }, { wanted, pageCount, noText }) {
  return pdf && bytes <= WHOLE_PDF_BYTES && wanted.length <= WHOLE_PDF_PAGES && (noText || wanted.length > pageCount / 2);
}

const withBreak = (t) => (t.endsWith("\n") ? t : t + "\n");
const textOf = (answer) => (answer && typeof answer.text === "string" ? answer.text : "");

class Stop extends Error {
  constructor(outcome) {
    super(outcome);
    this.outcome = outcome;
  }
}

// A refusal by the service ends the reading with what was read so far.
const refused = (err) => err instanceof ApiError && (err.status === 401 || err.status === 403);

// outcome: {outcome: "read", pages} | {outcome: "nothing"|"stale"|"held"|"failed"}.
export async function cloudReadFile({ sourceId, relativePath }, { call = invoke, request = cloudClient, session = readSession, grantId = null } = {}) {
  let answer;
  try {
    answer = await call("kept_cloud_plan", { sourceId, relativePath });
  } catch (err) {
    return { outcome: errorText(err).startsWith("held") ? "held" : "failed" };
  }
  if (answer === null || answer === undefined) return { outcome: "nothing" };
  const plan = readablePlan(answer);
  if (!plan) return { outcome: "failed" };
  const file = { sourceId: plan.plan.source_id, relativePath: plan.plan.relative_path, contentHash: plan.plan.content_hash };
  const s = session();
  const ask = (body) =>
    request(CLOUD_READ_PATH, {
      method: "POST",
      body: { workspaceId: s && s.workspaceId, sourceId, cloudReadGrant: grantId, ...body },
      headers: bearer(s),
      egress: { purpose: `POST ${CLOUD_READ_PATH}`, category: "content" },
    });
  // A failure while fetching from this computer: changed, held, skipped or failed.
  const local = async (command, args) => {
    try {
      return toBytes(await call(command, args));
    } catch (err) {
      const text = errorText(err);
      if (text === "changed") throw new Stop("stale");
      if (text.startsWith("held")) throw new Stop("held");
      if (text.startsWith("skipped")) return null;
      throw new Stop("failed");
    }
  };
  const plan2 = wantedPages(plan);
  const pages = [];
  let modelId = null;
  const note = (a) => {
    if (a && typeof a.modelId === "string" && modelId === null) modelId = a.modelId;
  };
  try {
    try {
      if (readsWhole(plan, plan2)) {
        const bytes = await local("kept_cloud_file", { file });
        if (!bytes) return { outcome: "nothing" };
        const a = await ask({ pdf: base64(bytes), pages: plan2.wanted });
        note(a);
        const got = a && Array.isArray(a.pages) ? a.pages : [];
        for (const page of plan2.wanted) {
          const p = got.find((x) => x && x.page === page);
          const text = p && typeof p.text === "string" ? p.text : "";
          if (text.trim() !== "") pages.push({ page, text: withBreak(text) });
        }
      } else {
        const byPage = new Map(plan.plan.pages.map((p) => [p.page, p]));
        const readImage = async (image, page) => {
          const bytes = await local("kept_cloud_image", { file, hasText: plan.plan.has_text, image });
          const type = bytes ? imageType(bytes) : null;
          if (!type) return null;
          const a = await ask({ image: base64(bytes), contentType: type, page });
          note(a);
          return textOf(a);
        };
        for (const page of plan2.wanted) {
          const item = byPage.get(page);
          if (!item || item.kind === "skipped") continue;
          if (item.kind === "image") {
            const text = await readImage(item.image, page);
            if (text && text.trim() !== "") pages.push({ page, text: withBreak(text) });
            continue;
          }
          const figures = Array.isArray(item.figures) ? item.figures.filter((f) => f && f.image) : [];
          if (figures.length === 0) continue;
          const lines = [];
          for (const f of figures) {
            const text = await readImage(f.image, page);
            if (text === null) break;
            lines.push(`Figure on page ${page}: ${text.trim()}\n`);
          }
          // The page counts only when every figure came back.
          if (lines.length !== figures.length) continue;
          const own = typeof item.text === "string" ? item.text : "";
          const text = (own === "" ? "" : withBreak(own)) + lines.join("");
          if (text.trim() !== "") pages.push({ page, text });
        }
      }
    } catch (err) {
      if (!refused(err)) throw err;
    }
  } catch (err) {
    return { outcome: err instanceof Stop ? err.outcome : "failed" };
  }
  if (pages.length === 0) return { outcome: "nothing" };
  let finished;
  try {
    finished = await call("kept_cloud_finish", { result: { file, modelId: modelId ?? "", pages } });
  } catch (err) {
    const text = errorText(err);
    return { outcome: text === "changed" ? "stale" : text.startsWith("held") ? "held" : "failed" };
  }
  return finished === "stale" ? { outcome: "stale" } : { outcome: "read", pages: pages.length };
}

let reads = Promise.resolve();
// Cloud reads run one after another.
export function queueCloudRead(ref, options) {
  const run = reads.then(() => cloudReadFile(ref, options));
  reads = run.catch(() => undefined);
  return run;
}
