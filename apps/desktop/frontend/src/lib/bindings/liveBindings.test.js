import { afterEach, describe, expect, it } from "vitest";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { captureFailedText } from "./readinessLine.js";
import { takenShortcutsText } from "./audioInput.js";
import { capturePermissions } from "./capturePermissions.js";
import { captureSession } from "./captureSession.js";
import { micDiagnosis } from "./micDiagnosis.js";
import { soundCheck } from "./soundCheck.js";
import { soundProbe } from "./soundProbe.js";
import { liveStartArgs, speechModel, transcriptionBridge } from "./transcriptionBridge.js";
import { bytesToBase64, MAX_FILE_BYTES, sessionFilesBackend } from "./sessionFilesBackend.js";

afterEach(removeFakeBridge);

describe("capture, sound check and transcription calls", () => {
  it("send the commands with their argument keys", async () => {
    const names = [
      "capture_session_start", "capture_session_stop", "sound_probe_start", "sound_probe_read", "sound_probe_stop",
      "transcript_bridge_levels", "mic_diagnosis", "restart_mic_capture", "transcript_bridge_start", "transcript_bridge_stop",
      "transcript_bridge_pause", "transcript_bridge_resume", "transcript_bridge_stats", "transcript_bridge_prewarm",
      "transcript_bridge_set_cloud_allowed", "speech_model_state", "speech_model_download", "speech_model_cancel", "open_privacy_settings",
    ];
    const b = installFakeBridge(Object.fromEntries(names.map((n) => [n, null])));
    await captureSession.start();
    await captureSession.stop();
    await soundProbe.start();
    await soundProbe.read();
    await soundProbe.stop();
    await soundCheck.levels();
    await micDiagnosis.read();
    await micDiagnosis.restart();
    await transcriptionBridge.start({ sessionShape: "live", micQuestions: "off" });
    await transcriptionBridge.stop();
    await transcriptionBridge.pause();
    await transcriptionBridge.resume();
    await transcriptionBridge.stats();
    await transcriptionBridge.prewarm();
    await transcriptionBridge.prewarm({ checks: true });
    await transcriptionBridge.setCloudAllowed(true);
    await speechModel.state();
    await speechModel.download();
    await speechModel.cancel();
    await capturePermissions.openPrivacySettings("microphone");
    expect(b.calls).toEqual([
      ["capture_session_start", {}], ["capture_session_stop", {}], ["sound_probe_start", {}], ["sound_probe_read", {}],
      ["sound_probe_stop", {}], ["transcript_bridge_levels", {}], ["mic_diagnosis", {}], ["restart_mic_capture", {}],
      ["transcript_bridge_start", { sessionShape: "live", micQuestions: "off" }], ["transcript_bridge_stop", {}],
      ["transcript_bridge_pause", {}], ["transcript_bridge_resume", {}], ["transcript_bridge_stats", {}],
      ["transcript_bridge_prewarm", {}], ["transcript_bridge_prewarm", { checks: true }],
      ["transcript_bridge_set_cloud_allowed", { allowed: true }], ["speech_model_state", {}], ["speech_model_download", {}],
      ["speech_model_cancel", {}], ["open_privacy_settings", { target: "microphone" }],
    ]);
    await expect(capturePermissions.openPrivacySettings("camera")).rejects.toThrow("not a settings target");
  });

  it("the live start carries cloud or its key terms only when there are any", () => {
    const cloud = { sources: ["loopback"], vendors: ["deepgram"], keyterms: ["Kafka"] };
    expect(liveStartArgs({ sessionShape: "interview", micQuestions: "all" })).toEqual({ sessionShape: "interview", micQuestions: "all" });
    expect(liveStartArgs({ sessionShape: "live", micQuestions: "off", keyterms: [] })).toEqual({ sessionShape: "live", micQuestions: "off" });
    expect(liveStartArgs({ sessionShape: "live", micQuestions: "off", keyterms: ["Rust"] })).toEqual({
      sessionShape: "live", micQuestions: "off", keyterms: ["Rust"],
    });
    expect(liveStartArgs({ sessionShape: "live", micQuestions: "off", cloud, keyterms: ["Rust"] })).toEqual({
      sessionShape: "live", micQuestions: "off", cloud,
    });
  });

  it("reads answers of odd shapes safely", async () => {
    installFakeBridge({
      capture_permission_status: { microphone: "denied", system_audio: "sideways" },
      capture_session_take_failures: [{ source: "mic", kind: "busy" }, { source: "x", kind: "busy" }, null, { source: "loopback", kind: "melted" }],
      capture_session_mic_name: "",
    });
    expect(await capturePermissions.status()).toEqual({ microphone: "denied", systemAudio: "unknown" });
    expect(await captureSession.takeFailures()).toEqual([{ source: "mic", kind: "busy" }]);
    expect(await micDiagnosis.micName()).toBeNull();
  });

  it("a cloud socket answer is sent with nulls to refuse and its failure is ignored", async () => {
    const b = installFakeBridge({
      transcript_bridge_provide_cloud_socket: () => {
        throw "no session";
      },
    });
    await expect(transcriptionBridge.provideCloudSocket({ provider: "deepgram" })).resolves.toBeUndefined();
    expect(b.called("transcript_bridge_provide_cloud_socket")).toEqual([{ provider: "deepgram", socketUrl: null, authorization: null }]);
  });

  it("listeners read their payload keys and drop unknown speech model states", async () => {
    const b = installFakeBridge({});
    const seen = [];
    await transcriptionBridge.onCloudTokenRequest((r) => seen.push(["token", r]));
    await transcriptionBridge.onCloudUsage((u) => seen.push(["usage", u]));
    await speechModel.onProgress((p) => seen.push(["model", p.status]));
    b.emit("transcript-cloud-token-request-event", {});
    b.emit("transcript-cloud-usage-event", { reportId: "r1", seconds: 12, provider: "deepgram", extra: 1 });
    b.emit("speech-model:progress", { status: "exploded" });
    b.emit("speech-model:progress", { status: "downloading", doneBytes: 5 });
    expect(seen).toEqual([
      ["token", { provider: "" }],
      ["usage", { reportId: "r1", seconds: 12, provider: "deepgram" }],
      ["model", "downloading"],
    ]);
  });
});

