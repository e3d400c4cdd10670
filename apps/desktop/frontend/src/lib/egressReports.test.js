import { describe, expect, it, vi } from "vitest";
import { bodySize, countedFetch, createApiClient, uploadWithProgress } from "./apiClient.js";

function response(status, body) {
  return { status, ok: status >= 200 && status < 300, headers: { get: () => null }, text: async () => body };
}

function streamed(status, chunks, failAfter = Infinity) {
  let i = 0;
  return {
    status,
    ok: true,
    headers: { get: () => null },
    body: {
      getReader: () => ({
        read: async () => {
          if (i >= failAfter) throw new Error("connection reset");
          return i < chunks.length ? { done: false, value: chunks[i++] } : { done: true };
        },
      }),
    },
  };
}

describe("egress reports of the page's own requests", () => {
  it("reports the path, query and text body before sending and the body's bytes after it", async () => {
    const report = vi.fn();
    const order = [];
    const fetchImpl = async () => {
      order.push(report.mock.calls.length);
      return response(200, '{"é":1}');
    };
    const request = createApiClient({ fetchImpl, version: async () => null, report, origin: "https://api.test" });
    await request("/v1/notes?q=ü", { method: "POST", body: { a: "é" }, egress: { purpose: "POST /v1/notes", category: "content" } });
    expect(order).toEqual([1]);
    const [[out], [inb]] = report.mock.calls;
    // "/v1/notes?q=%C3%BC" is 18 bytes, '{"a":"é"}' 10.
    expect(out).toEqual({ destination: "api", direction: "outbound", byteCount: 28, purpose: "POST /v1/notes", category: "content" });
    expect(inb).toMatchObject({ direction: "inbound", byteCount: 8 });
  });

  it.each([204, 205, 304])("a %s answer reports only its outbound bytes", async (status) => {
    const report = vi.fn();
    await countedFetch("https://x.test/a", { fetchImpl: async () => response(status, "ignored"), report });
    expect(report.mock.calls.map((c) => c[0].direction)).toEqual(["outbound"]);
  });

  it("an empty body is not counted inbound; a broken stream counts what arrived", async () => {
    const report = vi.fn();
    await countedFetch("https://x.test/a", { fetchImpl: async () => response(200, ""), report });
    expect(report.mock.calls.length).toBe(1);
    report.mockClear();
    const chunks = [new Uint8Array(5), new Uint8Array(7)];
    await expect(countedFetch("https://x.test/b", { fetchImpl: async () => streamed(200, chunks, 2), report })).rejects.toThrow("reset");
    expect(report.mock.calls[1][0]).toMatchObject({ direction: "inbound", byteCount: 12 });
  });

  it("a request with no answer at all marks the row its report answered as not sent; one cancelled or answered does not", async () => {
    let next = 40;
    const report = vi.fn((event) => (event.notSentOf ? undefined : Promise.resolve(next++)));
    const offline = async () => {
      throw new TypeError("Failed to fetch");
    };
    await expect(countedFetch("https://x.test/a?q=1", { fetchImpl: offline, report, method: "POST", body: "ab", egress: { purpose: "POST /a" } })).rejects.toThrow("Failed to fetch");
    await vi.waitFor(() => expect(report).toHaveBeenCalledTimes(2));
    const [[out], [mark]] = report.mock.calls;
    expect(mark).toEqual({ ...out, notSentOf: 40 });
    expect(out.notSentOf).toBeUndefined();
    report.mockClear();
    const aborted = async () => {
      throw new DOMException("The user aborted a request.", "AbortError");
    };
    await expect(countedFetch("https://x.test/a", { fetchImpl: aborted, report })).rejects.toThrow("aborted");
    await countedFetch("https://x.test/a", { fetchImpl: async () => response(502, "bad gateway"), report });
    await new Promise((r) => setTimeout(r, 0));
    expect(report.mock.calls.filter(([e]) => e.notSentOf !== undefined)).toEqual([]);
    // Outside the shell the report answers no id: nothing to mark.
    const plain = vi.fn(() => undefined);
    await expect(countedFetch("https://x.test/a", { fetchImpl: offline, report: plain })).rejects.toThrow();
    await new Promise((r) => setTimeout(r, 0));
    expect(plain).toHaveBeenCalledTimes(1);
  });

  it("an upload that fails before any of it went out marks its row; one that failed part way does not", async () => {
    class FailingXhr {
      static sent = 0;
      upload = {};
      open() {}
      setRequestHeader() {}
      send(body) {
        if (FailingXhr.sent) this.upload.onprogress({ loaded: FailingXhr.sent, total: body.byteLength });
        this.onerror();
      }
    }
    for (const [sent, marked] of [
      [0, [7]],
      [50, []],
    ]) {
      FailingXhr.sent = sent;
      const report = vi.fn((event) => (event.notSentOf ? undefined : 7));
      await expect(uploadWithProgress("https://u.test/put", { body: new Uint8Array(100), report, Xhr: FailingXhr })).rejects.toThrow();
      await new Promise((r) => setTimeout(r, 0));
      expect(report.mock.calls.map(([e]) => e.notSentOf).filter((id) => id !== undefined)).toEqual(marked);
    }
  });

  it("sizes every kind of body", () => {
    expect([bodySize(undefined), bodySize("ab€"), bodySize(new Blob(["12345"])), bodySize(new Uint8Array(9)), bodySize(new ArrayBuffer(4))]).toEqual([0, 5, 5, 9, 4]);
  });

  it("an upload with progress reports its response text's length inbound", async () => {
    const report = vi.fn();
    const progress = [];
    class FakeXhr {
      upload = {};
      open(method, url) {
        this.url = url;
      }
      setRequestHeader() {}
      send(body) {
        this.upload.onprogress({ loaded: body.byteLength, total: body.byteLength });
        this.status = 200;
        this.responseText = '{"id":"ü"}';
        this.onload();
      }
    }
    const answer = await uploadWithProgress("https://u.test/put?x=1", {
      body: new Uint8Array(100),
      onProgress: (a, b) => progress.push([a, b]),
      report,
      Xhr: FakeXhr,
      egress: { destination: "object-storage", purpose: "PUT /put", category: "content" },
    });
    expect(answer).toEqual({ status: 200, text: '{"id":"ü"}' });
    expect(progress).toEqual([[100, 100]]);
    expect(report.mock.calls.map((c) => [c[0].direction, c[0].byteCount])).toEqual([["outbound", 108], ["inbound", 11]]);
  });
});

describe("requests that stay on this computer", () => {
  it("a request to the page's own origin, where the built-in account service answers, is not reported", async () => {
    const report = vi.fn();
    await countedFetch(`${location.origin}/auth/device/code`, { fetchImpl: async () => response(200, "{}"), report });
    await countedFetch("/auth/device/code", { fetchImpl: async () => response(200, "{}"), report });
    expect(report).not.toHaveBeenCalled();
  });
});
