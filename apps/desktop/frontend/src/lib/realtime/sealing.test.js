// @vitest-environment node
import { beforeAll, describe, expect, it, vi } from "vitest";
import {
  checkMemoryTags, checkQuestion, createEventOpener, createSessionKey, EVENT_LABEL, fragmentKeyText, fromBase64url,
  importKeyText, keyFragment, MEMORY_TAGS_LABEL, openMemoryTags, openQuestion, openRecord, QUESTION_LABEL,
  sealEvent, sealMemoryTags, sealQuestion, sealRecord, sealSessionControl, SESSION_CONTROL_LABEL, takeKeyFragment, toBase64url,
  unsealSessionControl,
} from "./sealing.js";

let key;
beforeAll(async () => {
  key = await createSessionKey();
});

const encoder = new TextEncoder();

// A record {n, type, payload} whose JSON takes exactly `size` bytes.
function recordOfSize(size, n = 0, type = "answer.delta") {
  const bare = JSON.stringify({ n, type, payload: { text: "" } }).length;
  return { n, type, payload: { text: "x".repeat(size - bare) } };
}

async function plainOf(sealed, label = EVENT_LABEL, sessionId = "rs-1") {
  const plain = await crypto.subtle.decrypt(
    { name: "AES-GCM", iv: fromBase64url(sealed.iv), additionalData: encoder.encode(`${label}|${sessionId}`) },
    key,
    fromBase64url(sealed.ciphertext),
  );
  return new Uint8Array(plain);
}

// Seals arbitrary bytes the way the scheme does, for records no sealer of
// ours would make.
async function sealBytes(bytes, label = EVENT_LABEL, sessionId = "rs-1", iv = crypto.getRandomValues(new Uint8Array(12))) {
  const data = await crypto.subtle.encrypt({ name: "AES-GCM", iv, additionalData: encoder.encode(`${label}|${sessionId}`) }, key, bytes);
  return { v: 1, iv: toBase64url(iv), ciphertext: toBase64url(new Uint8Array(data)) };
}

describe("sealing an event", () => {
  it.each([
    [60, 512],
    [512, 512],
    [513, 1024],
    [600, 1024],
    [16384, 16384],
  ])("a record of %i bytes is padded with spaces to %i", async (size, padded) => {
    const record = recordOfSize(size);
    const sealed = await sealEvent(key, "rs-1", record.n, record.type, record.payload);
    expect(sealed.v).toBe(1);
    expect(fromBase64url(sealed.iv)).toHaveLength(12);
    const plain = await plainOf(sealed);
    expect(plain).toHaveLength(padded);
    const json = encoder.encode(JSON.stringify(record));
    expect(plain.subarray(0, json.length)).toEqual(json);
    expect(plain.subarray(json.length).every((b) => b === 32)).toBe(true);
  });

  it("does not seal a record longer than 16,384 bytes", async () => {
    const record = recordOfSize(16385);
    expect(await sealEvent(key, "rs-1", record.n, record.type, record.payload)).toBeNull();
  });

  it("uses a fresh IV for every seal", async () => {
    const a = await sealEvent(key, "rs-1", 0, "answer.delta", { text: "same" });
    const b = await sealEvent(key, "rs-1", 0, "answer.delta", { text: "same" });
    expect(a.iv).not.toBe(b.iv);
    expect(a.ciphertext).not.toBe(b.ciphertext);
  });
});

describe("opening events of a private session", () => {
  it("opens each n once and drops the sealed kinds sent in clear", async () => {
    const open = createEventOpener(key, "rs-1");
    const first = await sealEvent(key, "rs-1", 0, "answer.delta", { text: "Hello" });
    expect(await open({ type: "session.sealed", payload: first })).toEqual({ n: 0, type: "answer.delta", payload: { text: "Hello" } });
    const again = await sealEvent(key, "rs-1", 0, "answer.delta", { text: "Replayed" });
    expect(await open({ type: "session.sealed", payload: again })).toBeNull();
    expect(await open({ type: "answer.delta", payload: { text: "in clear" } })).toBeNull();
    expect(await open({ type: "session.viewers", payload: { count: 1 } })).toEqual({ type: "session.viewers", payload: { count: 1 } });
    const next = await sealEvent(key, "rs-1", 1, "session.memory_tags", { tags: ["a"] });
    expect((await open({ type: "session.sealed", payload: next })).n).toBe(1);
  });

  const json = (record) => encoder.encode(JSON.stringify(record));
  it.each([
    ["a version other than 1", async () => ({ ...(await sealBytes(json({ n: 0, type: "answer.delta", payload: {} }))), v: 2 })],
    ["an IV of 11 bytes", async () => {
      const s = await sealBytes(json({ n: 0, type: "answer.delta", payload: {} }));
      return { ...s, iv: toBase64url(fromBase64url(s.iv).subarray(0, 11)) };
    }],
    ["another session's seal", () => sealBytes(json({ n: 0, type: "answer.delta", payload: {} }), EVENT_LABEL, "rs-2")],
    ["a question label", () => sealBytes(json({ n: 0, type: "answer.delta", payload: {} }), QUESTION_LABEL)],
    ["a changed ciphertext", async () => {
      const s = await sealBytes(json({ n: 0, type: "answer.delta", payload: {} }));
      const bytes = fromBase64url(s.ciphertext);
      bytes[0] ^= 1;
      return { ...s, ciphertext: toBase64url(bytes) };
    }],
    ["an IV that is not base64url", async () => ({ ...(await sealBytes(json({ n: 0, type: "answer.delta", payload: {} }))), iv: "AAAA+AAAAAAAAAAA" })],
    ["bytes that are not UTF-8", () => sealBytes(Uint8Array.from([0x7b, 0xff, 0x7d]))],
    ["JSON that is not an object", () => sealBytes(json([0, "answer.delta", {}]))],
    ["a negative n", () => sealBytes(json({ n: -1, type: "answer.delta", payload: {} }))],
    ["a fractional n", () => sealBytes(json({ n: 1.5, type: "answer.delta", payload: {} }))],
    ["an n beyond safe integers", () => sealBytes(json({ n: 2 ** 53, type: "answer.delta", payload: {} }))],
    ["a type outside the six", () => sealBytes(json({ n: 0, type: "session.end", payload: {} }))],
    ["a payload that is not an object", () => sealBytes(json({ n: 0, type: "answer.delta", payload: "text" }))],
    ["no payload", () => sealBytes(json({ n: 0, type: "answer.delta" }))],
  ])("drops %s", async (_, make) => {
    const open = createEventOpener(key, "rs-1");
    expect(await open({ type: "session.sealed", payload: await make() })).toBeNull();
  });
});

