// The live page's side of the account service: the account's live settings
// as a start reads them, and requests sent once more with a fresh access
// token when the account refused the one sent (a long session outlives its
// access token).
import { api } from "../accountService.js";
import { readSession, saveRefreshedSession, signInEpoch } from "../session.js";
import { isRecord } from "./values.js";
import { changed } from "../queryCache.js";

// The account's live settings, with the built-in account's answer (none) as defaults.
export const ACCOUNT_DEFAULTS = {
  liveLanguage: null,
  speechState: "ok",
  providers: {},
  vendors: [],
  cloudSpeech: false,
  cloudAnswers: false,
  memoryCheck: true,
  questionCheckContext: false,
  repairHints: false,
  speechTailGate: false,
  // null: the period chosen in Settings, Privacy on this computer.
  retentionDays: null,
  vocabulary: [],
};

function readAccountSettings(v) {
  const out = { ...ACCOUNT_DEFAULTS };
  if (!isRecord(v)) return out;
  for (const k of ["cloudSpeech", "cloudAnswers", "memoryCheck", "questionCheckContext", "repairHints", "speechTailGate"])
    if (typeof v[k] === "boolean") out[k] = v[k];
  if (typeof v.liveLanguage === "string" && v.liveLanguage) out.liveLanguage = v.liveLanguage;
  if (v.speechState === "degraded" || v.speechState === "ok") out.speechState = v.speechState;
  if (isRecord(v.providers)) out.providers = v.providers;
  if (Array.isArray(v.vendors)) out.vendors = v.vendors.filter((x) => typeof x === "string");
  if (Number.isInteger(v.retentionDays) && v.retentionDays > 0) out.retentionDays = v.retentionDays;
  if (Array.isArray(v.vocabulary)) out.vocabulary = v.vocabulary.filter((x) => typeof x === "string" && x.trim());
  return out;
}

// What the account answers when the access token ran out (or was never sent).
export const LIVE_END_PATH = "/prep/sessions/live/end";

export const signInRefused = (err) => !!err && (err.code === "auth.missing_token" || err.code === "auth.invalid_token");

// A fresh access token for a request the service refused, kept only for the
// sign-in it was asked for: the answer can come after a sign-out.
export async function refreshSignInOnce(request = api) {
  const epoch = signInEpoch();
  const s = readSession();
  if (!s || !s.refreshToken) throw new Error("no sign-in to refresh");
  const next = await request("/auth/refresh", { method: "POST", body: { refreshToken: s.refreshToken } });
  if (!next || typeof next.accessToken !== "string") throw new Error("no token");
  const record = { accessToken: next.accessToken, refreshToken: next.refreshToken || s.refreshToken, workspaceId: next.workspaceId || s.workspaceId };
  if (!(await saveRefreshedSession(record, epoch))) throw new Error("signed out meanwhile");
}

// d: the controller's injected account, refreshSignIn.
export function createAccountCalls(d) {
  // Requests refused together share one refresh: each would otherwise spend
  // the same refresh token.
  let refreshing = null;
  function refreshSignIn() {
    if (!refreshing) refreshing = Promise.resolve().then(() => d.refreshSignIn()).finally(() => (refreshing = null));
    return refreshing;
  }

  // still: whether the request may still be sent once the refresh is done.
  async function postSignedIn(path, body, still = () => true) {
    const answer = await postOnce(path, body, still);
    // The session ended on the account is among its sessions now, wherever they are shown.
    if (path === LIVE_END_PATH) changed("accountSessions");
    return answer;
  }

  async function postOnce(path, body, still) {
    try {
      return await d.account.post(path, body);
    } catch (err) {
      if (!signInRefused(err)) throw err;
      try {
        await refreshSignIn();
      } catch {
        throw err;
      }
      if (!still()) throw err;
      return d.account.post(path, body);
    }
  }

  async function accountSettings() {
    try {
      return readAccountSettings(await d.account.getOffered("/live/settings"));
    } catch {
      return { ...ACCOUNT_DEFAULTS };
    }
  }

  return { refreshSignIn, postSignedIn, accountSettings };
}
