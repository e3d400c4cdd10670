// Test helpers of the settings and history pages: a scripted bridge with the
// shell's own commands answered, and a scripted account service behind fetch.
import { vi } from "vitest";
import { installFakeBridge } from "../../testing/fakeBridge.js";

export const REMOTE = "http://127.0.0.1:9";
export const BUILT_IN = `${location.origin}/__account`;

export function pageBridge(script = {}) {
  return installFakeBridge({
    update_ready: null,
    models_state: { models: [] },
    record_egress_event: null,
    account_service_address: REMOTE,
    ...script,
  });
}

// routes: {"GET /me": answer or (body, url) => answer}; a thrown
// {status, code, message} answers as the service's error. Unknown paths 404.
export function fakeAccountService(routes) {
  const calls = [];
  const fetch = vi.fn(async (input, init = {}) => {
    const url = new URL(typeof input === "string" ? input : input.url);
    const method = (init.method || "GET").toUpperCase();
    const path = url.pathname.replace(/^\/__account/, "");
    const body = typeof init.body === "string" && init.body ? JSON.parse(init.body) : null;
    calls.push({ method, path, query: Object.fromEntries(url.searchParams), body });
    const route = routes[`${method} ${path}`];
    const json = (status, value) => new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });
    if (route === undefined) return json(404, { error: { code: "not_found", message: "No such path." } });
    try {
      return json(200, typeof route === "function" ? await route(body, url) : route);
    } catch (e) {
      return json(e.status || 500, { error: { code: e.code || "failed", message: e.message || "Failed." } });
    }
  });
  vi.stubGlobal("fetch", fetch);
  return { calls, called: (key) => calls.filter((c) => `${c.method} ${c.path}` === key) };
}

export const ME = {
  user: { id: "u1", name: "Ada", email: "ada@example.com" },
  workspace: { id: "ws1", name: "Ada's workspace", role: "owner", permissions: [] },
};
