import { afterEach, describe, expect, it, vi } from "vitest";
import {
  defaultLiveSettings,
  keepsConversations,
  LIVE_SETTINGS_PREFIX,
  MIC_QUESTIONS_PREFIX,
  preferredVendors,
  readLiveSettings,
  setKeepsConversations,
  speechChoice,
  subscribeLiveSettings,
  writeLiveSetting,
} from "./liveSettings.js";

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe("live settings storage", () => {
  it("reads the defaults with nothing stored", () => {
    expect(readLiveSettings("ws1")).toEqual({
      liveLanguage: "en",
      speech: "auto",
      answerSource: "local_first_cloud",
      answerStyle: "by_question",
      codeLanguage: "auto",
      micQuestions: "auto",
      cloudSpeechProvider: "auto",
    });
  });

  it.each([
    ["not JSON", "{oops", {}],
    ["an array", "[1,2]", {}],
    ["unknown values", JSON.stringify({ liveLanguage: "klingon", answerSource: "ALWAYS_CLOUD", answerStyle: 3 }), {}],
    ["a mix", JSON.stringify({ liveLanguage: "fr", speech: "satellite", codeLanguage: "rust" }), { liveLanguage: "fr", codeLanguage: "rust" }],
  ])("a stored record of %s reads its unusable fields as their defaults", (_, text, kept) => {
    localStorage.setItem(LIVE_SETTINGS_PREFIX + "ws1", text);
    expect(readLiveSettings("ws1")).toEqual({ ...defaultLiveSettings(), ...kept });
  });

  it("keeps each workspace's settings apart, and the microphone questions under their own key", () => {
    writeLiveSetting("ws1", "answerSource", "private");
    writeLiveSetting("ws1", "micQuestions", "off");
    writeLiveSetting("ws2", "liveLanguage", "de");
    expect(localStorage.getItem(MIC_QUESTIONS_PREFIX + "ws1")).toBe("off");
    expect(JSON.parse(localStorage.getItem(LIVE_SETTINGS_PREFIX + "ws1"))).toEqual({ answerSource: "private" });
    expect(readLiveSettings("ws1")).toMatchObject({ answerSource: "private", micQuestions: "off", liveLanguage: "en" });
    expect(readLiveSettings("ws2")).toMatchObject({ answerSource: "local_first_cloud", micQuestions: "auto", liveLanguage: "de" });
    localStorage.setItem(MIC_QUESTIONS_PREFIX + "ws2", "sometimes");
    expect(readLiveSettings("ws2").micQuestions).toBe("auto");
  });

  it("refuses unknown fields and values, and a storage that refuses the write, leaving storage as it was", () => {
    expect(() => writeLiveSetting("ws1", "answerSource", "everywhere")).toThrow(/not a value/);
    expect(() => writeLiveSetting("ws1", "volume", "11")).toThrow(/Unknown setting/);
    expect(() => writeLiveSetting("", "answerSource", "private")).toThrow(/workspace/);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("QuotaExceededError");
    });
    expect(() => writeLiveSetting("ws1", "answerStyle", "brief")).toThrow(/was not kept/);
    expect(localStorage.length).toBe(0);
  });

  it("tells subscribers of writes here and of other windows' changes", () => {
    const seen = [];
    const stop = subscribeLiveSettings((ws) => seen.push(ws));
    writeLiveSetting("ws1", "speech", "cloud");
    setKeepsConversations("ws2", true);
    window.dispatchEvent(new StorageEvent("storage", { key: MIC_QUESTIONS_PREFIX + "ws3" }));
    window.dispatchEvent(new StorageEvent("storage", { key: "brisvander.session" }));
    stop();
    writeLiveSetting("ws1", "speech", "computer");
    expect(seen).toEqual(["ws1", "ws2", "ws3"]);
  });

  it("gives the live page the speech choice, the vendor order and whether conversations are kept", () => {
    expect(speechChoice(readLiveSettings("ws1"))).toBeNull();
    writeLiveSetting("ws1", "speech", "computer");
    expect(speechChoice(readLiveSettings("ws1"))).toBe("computer");
    const all = ["deepgram", "openai", "gemini"];
    expect(preferredVendors(readLiveSettings("ws1"), all)).toEqual(all);
    writeLiveSetting("ws1", "cloudSpeechProvider", "gemini");
    expect(preferredVendors(readLiveSettings("ws1"), all)).toEqual(["gemini", "deepgram", "openai"]);
    expect(preferredVendors(readLiveSettings("ws1"), ["openai"])).toEqual(["openai"]);
    expect(keepsConversations("ws1")).toBe(false);
    setKeepsConversations("ws1", true);
    expect(localStorage.getItem("brisvander-keep-conversations:ws1")).toBe("on");
    expect(keepsConversations("ws1")).toBe(true);
    setKeepsConversations("ws1", false);
    expect(keepsConversations("ws1")).toBe(false);
  });
});
