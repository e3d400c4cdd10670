// Account-service reads and requests of the signed-in pages, made with the
// session's access token through the page's one account-service client.
import { api, bearer } from "./accountService.js";
import { readSession } from "./session.js";

export function hasAccount() {
  const s = readSession();
  return !!(s && s.accessToken && s.workspaceId);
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