describe("the key fragment", () => {
  const k43 = "A".repeat(42) + "E";
  it.each([
    ["/live", `#k=${k43}`, k43],
    ["/live", `#k=${"_-".repeat(21)}Q`, `${"_-".repeat(21)}Q`],
    ["/live", `#k=${"A".repeat(42)}`, null],
    ["/live", `#k=${"A".repeat(44)}`, null],
    ["/live", `#k=${"A".repeat(42)}+`, null],
    ["/live", `#key=${k43}`, null],
    ["/live/", `#k=${k43}`, null],
    ["/home", `#k=${k43}`, null],
    ["/signin", `#k=${k43}`, null],
  ])("on %s, %s", (path, hash, text) => expect(fragmentKeyText(path, hash)).toBe(text));

  function fakeWindow(pathname, hash) {
    return {
      location: { pathname, hash, search: "?x=1" },
      history: { state: { keep: true }, replaceState: vi.fn() },
    };
  }

  it("carries the session key and leaves the address at once", async () => {
    const fragment = await keyFragment(key);
    expect(fragment).toMatch(/^#k=[A-Za-z0-9_-]{43}$/);
    const win = fakeWindow("/live", fragment);
    const phoneKey = await takeKeyFragment(win);
    expect(win.history.replaceState).toHaveBeenCalledWith({ keep: true }, "", "/live?x=1");
    const sealed = await sealEvent(key, "rs-1", 3, "answer.completed", { id: "c1" });
    expect(await createEventOpener(phoneKey, "rs-1")({ type: "session.sealed", payload: sealed })).toEqual({
      n: 3, type: "answer.completed", payload: { id: "c1" },
    });
  });

  it("ignores a fragment of 42 characters or on another path and leaves the address as it is", async () => {
    const fragment = await keyFragment(key);
    for (const win of [fakeWindow("/live", fragment.slice(0, -1)), fakeWindow("/home", fragment)]) {
      expect(await takeKeyFragment(win)).toBeNull();
      expect(win.history.replaceState).not.toHaveBeenCalled();
    }
  });

  it("imports only 32 key bytes", async () => {
    expect(await importKeyText("A".repeat(42))).toBeNull();
    expect(await importKeyText("not base64url!")).toBeNull();
  });
});

describe("questions from the phone", () => {
  const id = "q_0123456789abcdef";
  it.each([
    [{ id, questionText: "What is a mutex?" }, { id, questionText: "What is a mutex?" }],
    [{ id, questionText: "Fixed?", replacesQuestionId: "q1" }, { id, questionText: "Fixed?", replacesQuestionId: "q1" }],
    [{ id, questionText: "é".repeat(500) }, { id, questionText: "é".repeat(500) }],
    [{ id: "a".repeat(64), questionText: "ok" }, { id: "a".repeat(64), questionText: "ok" }],
    [{ id: "a".repeat(15), questionText: "short id" }, null],
    [{ id: "a".repeat(65), questionText: "long id" }, null],
    [{ id: "q.0123456789abcdef", questionText: "dot in id" }, null],
    [{ id, questionText: "   " }, null],
    [{ id, questionText: "x".repeat(501) }, null],
    [{ id, questionText: 5 }, null],
    [{ id, questionText: "ok", replacesQuestionId: "" }, null],
    [{ id, questionText: "ok", replacesQuestionId: "r".repeat(101) }, null],
    [{ questionText: "no id" }, null],
  ])("%j", async (question, expected) => {
    expect(checkQuestion(question)).toEqual(expected);
    const sealed = await sealBytes(encoder.encode(JSON.stringify(question)), QUESTION_LABEL);
    expect(await openQuestion(key, "rs-1", sealed)).toEqual(expected);
  });

  it("round-trips through its own label only", async () => {
    const sealed = await sealQuestion(key, "rs-1", { id, questionText: "Why?" });
    expect(await openQuestion(key, "rs-1", sealed)).toEqual({ id, questionText: "Why?" });
    expect(await openQuestion(key, "rs-2", sealed)).toBeNull();
    expect(await openMemoryTags(key, "rs-1", sealed)).toBeNull();
    expect(await createEventOpener(key, "rs-1")({ type: "session.sealed", payload: sealed })).toBeNull();
  });

  it("drops a question whose JSON takes more than 4,096 bytes", async () => {
    // 500 four-byte characters: allowed by count, too large in bytes.
    const question = { id, questionText: "😀".repeat(500), replacesQuestionId: "r".repeat(100) };
    const extra = { ...question, note: "n".repeat(4096) };
    expect(checkQuestion(question)).not.toBeNull();
    expect(await sealQuestion(key, "rs-1", extra)).not.toBeNull();
    expect(await openQuestion(key, "rs-1", await sealBytes(encoder.encode(JSON.stringify(extra)), QUESTION_LABEL))).toBeNull();
  });
});

describe("memory tags from the phone", () => {
  const id = "card-0123456789ab";
  it.each([
    [{ id, tags: ["work"] }, { id, tags: ["work"] }],
    [{ id, tags: ["a", "b_c", "d-e", "f1", "g", "h", "i", "j"] }, { id, tags: ["a", "b_c", "d-e", "f1", "g", "h", "i", "j"] }],
    [{ id, tags: ["x".repeat(32)] }, { id, tags: ["x".repeat(32)] }],
    [{ id, tags: [] }, null],
    [{ id, tags: ["a", "b", "c", "d", "e", "f", "g", "h", "i"] }, null],
    [{ id, tags: ["x".repeat(33)] }, null],
    [{ id, tags: ["Work"] }, null],
    [{ id, tags: [""] }, null],
    [{ id, tags: ["two words"] }, null],
    [{ id, tags: "work" }, null],
    [{ id: "short", tags: ["work"] }, null],
  ])("%j", async (tags, expected) => {
    expect(checkMemoryTags(tags)).toEqual(expected);
    const sealed = await sealBytes(encoder.encode(JSON.stringify(tags)), MEMORY_TAGS_LABEL);
    expect(await openMemoryTags(key, "rs-1", sealed)).toEqual(expected);
  });

  it("seals only tags that pass", async () => {
    expect(await sealMemoryTags(key, "rs-1", { id, tags: ["BAD"] })).toBeNull();
    const sealed = await sealMemoryTags(key, "rs-1", { id, tags: ["ok"] });
    expect(await openRecord(key, MEMORY_TAGS_LABEL, "rs-1", sealed)).toEqual({
      record: { id, tags: ["ok"] },
      bytes: JSON.stringify({ id, tags: ["ok"] }).length,
    });
    expect(await sealRecord(key, MEMORY_TAGS_LABEL, "rs-1", { big: "x".repeat(20000) })).toBeNull();
  });
});

describe("session controls from the phone", () => {
  const id = "control-0123456789";
  it.each([
    [{ id, type: "session.consent_renewed" }, { id, type: "session.consent_renewed" }],
    [{ id, type: "session.end_requested", extra: "dropped" }, { id, type: "session.end_requested" }],
    // Only the controls that extend or end the session have a sealed form.
    [{ id, type: "session.answer_style" }, null],
    [{ id, type: "toString" }, null],
    [{ type: "session.keep_going_requested" }, null],
    [{ id: "short", type: "session.objection_requested" }, null],
  ])("%j", async (control, expected) => {
    const sealed = await sealBytes(encoder.encode(JSON.stringify(control)), SESSION_CONTROL_LABEL);
    expect(await unsealSessionControl(key, "rs-1", sealed)).toEqual({ record: expected });
    expect(await sealSessionControl(key, "rs-1", control)).toEqual(expected ? expect.objectContaining({ v: 1 }) : null);
  });

  it("opens under its own label and session only, and not past one block", async () => {
    const sealed = await sealSessionControl(key, "rs-1", { id, type: "session.end_requested" });
    expect(await unsealSessionControl(key, "rs-1", sealed)).toEqual({ record: { id, type: "session.end_requested" } });
    expect(await unsealSessionControl(key, "rs-2", sealed)).toBeNull();
    expect(await openQuestion(key, "rs-1", sealed)).toBeNull();
    const long = await sealBytes(encoder.encode(JSON.stringify({ id, type: "session.end_requested", pad: "x".repeat(600) })), SESSION_CONTROL_LABEL);
    expect(await unsealSessionControl(key, "rs-1", long)).toBeNull();
  });
});
