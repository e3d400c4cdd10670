// Account-service reads and requests of the signed-in pages, made with the
// session's access token through the page's one account-service client.
import { api, bearer } from "./accountService.js";
import { readSession } from "./session.js";

export function hasAccount() {
  const s = readSession();
  return !!(s && s.accessToken && s.workspaceId);
}

// The account on this computer answers services that only an online account
// gives with "service.not_available", and paths it has none of with 404.
export function notOffered(error) {
  return !!error && (error.code === "service.not_available" || error.status === 404);
}

// A read of something the account may not offer: null when it doesn't, so
// the page leaves that part out instead of showing a failure.
export async function accountGetOffered(path, params) {
  try {
    return await accountGet(path, params);
  } catch (error) {
    if (notOffered(error)) return null;
    throw error;
  }
}

export function accountGet(path, params = {}) {
  const s = readSession();
  const q = new URLSearchParams({ workspaceId: (s && s.workspaceId) || "", ...params });
  return api(`${path}?${q}`, { headers: bearer(s) });
}

export function accountPost(path, body) {
  const s = readSession();
  return api(path, { method: "POST", body: { workspaceId: s && s.workspaceId, ...body }, headers: bearer(s) });
}
