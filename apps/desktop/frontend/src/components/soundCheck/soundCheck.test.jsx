import { afterEach, describe, expect, it, vi } from "vitest";
import { SOUND_CHECK_KEY } from "../../lib/setupChecklist.js";
import { act, useState } from "react";
import { deferred, installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { byText, chooseOption, click, mount, queryByText, unmountAll } from "../../testing/render.jsx";
import { SoundCheckPanel } from "./SoundCheckPanel.jsx";
import { SourceStatusPanel } from "./SourceStatusPanel.jsx";
import { useSourceChecks } from "./useSourceChecks.js";
import { SpeechBusyNotice, useSpeechBusy } from "./SpeechBusyNotice.jsx";

afterEach(async () => {
  await unmountAll();
  vi.useRealTimers();
  removeFakeBridge();
  localStorage.clear();
});

const noTone = () => ({ play() {}, close() {} });
const advance = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));
const stats = (samples, nonzero, peak = 0) => ({ samples, nonzero, peak, rms: 0 });

function probeBridge(readAt) {
  let n = 0;
  return installFakeBridge({
    capture_permission_status: { microphone: "unknown", system_audio: "unknown" },
    sound_probe_start: null,
    sound_probe_stop: null,
    sound_probe_read: () => readAt(++n),
  });
}

describe("sound check panel", () => {
  it("both rows turn ready from the probe's reads and the tone", async () => {
    vi.useFakeTimers();
    const b = probeBridge((n) => ({ mic: stats(3200, n > 1 ? 50 : 0), loopback: stats(3200, 3200, n <= 4 ? 0.001 : 0.05), micFailure: null, loopbackFailure: null, expired: false, soundServerFix: null }));
    const tone = vi.fn();
    const { el } = await mount(<SoundCheckPanel tonePlayer={() => ({ play: tone, close() {} })} />);
    expect(el.querySelector("h2").textContent).toBe("Check sound before you start");
    await advance(200);
    expect(el.textContent).toContain("Checking...");
    await advance(800);
    expect(tone).toHaveBeenCalledTimes(1);
    const states = [...el.querySelectorAll(".sound-check-state")].map((s) => s.textContent);
    expect(states).toEqual(["Ready", "Ready"]);
    // Both ready: the page's own Start is the only one.
    expect(queryByText(el, "button", "Start anyway")).toBeNull();
    expect(queryByText(el, "button", "Start")).toBeNull();
    // Home's checklist ticks the sound check from here on.
    expect(localStorage.getItem(SOUND_CHECK_KEY)).toBe("1");
    await advance(1200);
    expect(b.called("sound_probe_stop")).toHaveLength(1);
  });

  it("a silent microphone and no sound server show their fixes, with the command to copy", async () => {
    vi.useFakeTimers();
    probeBridge(() => ({ mic: stats(4800, 0), loopback: null, micFailure: null, loopbackFailure: "no sound server", expired: false, soundServerFix: "sudo apt install pipewire-pulse" }));
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { el } = await mount(<SoundCheckPanel tonePlayer={noTone} />);
    await advance(400);
    expect(el.textContent).toContain("Brisvander gets no sound from your microphone.");
    expect(el.textContent).toContain("This computer has no sound server, so Brisvander can't hear the other side.");
    expect(el.querySelector("code").textContent).toBe("sudo apt install pipewire-pulse");
    expect(byText(el, "button", "Start anyway")).not.toBeNull();
    expect(localStorage.getItem(SOUND_CHECK_KEY)).toBeNull();
    await click(byText(el, "button", "Copy command"));
    expect(writeText).toHaveBeenCalledWith("sudo apt install pipewire-pulse");
  });

  it("tells the page's Start that a source is not ready only once the check found one, not while it still checks", async () => {
    vi.useFakeTimers();
    // The microphone stays silent; the other side hears the tone.
    probeBridge((n) => ({ mic: stats(3200, 0), loopback: stats(3200, 3200, n <= 4 ? 0.001 : 0.05), micFailure: null, loopbackFailure: null, expired: false, soundServerFix: null }));
    const pending = vi.fn();
    const { el } = await mount(<SoundCheckPanel tonePlayer={noTone} onPendingChange={pending} />);
    await advance(200);
    expect([...el.querySelectorAll(".sound-check-state")].map((s) => s.textContent)).toContain("Checking...");
    expect(pending).not.toHaveBeenCalledWith(true);
    await advance(2400);
    expect(el.textContent).toContain("Brisvander gets no sound from your microphone.");
    expect(pending).toHaveBeenLastCalledWith(true);
  });

  it("a denied microphone reads as access off; Check again starts a new run", async () => {
    vi.useFakeTimers();
    const b = probeBridge(() => ({ mic: stats(100, 100), loopback: null, micFailure: null, loopbackFailure: null, expired: false, soundServerFix: null }));
    b.answer("capture_permission_status", { microphone: "denied", system_audio: "unknown" });
    const { el } = await mount(<SoundCheckPanel tonePlayer={noTone} />);
    await advance(200);
    expect(el.textContent).toContain("Microphone access is off for Brisvander.");
    await click(byText(el, "button", "Check again"));
    expect(b.called("sound_probe_start")).toHaveLength(2);
    expect(b.called("sound_probe_stop")).toHaveLength(1);
  });

  it("a check that cannot start hides the section; closing the panel stops a run", async () => {
    vi.useFakeTimers();
    installFakeBridge({
      capture_permission_status: { microphone: "unknown" },
      sound_probe_start: () => {
        throw "a live session is capturing; the sound check runs before one starts";
      },
    });
    const { el } = await mount(<SoundCheckPanel tonePlayer={noTone} />);
    await advance(0);
    expect(el.querySelector("section")).toBeNull();
    await unmountAll();
    const b = probeBridge(() => null);
    await mount(<SoundCheckPanel tonePlayer={noTone} />);
    await advance(200);
    await unmountAll();
    expect(b.called("sound_probe_stop")).toHaveLength(1);
  });
});