describe("reading a session file on this computer", () => {
  it("encodes the bytes in standard base64 across pieces", () => {
    const bytes = new Uint8Array(100000).map((_, i) => (i * 7919) % 256);
    expect(bytesToBase64(bytes)).toBe(Buffer.from(bytes).toString("base64"));
    expect(bytesToBase64(new Uint8Array([0xfb, 0xff]))).toBe("+/8=");
  });

  it("sends the name and bytes and reads the text with its pages", async () => {
    const b = installFakeBridge({ session_file_read: { text: "Hello", pagesTotal: 12, pagesUsed: 10 } });
    const file = new File([new Uint8Array([1, 2, 3])], "cv.pdf", { type: "application/pdf" });
    expect(await sessionFilesBackend.read(file)).toEqual({ ok: true, value: { text: "Hello", pagesTotal: 12, pagesUsed: 10 } });
    expect(b.called("session_file_read")).toEqual([{ fileName: "cv.pdf", bytesBase64: "AQID" }]);
  });

  it("refuses a file over 5 MB without a call", async () => {
    const b = installFakeBridge({ session_file_read: { text: "x" } });
    const big = { name: "big.pdf", size: MAX_FILE_BYTES + 1, arrayBuffer: async () => new ArrayBuffer(0) };
    const r = await sessionFilesBackend.read(big);
    expect(r).toEqual({ ok: false, error: { code: "session_files.too_large", message: "This file is over 5 MB. Export it again without images, or paste the text." } });
    expect(b.calls).toHaveLength(0);
  });

  it.each([
    [{ code: "session_files.scanned_pdf" }, "session_files.scanned_pdf"],
    [{ code: "session_files.old_word_format" }, "session_files.old_word_format"],
    [{ code: "session_files.something_new" }, "session_files.unreadable"],
    [{}, "session_files.unreadable"],
    ["a plain text failure", "session_files.unreadable"],
  ])("a failure %j reads as %s", async (failure, code) => {
    installFakeBridge({
      session_file_read: () => {
        throw failure;
      },
    });
    const r = await sessionFilesBackend.read(new Uint8Array([1]), "a.pdf");
    expect(r.ok).toBe(false);
    expect(r.error.code).toBe(code);
  });
});

