// Account-service reads of the signed-in pages, made with the session's
// access token through the one account-service client.
import { createApiClient } from "./apiClient.js";
import { storedAccessToken, storedWorkspaceId } from "./shellSession.js";
import { updateGate } from "./updateGate.js";

let client;
function request() {
  if (!client) client = createApiClient({ gate: updateGate });
  return client;
}

export function hasAccount() {
  return storedAccessToken() !== null && storedWorkspaceId() !== null;
}

export function accountGet(path, params = {}) {
  const q = new URLSearchParams({ workspaceId: storedWorkspaceId() ?? "", ...params });
  return request()(`${path}?${q}`, { headers: { Authorization: `Bearer ${storedAccessToken()}` } });
}

export function accountPost(path, body) {
  return request()(path, {
    method: "POST",
    body: { workspaceId: storedWorkspaceId(), ...body },
    headers: { Authorization: `Bearer ${storedAccessToken()}` },
  });
}