function Live(props) {
  const checks = useSourceChecks({ active: true, ...props });
  return <SourceStatusPanel checks={checks} />;
}

describe("a source's row", () => {
  const checks = (source, s) => ({ mic: null, loopback: null, [source]: s, notices: {}, test: null, playTest() {}, restartMic() {} });
  // Each row says its source, its state and what more there is to say, and nothing twice.
  it.each([
    ["a text that only repeats the name and label is left out", "mic", { status: "silent", label: "No sound", text: "No sound from your microphone", fix: "Check the mute.", level: 0 }, "Your microphone No sound Check the mute."],
    ["a microphone that is off says so once", "mic", { status: "not_captured", label: "Off", text: "Your microphone is off for this session", fix: null, level: 0 }, "Your microphone Off"],
    ["a text that says more stays below the label", "mic", { status: "listening", label: "Listening", text: "Say something to check your microphone", fix: null, level: 0 }, "Your microphone Listening Say something to check your microphone"],
    ["a heard source keeps its name beside its label", "loopback", { status: "heard", label: "Hears the other side", text: "Hears the other side", fix: null, level: 0.5 }, "The other side Hears the other side"],
    ["a waiting source shows its name the same way", "loopback", { status: "listening", label: "Waiting", text: "Waiting for the other side. This turns green when they speak; to check now, press Play test audio.", fix: null, level: 0 }, "The other side Waiting Waiting for the other side. This turns green when they speak; to check now, press Play test audio."],
    ["a diagnosis that names the microphone is kept", "mic", { status: "silent", label: "No sound", text: "Your microphone could not be opened", fix: null, level: 0 }, "Your microphone No sound Your microphone could not be opened"],
  ])("%s", async (_, source, s, shown) => {
    const { el } = await mount(<SourceStatusPanel checks={checks(source, s)} />);
    const row = el.querySelector(`[data-source="${source}"]`);
    const visible = [...row.querySelectorAll(":scope > :not(.visually-hidden):not(.level-bar)")].map((n) => n.textContent).filter(Boolean).join(" ");
    expect(visible).toBe(shown);
    // The source's name always reaches a screen reader.
    expect(row.textContent.startsWith(source === "mic" ? "Your microphone" : "The other side")).toBe(true);
  });
});

