import { describe, expect, it } from "vitest";
import { createSourceTracker, levelBar, lowQualityInput, NOTICES, rawStatus } from "./sourceStatus.js";
import { diagnose, diagnoseOtherSide } from "./diagnosis.js";

const lv = (f = {}) => ({ levelDbfs: -30, peak: 0.1, clippedSamples: 0, listeningMs: 0, lastSignalAgoMs: null, speechMs: 0, ...f });

describe("raw status of a source", () => {
  it.each([
    ["mic", null, 9999, "listening"],
    ["mic", null, 10000, "silent"],
    ["loopback", null, 4999, "listening"],
    ["loopback", null, 5000, "silent"],
    ["mic", lv({ speechMs: 300, listeningMs: 400 }), 0, "heard"],
    ["mic", lv({ speechMs: 299, listeningMs: 6000, lastSignalAgoMs: 100 }), 0, "no_speech"],
    ["mic", lv({ listeningMs: 4000, lastSignalAgoMs: 100 }), 0, "listening"],
    ["mic", lv({ listeningMs: 8000, lastSignalAgoMs: null }), 0, "listening"],
    ["mic", lv({ listeningMs: 10000, lastSignalAgoMs: null }), 0, "silent"],
    ["mic", lv({ listeningMs: 12000, lastSignalAgoMs: 11000 }), 0, "silent"],
    ["loopback", lv({ listeningMs: 5000, lastSignalAgoMs: null }), 0, "silent"],
    ["loopback", lv({ listeningMs: 6000, lastSignalAgoMs: 200 }), 0, "no_speech"],
  ])("%s %j after %i ms reads %s", (source, level, since, status) => {
    expect(rawStatus(source, level, since)).toBe(status);
  });
});

