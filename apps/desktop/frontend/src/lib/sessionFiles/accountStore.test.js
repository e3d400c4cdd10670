import { describe, expect, it } from "vitest";
import { ApiError } from "../apiClient.js";
import { createAccountSessionFileStore, uploadOutcome } from "./accountStore.js";

function fakeXhr(script) {
  const made = [];
  const make = () => {
    const x = {
      headers: {},
      upload: {},
      open(method, url) {
        Object.assign(x, { method, url });
      },
      setRequestHeader(k, v) {
        x.headers[k] = v;
      },
      send(body) {
        x.body = body;
        script(x);
      },
      abort() {
        x.onabort();
      },
    };
    made.push(x);
    return x;
  };
  return { made, make };
}

const store = (extra = {}) =>
  createAccountSessionFileStore({
    workspaceId: "ws-1",
    session: { accessToken: "tok" },
    origin: async () => "http://127.0.0.1:9",
    version: async () => "0.11.1",
    ...extra,
  });

describe("the account service's store", () => {
  it("uploads the bytes with the query keys, progress and a 60 s limit", async () => {
    const x = fakeXhr((r) => {
      r.upload.onprogress({ lengthComputable: true, loaded: 5, total: 10 });
      r.status = 200;
      r.responseText = JSON.stringify({ id: "f1", slot: 1 });
      r.onload();
    });
    const progress = [];
    const file = new File(["hello"], "cv one.pdf");
    const r = await store({ makeRequest: x.make }).upload({ purpose: "job_interview", slot: 1, keep: true, file, onProgress: (p) => progress.push(p) });
    expect(r).toEqual({ ok: true, value: { id: "f1", slot: 1 } });
    const sent = x.made[0];
    expect(sent.method).toBe("POST");
    expect(sent.url).toBe("http://127.0.0.1:9/session-files?workspaceId=ws-1&purpose=job_interview&slot=1&keep=true&fileName=cv+one.pdf");
    expect(sent.headers).toEqual({ Authorization: "Bearer tok", "X-Brisvander-Desktop-Version": "0.11.1", "Content-Type": "application/octet-stream" });
    expect(sent.timeout).toBe(60000);
    expect(sent.body).toBe(file);
    expect(progress).toEqual([0.5]);
  });

  it.each([
    ["413", (r) => ((r.status = 413), r.onload()), "session_files.too_large"],
    ["429", (r) => ((r.status = 429), r.onload()), "rate_limited"],
    ["a session-file code", (r) => ((r.status = 400), (r.responseText = '{"error":{"code":"session_files.unsupported_type"}}'), r.onload()), "session_files.unsupported_type"],
    ["another status", (r) => ((r.status = 500), (r.responseText = "oops"), r.onload()), "server_error"],
    ["an unreachable service", (r) => r.onerror(), "network_error"],
    ["the time limit", (r) => r.ontimeout(), "network_error"],
  ])("an upload that meets %s fails with %s", async (_, script, code) => {
    const x = fakeXhr(script);
    const r = await store({ makeRequest: x.make }).upload({ purpose: "meeting", slot: 2, keep: false, file: new File(["x"], "a.md") });
    expect(r.ok).toBe(false);
    expect(r.error.code).toBe(code);
  });

  it("the user stops an upload; a file over 5 MB is refused before any request", async () => {
    const controller = new AbortController();
    const x = fakeXhr(() => controller.abort());
    const s = store({ makeRequest: x.make });
    const r = await s.upload({ purpose: "meeting", slot: 2, keep: false, file: new File(["x"], "a.md"), signal: controller.signal });
    expect(r.error).toEqual({ code: "cancelled", message: "The upload was stopped." });
    const big = await s.upload({ purpose: "meeting", slot: 2, keep: false, file: { name: "b.pdf", size: 6 * 1024 * 1024 } });
    expect(big.error.code).toBe("session_files.too_large");
    expect(x.made).toHaveLength(1);
  });

  it("the other operations go to their paths", async () => {
    const calls = [];
    const request = async (path, init) => {
      calls.push([init.method ?? "GET", path, init.body ?? null, init.headers.Authorization]);
      if (path.startsWith("/session-files?") && !init.method) return { files: [{ id: "b", slot: 2, keep: true, purpose: "meeting" }, { id: "a", slot: 1, keep: true, purpose: "meeting" }], choices: { meeting: true } };
      if (path.startsWith("/session-files/a") || path.startsWith("/session-files/b")) return { text: `text ${path[15]}` };
      return { ok: true };
    };
    const s = store({ request });
    expect((await s.texts(["b", "a"])).value.map((t) => t.text)).toEqual(["text a", "text b"]);
    expect((await s.latestKept("meeting")).value[1].id).toBe("a");
    await s.paste({ purpose: "meeting", slot: 1, keep: true, text: "agenda" });
    await s.setKeepChoice("meeting", false);
    await s.markUsed(["a"]);
    await s.remove("a");
    await s.removeAll();
    expect(calls.slice(-5)).toEqual([
      ["POST", "/session-files/paste", { workspaceId: "ws-1", purpose: "meeting", slot: 1, keep: true, text: "agenda" }, "Bearer tok"],
      ["POST", "/session-files/choices/meeting", { workspaceId: "ws-1", keep: false }, "Bearer tok"],
      ["POST", "/session-files/use", { workspaceId: "ws-1", fileIds: ["a"] }, "Bearer tok"],
      ["DELETE", "/session-files/a?workspaceId=ws-1", null, "Bearer tok"],
      ["DELETE", "/session-files?workspaceId=ws-1", null, "Bearer tok"],
    ]);
  });

  it.each([
    [new ApiError("rate_limited", "x", 429), "rate_limited"],
    [new ApiError("network_error", "x"), "network_error"],
    [new ApiError("timeout", "x"), "network_error"],
    [new ApiError("session_files.not_found", "x", 404), "session_files.not_found"],
    [new ApiError("internal", "x", 500), "server_error"],
    [new ApiError("service.not_available", "x", 503), "not_offered"],
    [new ApiError("not_found", "x", 404), "not_offered"],
    [new ApiError("odd", "x", 400), "unknown_error"],
  ])("a failed request %s reads as %s", async (err, code) => {
    const s = store({
      request: async () => {
        throw err;
      },
    });
    expect((await s.list()).error.code).toBe(code);
  });

  it("upload answers by status", () => {
    expect(uploadOutcome(201, { id: "x" }).ok).toBe(true);
    expect(uploadOutcome(200, null).error.code).toBe("unknown_error");
    expect(uploadOutcome(400, { error: { code: "session_files.made_up" } }).error.code).toBe("unknown_error");
    expect(uploadOutcome(503, { error: { code: "service.not_available" } }).error.message).toContain('Choose "Only this computer"');
  });
});