describe("the live page's word on shortcuts it could not bind", () => {
  const keys = { screenshot: "Ctrl+Alt+S", answer: "Ctrl+Alt+A", click_through: "Ctrl+Alt+T" };
  it.each([
    [[], null, null],
    [["screenshot"], null, "Ctrl+Alt+S is in use by another app. Change it in Settings, This computer."],
    [["screenshot", "answer"], null, "Ctrl+Alt+S, Ctrl+Alt+A are in use by another app. Change it in Settings, This computer."],
    [["screenshot", "answer", "click_through"], "global shortcuts are not available on Wayland", "Global shortcuts are not available on Wayland sessions, so these keys do nothing here."],
    [["answer"], "the X display could not be opened for global shortcuts", "Global shortcuts are not available on this desktop, so these keys do nothing here."],
  ])("%j with %s", (taken, unavailable, text) => {
    expect(takenShortcutsText(taken, keys, unavailable)).toBe(text);
  });
});

describe("a screenshot the back end could not take", () => {
  const install = (packages) => `Install your desktop's screenshot portal (${packages}), then try again.`;
  it.each([
    ["the desktop's own", "screenshot_portal_missing: [xdg-desktop-portal-wlr] not provided", install("xdg-desktop-portal-wlr")],
    ["GNOME's", "screenshot_portal_unsupported: [xdg-desktop-portal-gnome] No such interface", install("xdg-desktop-portal-gnome")],
    [
      "all three where the desktop cannot be told",
      "screenshot_portal_missing: [xdg-desktop-portal-gnome, xdg-desktop-portal-kde, xdg-desktop-portal-wlr] not provided",
      install("xdg-desktop-portal-gnome on GNOME, xdg-desktop-portal-kde on KDE Plasma, xdg-desktop-portal-wlr on sway and other wlroots-based desktops"),
    ],
    [
      "no package of another name",
      "screenshot_portal_missing: [rm -rf] not provided",
      install("xdg-desktop-portal-gnome on GNOME, xdg-desktop-portal-kde on KDE Plasma"),
    ],
  ])("names the portal package: %s", (_, reason, text) => {
    expect(captureFailedText(reason).endsWith(text)).toBe(true);
  });

  it.each([
    ["screenshot_portal_unsupported: No such interface", "Could not capture the screen: your desktop's portal cannot take screenshots. Install your desktop's screenshot portal"],
    ["screenshot_cancelled: the screenshot was cancelled", "Could not capture the screen: the screenshot was cancelled."],
    ["screenshot_denied: Not allowed", "Could not capture the screen: your desktop did not allow Brisvander to take a screenshot."],
    ["screenshot_portal_timeout: no answer", "Could not capture the screen: your desktop's screenshot portal did not answer. Try again."],
    ["joined image too large: 2048x10500", "Could not capture the screen: the screenshots joined would make too large a picture."],
    ["the X display did not list its monitors", "Could not capture the screen: the X display did not list its monitors."],
    ["", "Could not capture the screen."],
    [undefined, "Could not capture the screen."],
  ])("%s", (reason, text) => {
    expect(captureFailedText(reason).startsWith(text)).toBe(true);
  });
});