describe("following both sources in a session", () => {
  it("a silent microphone shows listening in the first 120 s until the other side is heard", () => {
    const t = createSourceTracker({ start: 0 });
    t.levels({ mic: lv({ listeningMs: 30000 }), loopback: lv({ listeningMs: 30000, lastSignalAgoMs: 50 }) }, 30000);
    expect(t.status("mic", 30000)).toMatchObject({ status: "listening", label: "Listening", text: "Say something to check your microphone" });
    t.levels({ mic: lv({ listeningMs: 31000 }), loopback: lv({ listeningMs: 31000, speechMs: 400, lastSignalAgoMs: 0 }) }, 31000);
    expect(t.status("loopback", 31000)).toMatchObject({ status: "heard", label: "Hears the other side" });
    expect(t.status("mic", 31000)).toMatchObject({ status: "silent", label: "No sound", text: "No sound from your microphone" });
  });

  it("after 120 s silence shows, the other side's once the user has spoken; an uncaptured other side does not hold the microphone back", () => {
    const t = createSourceTracker({ start: 0 });
    t.levels({ mic: lv({ listeningMs: 121000 }), loopback: lv({ listeningMs: 121000 }) }, 121000);
    expect(t.status("mic", 121000).status).toBe("silent");
    // No one has spoken yet: the call has not begun.
    expect(t.status("loopback", 121000)).toMatchObject({ status: "listening", label: "Waiting" });
    t.levels({ mic: lv({ listeningMs: 122000, speechMs: 400, lastSignalAgoMs: 0 }), loopback: lv({ listeningMs: 122000 }) }, 122000);
    expect(t.status("mic", 122000).status).toBe("heard");
    expect(t.status("loopback", 122000)).toMatchObject({ status: "silent", text: "Brisvander hears your output's monitor.", fix: "Check the call plays to the default output." });
    const solo = createSourceTracker({ start: 0, captured: { mic: true, loopback: false } });
    solo.levels({ mic: lv({ listeningMs: 20000 }), loopback: null }, 20000);
    expect(solo.status("mic", 20000).status).toBe("silent");
    expect(solo.status("loopback", 20000)).toMatchObject({ status: "not_captured", label: "Off", text: "This session doesn't listen to this computer's sound" });
  });

  it("a silent other side shows listening in the grace period unless the test audio was heard", () => {
    const t = createSourceTracker({ start: 0 });
    t.levels({ loopback: null }, 6000);
    expect(t.status("loopback", 6000).status).toBe("listening");
    t.testAudioHeard();
    expect(t.status("loopback", 6000).status).toBe("silent");
  });

  it("speech is counted from the baseline, and counters that go down restart it", () => {
    const t = createSourceTracker({ start: 0 });
    t.levels({ mic: lv({ listeningMs: 1000, speechMs: 200 }) }, 1000);
    expect(t.status("mic", 1000).status).toBe("listening");
    t.levels({ mic: lv({ listeningMs: 1250, speechMs: 300 }) }, 1250);
    expect(t.status("mic", 1250).status).toBe("heard");
    // A new pipeline: its counters begin again and 250 ms of speech is not yet heard.
    t.levels({ mic: lv({ listeningMs: 250, speechMs: 250 }) }, 1500);
    expect(t.status("mic", 1500).status).toBe("listening");
    t.levels({ mic: lv({ listeningMs: 500, speechMs: 320 }) }, 1750);
    expect(t.status("mic", 1750).status).toBe("heard");
  });

  it("a new microphone starts its status again from the current figures", () => {
    const t = createSourceTracker({ start: 0 });
    t.levels({ mic: lv({ listeningMs: 5000, speechMs: 2000 }) }, 5000);
    expect(t.status("mic", 5000).status).toBe("heard");
    t.reset("mic", 5000);
    t.levels({ mic: lv({ listeningMs: 5250, speechMs: 2000 }) }, 5250);
    expect(t.status("mic", 5250).status).toBe("listening");
    t.levels({ mic: lv({ listeningMs: 5500, speechMs: 2300 }) }, 5500);
    expect(t.status("mic", 5500).status).toBe("heard");
  });

  it.each([
    ["a mistyped field", { mic: lv({ speechMs: "lots" }) }],
    ["a missing field", { mic: { levelDbfs: -20, peak: 0.1 } }],
    ["a source that is not a record", { mic: 7 }],
    ["a read that is not a record", "oops"],
  ])("%s keeps the last figures", (_, bad) => {
    const t = createSourceTracker({ start: 0 });
    t.levels({ mic: lv({ listeningMs: 1000, speechMs: 400, levelDbfs: -12 }) }, 1000);
    t.levels(bad, 1250);
    expect(t.status("mic", 1250).status).toBe("heard");
    expect(t.level("mic")).toBe(-12);
  });

  it("32 new clipped samples between reads give the notice and 31 do not", () => {
    const t = createSourceTracker({ start: 0 });
    t.levels({ mic: lv({ clippedSamples: 100 }) }, 250);
    t.levels({ mic: lv({ clippedSamples: 131 }) }, 500);
    expect(t.clipping()).toBe(false);
    t.levels({ mic: lv({ clippedSamples: 163 }) }, 750);
    expect(t.clipping()).toBe(true);
    expect(NOTICES.clipping).toBe("Your microphone is too loud and the sound is clipping. Move it a little further away or turn its input level down.");
  });

  it("a diagnosis replaces the status of a microphone that is not heard", () => {
    const t = createSourceTracker({ start: 0 });
    const busy = diagnose({ failure: "busy", restartFailures: 0 });
    t.levels({ mic: lv({ listeningMs: 2000 }) }, 2000);
    expect(t.status("mic", 2000, busy)).toMatchObject({ status: "silent", text: "Another app is using your microphone", action: "Restart microphone" });
    t.levels({ mic: lv({ listeningMs: 2250, speechMs: 500 }) }, 2250);
    expect(t.status("mic", 2250, busy).status).toBe("heard");
  });

  it("a stopped sound server is named for both sources, not as a disconnected microphone", () => {
    const record = { permission: "unknown", inputDevices: 0, defaultInput: null, failure: "no_sound_server", restartFailures: 0, loopbackFailure: "no_sound_server" };
    const t = createSourceTracker({ start: 0 });
    t.levels({ mic: lv({ listeningMs: 2000 }), loopback: lv({ listeningMs: 2000 }) }, 2000);
    expect(t.status("mic", 2000, diagnose(record))).toMatchObject({
      status: "silent",
      text: "The sound server stopped, so Brisvander can't hear your microphone",
      fix: "Brisvander listens again by itself once the sound server is back. If it does not come back, restart the computer.",
      action: null,
    });
    expect(t.status("loopback", 2000, diagnoseOtherSide(record))).toMatchObject({
      status: "silent",
      label: "No sound",
      text: "The sound server stopped, so Brisvander can't hear the other side",
    });
    expect(diagnoseOtherSide({ loopbackFailure: "disconnected" }).text).toBe("This computer's sound output is gone, so Brisvander can't hear the other side");
    // A healthy other side, a kind it has no text for and a record of another shape say nothing.
    for (const r of [{ loopbackFailure: "none" }, { loopbackFailure: "busy" }, { loopbackFailure: "constructor" }, null, "x"]) expect(diagnoseOtherSide(r)).toBeNull();
    expect(t.status("loopback", 2000, null).status).toBe("listening");
  });

  it("the level bar and the low-quality input", () => {
    expect([levelBar(-90), levelBar(-60), levelBar(-30), levelBar(0), levelBar(6)]).toEqual([0, 0, 0.5, 1, 1]);
    expect(lowQualityInput({ defaultInput: { name: "Headset", sampleRate: 16000 } })).toBe(true);
    expect(lowQualityInput({ defaultInput: { name: "USB", sampleRate: 48000 } })).toBe(false);
    expect(lowQualityInput({ defaultInput: null })).toBe(false);
  });
});