describe("the test audio", () => {
  const checks = (loopback, test = null) => ({ mic: null, loopback, notices: {}, test, playTest() {}, restartMic() {} });
  const other = (status) => ({ status, label: status, text: null, fix: null, level: 0 });
  // Offered while it can tell something: not once the other side is heard, nor where it isn't listened to.
  it.each([
    ["waiting for the other side", other("listening"), null, true],
    ["sound but no speech yet", other("no_speech"), null, true],
    ["silent", other("silent"), null, true],
    ["the other side heard", other("heard"), null, false],
    ["this computer's sound not listened to", other("not_captured"), null, false],
    ["the other side heard while the test runs", other("heard"), { state: "running", text: null }, true],
    ["the other side heard after a test passed", other("heard"), { state: "passed", text: "Test passed: Brisvander heard it." }, false],
  ])("%s", async (_, loopback, test, offered) => {
    const { el } = await mount(<SourceStatusPanel checks={checks(loopback, test)} />);
    expect(queryByText(el, "button", "Play test audio") !== null).toBe(offered);
    if (test && test.text) expect(el.textContent).toContain(test.text);
  });
});

describe("source status during a session", () => {
  const lv = (f = {}) => ({ levelDbfs: -30, peak: 0.1, clippedSamples: 0, listeningMs: 0, lastSignalAgoMs: null, speechMs: 0, ...f });

  it("levels every 250 ms, the diagnosis with Restart microphone, and clipping", async () => {
    vi.useFakeTimers();
    let clipped = 0;
    const b = installFakeBridge({
      capture_permission_status: { microphone: "unknown" },
      transcript_bridge_levels: () => ({ mic: lv({ listeningMs: 1000, clippedSamples: (clipped += 40) }), loopback: lv({ listeningMs: 1000, speechMs: 500, levelDbfs: -15 }) }),
      mic_diagnosis: { permission: "unknown", inputDevices: 1, defaultInput: { name: "Headset", sampleRate: 16000 }, failure: "none", restartFailures: 0 },
      capture_session_status: { seq: 1, mic: { status: "busy", restarts: 0 }, loopback: { status: "none", restarts: 0 } },
      capture_session_mic_name: "Headset",
      restart_mic_capture: null,
    });
    const { el } = await mount(<Live />);
    await advance(500);
    expect(b.called("transcript_bridge_levels")).toHaveLength(2);
    expect(el.querySelector('[data-source="loopback"]').dataset.status).toBe("heard");
    expect(el.querySelector('[data-source="loopback"] [role="meter"]').getAttribute("aria-valuenow")).toBe("0.75");
    // A heard source says so once, not as its label and again below it.
    expect(el.querySelector('[data-source="loopback"]').textContent.split("Hears the other side")).toHaveLength(2);
    expect(el.textContent).toContain("Your microphone is too loud and the sound is clipping.");
    await advance(1500);
    expect(el.textContent).toContain("Another app is using your microphone");
    expect(el.textContent).toContain("Your microphone records at 16 kHz or less");
    await click(byText(el, "button", "Restart microphone"));
    expect(b.called("restart_mic_capture")).toHaveLength(1);
  });

  // The back end's diagnosis says the same a while later; the page's words
  // follow the status as it changes, never a read of the diagnosis.
  it("the words about the sound server and the devices follow the capture's status as it changes", async () => {
    vi.useFakeTimers();
    let failure = "no_sound_server";
    const b = installFakeBridge({
      capture_permission_status: { microphone: "unknown" },
      transcript_bridge_levels: () => ({ mic: lv({ listeningMs: 1000 }), loopback: lv({ listeningMs: 1000 }) }),
      mic_diagnosis: () => ({ permission: "unknown", inputDevices: 1, failure, loopbackFailure: failure, restartFailures: 0 }),
      capture_session_status: { seq: 4, mic: { status: "no_sound_server", restarts: 0 }, loopback: { status: "no_sound_server", restarts: 0 } },
      capture_session_mic_name: null,
    });
    const both = (status, seq) => b.emit("capture-status-event", { seq, mic: { status, restarts: 0 }, loopback: { status, restarts: 0 } });
    const { el } = await mount(<Live />);
    await advance(2000);
    expect(el.textContent).toContain("The sound server stopped, so Brisvander can't hear your microphone");
    expect(el.textContent).toContain("The sound server stopped, so Brisvander can't hear the other side");
    // The server is back; the devices are not yet.
    await act(async () => both("disconnected", 5));
    await advance(10);
    expect(el.textContent).not.toContain("The sound server stopped");
    expect(el.textContent).toContain("Plug it in again");
    expect(el.textContent).toContain("This computer's sound output is gone");
    failure = "disconnected";
    // The devices are back: the words go at once, and an older status that arrives late changes nothing.
    await act(async () => both("none", 6));
    await act(async () => both("no_sound_server", 3));
    await advance(10);
    expect(el.textContent).not.toContain("Plug it in again");
    expect(el.textContent).not.toContain("The sound server stopped");
    expect(el.textContent).not.toContain("This computer's sound output is gone");
    expect(el.querySelector('[data-source="mic"]').dataset.status).toBe("listening");
    // The diagnosis read a while later still says what was.
    await advance(2000);
    expect(el.textContent).not.toContain("Plug it in again");
  });

  // A source heard before the sound server went says it went as the status
  // comes, as one not heard yet does; recorded again, it is heard afresh.
  it("a heard source says the sound server stopped as the status tells it, and is heard afresh once back", async () => {
    vi.useFakeTimers();
    let speech = 900;
    const b = installFakeBridge({
      capture_permission_status: { microphone: "unknown" },
      transcript_bridge_levels: () => ({ mic: lv({ listeningMs: 3000, speechMs: speech }), loopback: lv({ listeningMs: 3000, speechMs: speech }) }),
      mic_diagnosis: { permission: "unknown", inputDevices: 1, failure: "none", restartFailures: 0 },
      capture_session_status: { seq: 1, session: 1, mic: { status: "none", restarts: 0 }, loopback: { status: "none", restarts: 0 } },
      capture_session_mic_name: null,
    });
    const both = (status, seq) => b.emit("capture-status-event", { seq, session: 1, mic: { status, restarts: 0 }, loopback: { status, restarts: 0 } });
    const { el } = await mount(<Live />);
    await advance(500);
    const status = (source) => el.querySelector(`[data-source="${source}"]`).dataset.status;
    expect([status("mic"), status("loopback")]).toEqual(["heard", "heard"]);
    await act(async () => both("no_sound_server", 2));
    expect(el.textContent).toContain("The sound server stopped, so Brisvander can't hear your microphone");
    expect(el.textContent).toContain("The sound server stopped, so Brisvander can't hear the other side");
    expect(el.textContent).not.toContain("Hears you");
    expect(el.textContent).not.toContain("Hears the other side");
    await act(async () => both("none", 3));
    await advance(500);
    expect(el.textContent).not.toContain("The sound server stopped");
    expect([status("mic"), status("loopback")]).toEqual(["listening", "listening"]);
    speech += 400;
    await advance(500);
    expect([status("mic"), status("loopback")]).toEqual(["heard", "heard"]);
  });

  // A failure with no words of its own (a broken stream the worker opens
  // again, a device busy or gone) is still no recording: the heard source
  // stops saying it hears, and says it can't hear now.
  it.each([
    ["mic", "stream_error", "Brisvander can't hear your microphone right now"],
    ["loopback", "stream_error", "Brisvander can't hear this computer's sound right now"],
    ["loopback", "busy", "Brisvander can't hear this computer's sound right now"],
    ["loopback", "open_failed", "Brisvander can't hear this computer's sound right now"],
    ["loopback", "no_device", "Brisvander can't hear this computer's sound right now"],
  ])("a heard %s whose capture reports %s says it can't hear it now", async (source, failure, words) => {
    vi.useFakeTimers();
    const b = installFakeBridge({
      capture_permission_status: { microphone: "unknown" },
      transcript_bridge_levels: () => ({ mic: lv({ listeningMs: 3000, speechMs: 900 }), loopback: lv({ listeningMs: 3000, speechMs: 900 }) }),
      mic_diagnosis: { permission: "unknown", inputDevices: 1, failure: "none", restartFailures: 0 },
      capture_session_status: { seq: 1, session: 1, mic: { status: "none", restarts: 0 }, loopback: { status: "none", restarts: 0 } },
      capture_session_mic_name: null,
    });
    const { el } = await mount(<Live />);
    await advance(500);
    const row = () => el.querySelector(`[data-source="${source}"]`);
    expect(row().dataset.status).toBe("heard");
    const other = source === "mic" ? "loopback" : "mic";
    await act(async () => b.emit("capture-status-event", { seq: 2, session: 1, [source]: { status: failure, restarts: 0 }, [other]: { status: "none", restarts: 0 } }));
    await advance(500);
    // Silent, as a failure with words is, so the notices that follow silence show.
    expect(row().dataset.status).toBe("silent");
    expect(row().textContent).toContain(words);
    expect(row().textContent).not.toContain("Hears");
    expect(el.querySelector(`[data-source="${other}"]`).dataset.status).toBe("heard");
  });

  // Paused, nothing is transcribed: no source asks for speech, heard or not,
  // while a capture that fails still says why.
  it("paused, the sources say so and ask for no speech", async () => {
    vi.useFakeTimers();
    const b = installFakeBridge({
      capture_permission_status: { microphone: "unknown" },
      transcript_bridge_levels: () => ({ mic: lv({ listeningMs: 8000, lastSignalAgoMs: 100 }), loopback: lv({ listeningMs: 8000, speechMs: 900 }) }),
      mic_diagnosis: { permission: "unknown", inputDevices: 1, failure: "none", restartFailures: 0 },
      capture_session_status: { seq: 1, session: 1, mic: { status: "none", restarts: 0 }, loopback: { status: "none", restarts: 0 } },
      capture_session_mic_name: null,
    });
    let setPaused;
    function PausableLive() {
      const [paused, set] = useState(false);
      setPaused = set;
      return <Live paused={paused} />;
    }
    const { el } = await mount(<PausableLive />);
    await advance(500);
    expect(el.textContent).toContain("Say a few words");
    await act(async () => setPaused(true));
    await advance(500);
    const rows = [...el.querySelectorAll("[data-source]")];
    expect(rows.map((r) => [r.dataset.status, r.querySelector(".source-status-label").textContent])).toEqual([
      ["paused", "Paused"],
      ["paused", "Paused"],
    ]);
    expect(el.textContent).not.toContain("Say a few words");
    expect(el.textContent).not.toContain("Say something");
    await act(async () => b.emit("capture-status-event", { seq: 2, session: 1, mic: { status: "no_sound_server", restarts: 0 }, loopback: { status: "none", restarts: 0 } }));
    expect(el.textContent).toContain("The sound server stopped, so Brisvander can't hear your microphone");
    await act(async () => setPaused(false));
    await advance(500);
    expect(el.querySelector('[data-source="loopback"]').dataset.status).toBe("heard");
  });

  // A late event of the capture before (its sound server gone) comes before
  // and after the read's answer: the page shows only this capture's status.
  it("a status of another capture is dropped, also one that comes before the read's answer", async () => {
    vi.useFakeTimers();
    const read = deferred();
    const b = installFakeBridge({
      capture_permission_status: { microphone: "unknown" },
      transcript_bridge_levels: () => ({ mic: lv({ listeningMs: 1000 }), loopback: lv({ listeningMs: 1000 }) }),
      mic_diagnosis: { permission: "unknown", inputDevices: 1, restartFailures: 0 },
      capture_session_status: () => read.promise,
      capture_session_mic_name: null,
    });
    const both = (status, seq, session) => b.emit("capture-status-event", { seq, session, mic: { status, restarts: 0 }, loopback: { status, restarts: 0 } });
    const { el } = await mount(<Live />);
    await advance(10);
    expect(b.listeners("capture-status-event")).toBe(1);
    await act(async () => both("no_sound_server", 4, 1));
    await advance(10);
    await act(async () => read.resolve({ seq: 6, session: 6, mic: null, loopback: null }));
    await advance(10);
    expect(el.textContent).not.toContain("The sound server stopped");
    await act(async () => both("no_sound_server", 9, 1));
    await advance(10);
    expect(el.textContent).not.toContain("The sound server stopped");
    // This capture's own word is shown.
    await act(async () => both("no_sound_server", 10, 6));
    await advance(10);
    expect(el.textContent).toContain("The sound server stopped, so Brisvander can't hear your microphone");
  });

  it("a new microphone name resets the microphone's status", async () => {
    vi.useFakeTimers();
    let name = "Headset";
    installFakeBridge({
      capture_permission_status: { microphone: "unknown" },
      transcript_bridge_levels: () => ({ mic: lv({ listeningMs: 3000, speechMs: 900 }), loopback: null }),
      mic_diagnosis: { failure: "none", restartFailures: 0 },
      capture_session_mic_name: () => name,
    });
    const { el } = await mount(<Live />);
    await advance(5000);
    expect(el.querySelector('[data-source="mic"]').dataset.status).toBe("heard");
    name = "USB Microphone";
    await advance(5000);
    expect(el.querySelector('[data-source="mic"]').dataset.status).toBe("listening");
  });

  it("the echo notice from the page's lines", async () => {
    vi.useFakeTimers();
    installFakeBridge({ capture_permission_status: {}, transcript_bridge_levels: null, mic_diagnosis: null, capture_session_mic_name: null });
    const lines = [{ source: "loopback", text: "What is your notice period?" }, { source: "mic", text: "what is your notice period" }];
    const { el } = await mount(<Live lines={lines} />);
    expect(el.textContent).toContain("Your microphone hears the other side");
  });

  it("the test audio plays and names the first missing step after 25 s", async () => {
    vi.useFakeTimers();
    installFakeBridge({ capture_permission_status: {}, transcript_bridge_levels: { mic: null, loopback: lv({ speechMs: 0 }) }, mic_diagnosis: null, capture_session_mic_name: null });
    const play = vi.fn(async () => {});
    const { el } = await mount(<Live playAudio={play} />);
    await click(byText(el, "button", "Play test audio"));
    expect(play).toHaveBeenCalledTimes(1);
    await advance(25000);
    expect(el.textContent).toContain("Test didn't pass: the test audio wasn't heard.");
    expect(queryByText(el, "button", "Play test audio").disabled).toBe(false);
  });

  // The test audio played, heard and written down as a question on a page
  // whose lines, questions and cards the test adds to.
  async function testAudioFoundAsAQuestion() {
    vi.useFakeTimers();
    let speechMs = 0;
    installFakeBridge({ capture_permission_status: {}, transcript_bridge_levels: () => ({ mic: null, loopback: lv({ speechMs }) }), mic_diagnosis: null, capture_session_mic_name: null });
    let add = null;
    function Page() {
      const [page, setPage] = useState({ lines: [], questions: [], cards: [] });
      add = (more) => setPage((p) => ({ lines: [...p.lines, ...(more.lines || [])], questions: [...p.questions, ...(more.questions || [])], cards: [...p.cards, ...(more.cards || [])] }));
      return <Live playAudio={async () => {}} {...page} />;
    }
    const { el } = await mount(<Page />);
    await click(byText(el, "button", "Play test audio"));
    speechMs = 2400;
    await advance(500);
    await act(async () => add({ lines: [{ source: "loopback", text: "When do deploys run every night?" }], questions: [{ source: "loopback" }] }));
    await advance(300);
    return { el, add };
  }

  it("the test audio passes once heard, written down and found as a question, though nothing kept answers it", async () => {
    const { el, add } = await testAudioFoundAsAQuestion();
    expect(el.textContent).toContain("Test passed: Brisvander heard it, wrote it down and found the question.");
    await advance(25000);
    expect(el.textContent).toContain("Test passed: Brisvander heard it, wrote it down and found the question.");
    expect(el.textContent).not.toContain("Test didn't pass");
  });

  it("an answer that comes after the pass without one makes it whole", async () => {
    const { el, add } = await testAudioFoundAsAQuestion();
    expect(el.textContent).toContain("found the question.");
    await advance(3000);
    await act(async () => add({ cards: [{ text: "Deploys run at two.", error: null }] }));
    expect(el.textContent).toContain("Test passed: Brisvander heard it, wrote it down, found the question and answered.");
  });

  it("each source offers its devices by their descriptions and records the one picked", async () => {
    vi.useFakeTimers();
    let micCurrent = "Built-in Audio";
    const b = installFakeBridge({
      capture_permission_status: {},
      transcript_bridge_levels: null,
      mic_diagnosis: null,
      capture_session_mic_name: null,
      capture_session_devices: () => ({
        mic: { devices: [{ id: "alsa_input.pci", name: "Built-in Audio" }, { id: "bluez_input.headset", name: "Headset" }], current: micCurrent },
        loopback: { devices: [{ id: "alsa_output.pci.monitor", name: "Monitor of Built-in Audio" }], current: "Monitor of Built-in Audio" },
      }),
      capture_session_choose_device: ({ id }) => {
        micCurrent = id === "bluez_input.headset" ? "Headset" : micCurrent;
        return null;
      },
    });
    const { el } = await mount(<Live />);
    await advance(10);
    // The page's own drop-down, in the theme, never the web view's.
    expect(el.querySelector(".source-checks select")).toBeNull();
    const select = el.querySelector('[role="combobox"][aria-label="Your microphone device"]');
    expect(select.textContent).toBe("Built-in Audio");
    expect(select.getAttribute("data-value")).toBe("alsa_input.pci");
    await click(select);
    expect([...document.getElementById(select.getAttribute("aria-controls")).querySelectorAll('[role="option"]')].map((o) => o.textContent)).toEqual(["Built-in Audio", "Headset"]);
    await click(select);
    expect(el.querySelector('[role="combobox"][aria-label="The other side device"]').getAttribute("data-value")).toBe("alsa_output.pci.monitor");
    await chooseOption(select, "bluez_input.headset");
    await advance(10);
    expect(b.called("capture_session_choose_device")).toEqual([{ source: "mic", id: "bluez_input.headset" }]);
    expect(el.querySelector('[role="combobox"][aria-label="Your microphone device"]').getAttribute("data-value")).toBe("bluez_input.headset");
  });

  it("a device that is gone says so and the others are offered", async () => {
    vi.useFakeTimers();
    installFakeBridge({
      capture_permission_status: {},
      transcript_bridge_levels: null,
      mic_diagnosis: null,
      capture_session_mic_name: null,
      capture_session_devices: { mic: { devices: [{ id: "alsa_input.pci", name: "Built-in Audio" }], current: "USB Microphone" }, loopback: null },
    });
    const { el } = await mount(<Live />);
    await advance(10);
    const select = el.querySelector('[role="combobox"][aria-label="Your microphone device"]');
    expect(select.textContent).toBe("USB Microphone (not available)");
    await click(select);
    expect([...document.getElementById(select.getAttribute("aria-controls")).querySelectorAll('[role="option"]')].map((o) => o.textContent)).toEqual(["Built-in Audio"]);
    expect(el.querySelector('[aria-label="The other side device"]')).toBeNull();
  });

  it("test audio that cannot play says so at once, not that it wasn't heard", async () => {
    vi.useFakeTimers();
    installFakeBridge({ capture_permission_status: {}, transcript_bridge_levels: { mic: null, loopback: lv({ speechMs: 0 }) }, mic_diagnosis: null, capture_session_mic_name: null });
    const play = vi.fn(async () => {
      throw new DOMException("The operation is not supported.", "NotSupportedError");
    });
    const { el } = await mount(<Live playAudio={play} />);
    await click(byText(el, "button", "Play test audio"));
    await advance(100);
    expect(el.textContent).toContain("Test didn't pass: the test audio could not play on this computer.");
    await advance(25000);
    expect(el.textContent).not.toContain("wasn't heard");
    expect(queryByText(el, "button", "Play test audio").disabled).toBe(false);
  });
});

function Busy({ onSwitch }) {
  const busy = useSpeechBusy({ active: true });
  return <SpeechBusyNotice busy={busy} cloudAllowed onSwitchToCloud={onSwitch} />;
}

describe("speech busy notice", () => {
  it("shows after two slow reads and switches through the page", async () => {
    vi.useFakeTimers();
    installFakeBridge({ transcript_bridge_stats: { decoderBacklogMs: 4000, decoderDroppedMs: 0 } });
    const onSwitch = vi.fn(async () => {});
    const { el } = await mount(<Busy onSwitch={onSwitch} />);
    await advance(2000);
    expect(el.textContent).toBe("");
    await advance(2000);
    expect(el.textContent).toContain("Speech recognition on this computer can't keep up");
    await click(byText(el, "button", "Use cloud speech"));
    expect(onSwitch).toHaveBeenCalledTimes(1);
  });
});
