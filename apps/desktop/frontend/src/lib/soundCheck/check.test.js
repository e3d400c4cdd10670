import { afterEach, describe, expect, it, vi } from "vitest";
import { addRead, emptyTotals, micRow, micVerdict, otherSideRow, otherSideVerdict, runSoundCheck, SILENT_AFTER_SAMPLES } from "./check.js";
import { createTonePlayer } from "./tone.js";

const src = (samples, nonzero, peak = 0) => ({ samples, nonzero, peak, rms: 0 });
const read = (fields = {}) => ({ mic: null, loopback: null, micFailure: null, loopbackFailure: null, expired: false, soundServerFix: null, ...fields });

describe("sound check totals and verdicts", () => {
  it("9,600 zero samples read silent before the end; one non-zero sample is ready", () => {
    let t = emptyTotals();
    t = addRead(t, read({ mic: src(4800, 0) }), 200);
    expect(micVerdict(t)).toBe("checking");
    t = addRead(t, read({ mic: src(4800, 0) }), 400);
    expect(t.ended).toBe(false);
    expect(micVerdict(t)).toBe("silent");
    expect(micVerdict(addRead(t, read({ mic: src(10, 1) }), 600))).toBe("ready");
  });

  it.each([
    ["exactly four times the baseline is heard", 0.001, 0.004, "ready"],
    ["just under four times is not", 0.001, 0.00399, "checking"],
    ["a quiet baseline still needs 0.002", 0.0001, 0.0019, "checking"],
    ["0.002 over a silent baseline is heard", 0, 0.002, "ready"],
  ])("%s", (_, baseline, tone, verdict) => {
    let t = addRead(emptyTotals(), read({ loopback: src(100, 100, baseline) }), 600);
    t = addRead(t, read({ loopback: src(100, 100, tone) }), 1000);
    expect(t.baselinePeak).toBe(baseline);
    expect(otherSideVerdict(t)).toBe(verdict);
  });

  // Steady noise on the system audio: its peaks set a baseline that a quiet
  // tone's peak does not pass four times over, while the tone's own band does.
  it.each([
    ["a quiet tone beside noise is heard by its band", 0.012, 0.0006, 0.03, 0.021, "ready"],
    ["noise alone raises no band", 0.012, 0.0006, 0.013, 0.0007, "checking"],
    ["a band under 0.002 is not heard", 0, 0, 0.0019, 0.0019, "checking"],
    ["a read without the band keeps the peak rule", 0.001, undefined, 0.004, undefined, "ready"],
  ])("%s", (_, basePeak, baseBand, tonePeak, toneBand, verdict) => {
    let t = addRead(emptyTotals(), read({ loopback: { ...src(100, 100, basePeak), tone: baseBand } }), 600);
    t = addRead(t, read({ loopback: { ...src(100, 100, tonePeak), tone: toneBand } }), 1000);
    expect(otherSideVerdict(t)).toBe(verdict);
  });

  it("a read at the tone's start counts for the baseline", () => {
    const t = addRead(emptyTotals(), read({ loopback: src(100, 100, 0.5) }), 800);
    expect([t.baselinePeak, t.tonePeak]).toEqual([0.5, 0]);
  });

  it("the end turns checking into silent and not heard; a loopback failure is never ready", () => {
    let t = addRead(emptyTotals(), read({ loopback: src(10, 10, 0.5), loopbackFailure: "stream error" }), 1000);
    expect(otherSideVerdict(t)).toBe("checking");
    t = { ...t, ended: true };
    expect(otherSideVerdict(t)).toBe("not_heard");
    expect(micVerdict(t)).toBe("silent");
  });

  it("denied permission and a microphone failure", () => {
    const failed = addRead(emptyTotals(), read({ micFailure: "device busy" }), 200);
    expect(micVerdict(failed)).toBe("failed");
    expect(micVerdict(failed, true)).toBe("denied");
    expect(micRow("denied")).toMatchObject({ state: "Needs a fix", text: "Microphone access is off for Brisvander." });
    expect(micRow("failed")).toMatchObject({ text: "Brisvander couldn't start your microphone.", fix: "Check that a microphone is connected and not in use by another app." });
    expect(micRow("silent").text).toBe("Brisvander gets no sound from your microphone.");
    expect(micRow("ready").state).toBe("Ready");
    expect(micRow("checking").state).toBe("Checking...");
  });

  it("no sound server, with and without an install command", () => {
    const t = addRead(emptyTotals(), read({ loopbackFailure: "no sound server", soundServerFix: "sudo apt install pipewire-pulse" }), 200);
    expect(otherSideVerdict(t)).toBe("no_sound_server");
    const withCommand = otherSideRow("no_sound_server", t.soundServerFix);
    expect(withCommand).toMatchObject({
      state: "Needs a fix",
      text: "This computer has no sound server, so Brisvander can't hear the other side.",
      fix: "Copy this command, paste it into a Terminal and press Enter. Then restart the computer and choose Check again.",
      command: "sudo apt install pipewire-pulse",
    });
    const without = otherSideRow("no_sound_server", null);
    expect(without.fix).toBe("Install PipeWire with its PulseAudio server (pipewire-pulse) from your software manager. Then restart the computer and choose Check again.");
    expect(without.command).toBeUndefined();
  });

  it("a sound server that is installed but not running is told apart, with the command that starts it", () => {
    const fix = "systemctl --user restart pipewire pipewire-pulse wireplumber";
    const t = addRead(emptyTotals(), read({ loopbackFailure: "no sound server", soundServer: "not_running", soundServerFix: fix }), 200);
    expect(otherSideVerdict(t)).toBe("sound_server_stopped");
    expect(otherSideRow("sound_server_stopped", t.soundServerFix)).toMatchObject({
      state: "Needs a fix",
      text: "The sound server is installed but not running, so Brisvander can't hear the other side.",
      fix: "Copy this command, paste it into a Terminal and press Enter. Then choose Check again.",
      command: fix,
    });
    const notInstalled = addRead(emptyTotals(), read({ loopbackFailure: "no sound server", soundServer: "not_installed", soundServerFix: "sudo apt install pipewire-pulse wireplumber" }), 200);
    expect(otherSideVerdict(notInstalled)).toBe("no_sound_server");
  });

  // The microphone opens on the bare device where no server runs and hears
  // nothing there: the server is named, not the microphone.
  it.each([
    ["silent", { mic: src(SILENT_AFTER_SAMPLES, 0) }],
    ["failed", { micFailure: "no sound server" }],
  ])("a stopped sound server is named for a %s microphone too", (_, micRead) => {
    const fix = "systemctl --user restart pipewire pipewire-pulse wireplumber";
    const t = addRead(emptyTotals(), read({ ...micRead, loopbackFailure: "no sound server", soundServer: "not_running", soundServerFix: fix }), 200);
    expect(micVerdict({ ...t, ended: true })).toBe("sound_server_stopped");
    expect(micRow(micVerdict(t), t.soundServerFix)).toMatchObject({
      state: "Needs a fix",
      text: "The sound server is installed but not running, so Brisvander can't hear your microphone.",
      command: fix,
    });
    // Sound from the microphone still makes it ready.
    expect(micVerdict(addRead(t, read({ mic: src(10, 1) }), 400))).toBe("ready");
  });

  it.each([
    ["a read that is not a record", "nonsense"],
    ["a mic count of the wrong type", { mic: { samples: "9600", nonzero: 0, peak: 0 } }],
    ["more non-zero than samples", { mic: { samples: 1, nonzero: 5, peak: 0 } }],
    ["a negative peak", { loopback: { samples: 1, nonzero: 1, peak: -1 } }],
    ["a missing peak", { loopback: { samples: 1, nonzero: 1 } }],
  ])("%s keeps the last figures", (_, bad) => {
    const before = addRead(emptyTotals(), read({ mic: src(100, 0), loopback: src(100, 10, 0.01) }), 1000);
    expect(addRead(before, bad, 1200)).toEqual(before);
  });
});