describe("microphone diagnosis", () => {
  const base = { permission: "unknown", inputDevices: 2, defaultInput: { name: "Headset Mic", sampleRate: 48000 }, failure: "none", restartFailures: 0 };
  it.each([
    ["permission first", { failure: "busy" }, "denied", "permission_off"],
    ["no devices", { inputDevices: 0, failure: "busy" }, null, "no_microphone"],
    ["a stopped sound server before no devices", { inputDevices: 0, failure: "no_sound_server" }, null, "no_sound_server"],
    ["no device failure", { failure: "no_device" }, null, "no_microphone"],
    ["busy before disconnected", { failure: "busy" }, null, "busy"],
    ["disconnected", { failure: "disconnected" }, null, "disconnected"],
    ["a stream error with 2 failed restarts is nothing yet", { failure: "stream_error", restartFailures: 2 }, null, null],
    ["stopped after 3 failed restarts", { failure: "stream_error", restartFailures: 3 }, null, "stopped"],
    ["open failed", { failure: "open_failed" }, null, "open_failed"],
    ["muted", { defaultInput: { name: "Headset Mic", muted: true, volume: 0 } }, null, "os_muted"],
    ["volume at zero", { defaultInput: { name: "Headset Mic", volume: 0, virtual: true } }, null, "level_zero"],
    ["virtual", { defaultInput: { name: "Monitor of Null", virtual: true } }, null, "virtual_device"],
    ["a healthy microphone", {}, "granted", null],
  ])("%s", (_, fields, permission, kind) => {
    const d = diagnose({ ...base, ...fields }, permission);
    expect(d ? d.kind : null).toBe(kind);
  });

  it("texts, fixes and the restart action", () => {
    expect(diagnose({ ...base, failure: "none" }, "denied")).toEqual({
      kind: "permission_off",
      text: "Brisvander is not allowed to use your microphone",
      fix: "Allow the microphone in your system's privacy settings, then press Restart microphone.",
      action: "Restart microphone",
    });
    expect(diagnose({ ...base, inputDevices: 0 }).action).toBeNull();
    expect(diagnose({ ...base, failure: "open_failed" }).action).toBe("Restart microphone");
    expect(diagnose({ ...base, failure: "disconnected" }).action).toBeNull();
    expect(diagnose({ ...base, defaultInput: { name: "Headset Mic", muted: true } }).text).toBe("Headset Mic is muted in your system's sound settings.");
    expect(diagnose({ ...base, defaultInput: { name: "", volume: 0 } }).text).toBe("Your microphone has its input volume at zero.");
    expect(diagnose("garbage")).toBeNull();
  });
});