describe("running the sound check", () => {
  afterEach(() => vi.useRealTimers());

  function probe(reads) {
    const calls = [];
    let i = 0;
    return {
      calls,
      start: async () => calls.push("start"),
      read: async () => {
        calls.push("read");
        const r = reads[Math.min(i++, reads.length - 1)];
        if (r instanceof Error) throw r;
        return r;
      },
      stop: async () => calls.push("stop"),
    };
  }

  it("reads every 200 ms, plays the tone at 800 ms and stops at 2,200 ms", async () => {
    vi.useFakeTimers();
    const p = probe([read({ mic: src(3200, 0), loopback: src(3200, 3200, 0.001) })]);
    const tone = vi.fn();
    const seen = [];
    const run = runSoundCheck({ probe: p, playTone: tone, onChange: (s) => seen.push(s) });
    await vi.advanceTimersByTimeAsync(799);
    expect(tone).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(tone).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1400);
    const totals = await run.done;
    expect(p.calls.filter((c) => c === "read")).toHaveLength(11);
    expect(p.calls.at(-1)).toBe("stop");
    expect(totals.ended).toBe(true);
    expect(totals.baselinePeak).toBe(0.001);
    await vi.advanceTimersByTimeAsync(1000);
    expect(p.calls.filter((c) => c === "read")).toHaveLength(11);
    expect(seen.at(-1).totals.ended).toBe(true);
  });

  it("expiry stops the check at once; a failed read leaves the totals", async () => {
    vi.useFakeTimers();
    const p = probe([read({ mic: src(100, 3) }), new Error("read failed"), read(), read(), read({ expired: true })]);
    const run = runSoundCheck({ probe: p });
    await vi.advanceTimersByTimeAsync(1000);
    const totals = await run.done;
    expect(p.calls).toEqual(["start", "read", "read", "read", "read", "read", "stop"]);
    expect(totals).toMatchObject({ micSamples: 100, micNonzero: 3, ended: true });
    await vi.advanceTimersByTimeAsync(2000);
    expect(p.calls).toHaveLength(7);
  });

  // A page too busy to run its timers: the first read comes back with the
  // check's time gone and its tone not yet played.
  it.each([
    ["the limit", false],
    ["the probe's expiry", true],
  ])("a check that reached %s before any read after its tone checks once more, and hears the tone then", async (_, expires) => {
    vi.useFakeTimers();
    let late = 0;
    // When the tone played: a read holds it from the next moment on.
    let tone = null;
    const calls = [];
    const p = {
      start: async () => {
        calls.push("start");
        tone = null;
      },
      read: async () => {
        calls.push("read");
        const first = calls.filter((c) => c === "read").length === 1;
        if (first) late += 3000;
        return read({ mic: src(3200, 3200), loopback: src(3200, 3200, tone !== null && Date.now() > tone ? 0.05 : 0.001), expired: first && expires });
      },
      stop: async () => calls.push("stop"),
    };
    const run = runSoundCheck({ probe: p, playTone: () => (tone = Date.now()), now: () => Date.now() + late });
    await vi.advanceTimersByTimeAsync(2400);
    const totals = await run.done;
    expect(calls.filter((c) => c === "start")).toHaveLength(2);
    expect(otherSideVerdict(totals)).toBe("ready");
    expect(micVerdict(totals)).toBe("ready");
  });

  it("a second check that still hears nothing after its tone says so", async () => {
    vi.useFakeTimers();
    const p = probe([read({ loopback: src(3200, 3200, 0.001), expired: true })]);
    const run = runSoundCheck({ probe: p });
    await vi.advanceTimersByTimeAsync(400);
    const totals = await run.done;
    expect(p.calls).toEqual(["start", "read", "stop", "start", "read", "stop"]);
    expect(otherSideVerdict(totals)).toBe("not_heard");
  });

  // "Check again" while the last check's tone still plays: the new check
  // listens once it has played, else its baseline holds that tone and its
  // own tone, no louder, is not heard. A tone that never ends holds it 2 s.
  it.each([
    ["once the last tone has played", 700, 700],
    ["after 2 s when the last tone never ends", null, 2000],
  ])("a check listens %s", async (_, endsAt, listensAt) => {
    vi.useFakeTimers();
    const t0 = Date.now();
    let startedAt = null;
    // The other side hears the last tone until it ends, and then the room.
    const tone = endsAt === null ? new Promise(() => {}) : new Promise((r) => setTimeout(r, endsAt));
    let toneOver = false;
    tone.then(() => (toneOver = true));
    let newTone = null;
    const p = {
      start: async () => {
        startedAt = Date.now() - t0;
      },
      read: async () => {
        const playing = (!toneOver && endsAt !== null) || (newTone !== null && Date.now() > newTone);
        return read({ mic: src(3200, 3200), loopback: src(3200, 3200, playing ? 0.05 : 0.001) });
      },
      stop: async () => {},
    };
    const run = runSoundCheck({ probe: p, playTone: () => (newTone = Date.now()), toneEnded: () => tone });
    await vi.advanceTimersByTimeAsync(listensAt - 1);
    expect(startedAt).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(startedAt).toBe(listensAt);
    await vi.advanceTimersByTimeAsync(2400);
    const totals = await run.done;
    expect(totals.baselinePeak).toBe(0.001);
    expect(otherSideVerdict(totals)).toBe("ready");
  });

  it("a check that cannot start is hidden and reads nothing", async () => {
    vi.useFakeTimers();
    const seen = [];
    const run = runSoundCheck({
      probe: { start: async () => Promise.reject("a live session is capturing"), read: vi.fn(), stop: vi.fn() },
      onChange: (s) => seen.push(s.hidden),
    });
    await run.done;
    await vi.advanceTimersByTimeAsync(1000);
    expect(seen).toEqual([true]);
  });
});

describe("the test tone", () => {
  it("the tone is the program's to play: the page opens no sound stream of its own", async () => {
    const play = vi.fn(async () => null);
    expect(createTonePlayer(play).play()).toBe(true);
    await Promise.resolve();
    await Promise.resolve();
    expect(play).toHaveBeenCalledTimes(1);
    // A tone the program cannot play fails nothing of the page's.
    const failing = createTonePlayer(async () => Promise.reject(new Error("no sound server")));
    expect(failing.play()).toBe(true);
    await expect(failing.ended()).resolves.toBeUndefined();
  });
});
