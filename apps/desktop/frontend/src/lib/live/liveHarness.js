// The frame of the live flow tests: a scripted bridge, a scripted account
// service, a fake relay and a scripted answer stream around one controller.
// Every bridge call and account request lands in one ordered log.
import { afterEach, beforeEach, vi } from "vitest";
import { ApiError } from "../apiClient.js";
import { resetAccountServiceAddressForTests } from "../accountService.js";
import { resetSessionForTests, subscribeSession } from "../session.js";
import { installFakeBridge, removeFakeBridge } from "../../testing/fakeBridge.js";
import { createModelsStore } from "../bindings/models.js";
import { createLiveController } from "./controller.js";
import { forgetRecoveriesForTests } from "./recovery.js";
import { sealMemoryTags, sealNote, sealQuestion, sealSessionControl } from "../realtime/sealing.js";

export const BRIDGE_DEFAULTS = {
  capture_permission_status: { microphone: "granted", system_audio: "granted" },
  capture_session_start: null,
  capture_session_stop: null,
  capture_session_take_failures: [],
  transcript_bridge_start: null,
  transcript_bridge_stop: null,
  transcript_bridge_stats: { billedSeconds: 0 },
  transcript_bridge_pause: null,
  transcript_bridge_resume: null,
  transcript_bridge_mark_activity: null,
  transcript_bridge_set_cloud_allowed: null,
  transcript_bridge_provide_cloud_socket: null,
  note_list: [],
  live_shortcuts_set: [],
  desktop_limits: { shortcuts: null, keepOnTop: null },
  live_shortcuts_release: null,
  live_compact_window_update: null,
  live_compact_window_set_click_through: false,
  live_compact_window_close: null,
  live_compact_window_open: null,
  live_start_check: null,
  models_state: { models: [] },
  session_files_index: 0,
  gate_transcript_repair: { kind: "rejected", repaired: "" },
  folder_grant_set_cloud_read: null,
  local_retrieval_search: [],
  local_best_passage: null,
  kept_put: true,
  private_session_save: "ps-1",
  private_session_apply_retention: null,
  live_session_checkpoint: "cp-1",
  live_session_checkpoint_drop: true,
  live_session_end_mark: null,
  live_session_recover: [],
  list_displays: [],
  capture_screenshot: { image: "aGk=", mime: "image/png", width: 10, height: 10 },
  live_shortcut_raise_main: null,
  desktop_notify_remote_start: null,
};

export const RELAY_SESSION = "rs-1";
const SEALS = { "viewer.question_sealed": sealQuestion, "memory.tags_sealed": sealMemoryTags, "memory.note_sealed": sealNote, "session.control_sealed": sealSessionControl };

const notAvailable = () => {
  throw new ApiError("service.not_available", "Not on this account.", 503);
};

// What each test's controllers listen to on the sign-in: gone with the test,
// so a session a test left running never answers the next test's sign-in.
const signInListeners = [];
const watchSignIn = (fn) => {
  const stop = subscribeSession(fn);
  signInListeners.push(stop);
  return stop;
};

// routes: {"/path": value or (body) => value}; a path the script lacks reads
// as a service the account doesn't offer.
export function liveHarness({ script = {}, routes = {}, stream, deps = {} } = {}) {
  const bridge = installFakeBridge({ ...BRIDGE_DEFAULTS, ...script });
  const log = bridge.calls;
  const table = {
    "/consents": () => ({ consentId: `cns_${log.filter((c) => c[0] === "POST /consents").length}` }),
    "/prep/sessions/live": () => ({ sessionId: "live-1", liveLanguage: "en", displayLanguage: "en" }),
    "/prep/sessions/live/transcript": null,
    "/prep/sessions/live/end": null,
    ...routes,
  };
  const answer = (path, body) => {
    const r = table[path];
    if (r === undefined) return notAvailable();
    return typeof r === "function" ? r(body) : r;
  };
  const account = {
    async get(path) {
      log.push([`GET ${path}`, {}]);
      return answer(path, {});
    },
    async getOffered(path) {
      log.push([`GET ${path}`, {}]);
      try {
        return await answer(path, {});
      } catch (e) {
        if (e.code === "service.not_available") return null;
        throw e;
      }
    },
    async post(path, body) {
      log.push([`POST ${path}`, body]);
      return answer(path, body);
    },
  };
  // The relay as the phone's side: `requests` hands a message to the page's
  // gate as relay session "rs-1" gives it (it resolves once the gate took
  // it), `sealed` seals a record of the phone's with the session's key first
  // (for another relay session when `sealedFor` names one).
  const relay = { opened: [], published: [], ended: 0, requests: null, sealed: null };
  const openRelay = (options) => {
    relay.opened.push(options);
    relay.requests = (message) => options.onRequest({ seq: null, sessionId: RELAY_SESSION, ...message });
    relay.sealed = async (type, record, sealedFor = RELAY_SESSION) => relay.requests({ type, payload: await SEALS[type](options.sealKey, sealedFor, record) });
    return {
      publish: (type, payload) => relay.published.push([type, payload]),
      end: () => {
        relay.ended++;
      },
    };
  };
  const streams = [];
  const streamFn = async (body, opts) => {
    streams.push(body);
    if (!stream) return { type: "final", text: "An answer.", mode: "general", references: [], followUps: [] };
    return stream(body, opts, streams.length);
  };
  const live = createLiveController({
    desktop: true,
    account,
    stream: streamFn,
    openRelay,
    relayLink: async () => ({ address: "http://127.0.0.1:1", deviceId: "dev-1", refreshToken: "t", sign: async () => "s" }),
    refreshSignIn: async () => {
      log.push(["refresh sign-in", {}]);
    },
    enrolled: () => true,
    workspaceId: () => "ws1",
    watchSignIn,
    // A model state of this harness's own, read from its scripted bridge.
    models: (() => {
      const store = createModelsStore();
      return () => store;
    })(),
    newId: (() => {
      let n = 0;
      return () => `id-${++n}`;
    })(),
    ...deps,
  });
  // The harness's sessions may use the account unless a test says otherwise,
  // as if chosen before its answer came.
  live.setSettings({ answerSource: "local_first_cloud" });
  const detach = live.attach();
  const names = () => log.map((c) => c[0]);
  const posted = (path) => log.filter((c) => c[0] === `POST ${path}`).map((c) => c[1]);
  return { live, bridge, log, names, posted, relay, streams, detach, state: () => live.getState() };
}

// The session settings a start accepts without asking more.
export const READY = { thirdPartyNotified: true, sessionLineConfirmed: true };

// Lets the promise chains of the flows run.
export async function flush(rounds = 20) {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
}

// Each test signed in to workspace "ws1", on a fake clock when asked, and
// afterwards nothing left of the bridge, storage, stubs or clock.
export function liveFlowTests({ fakeClock = false } = {}) {
  beforeEach(() => {
    if (fakeClock) vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "Date"] });
    localStorage.setItem("brisvander.session", JSON.stringify({ accessToken: "a", refreshToken: "", workspaceId: "ws1" }));
  });
  afterEach(() => {
    removeFakeBridge();
    localStorage.clear();
    vi.useRealTimers();
    vi.unstubAllGlobals();
    resetAccountServiceAddressForTests();
    // The steps a sign-out waits for go with the test's controller.
    resetSessionForTests();
    // Each test's page is loaded anew.
    forgetRecoveriesForTests();
    signInListeners.splice(0).forEach((stop) => stop());
  });
}

// A started session with the given settings; `emit` delivers an event and
// lets what it started run.
export async function runningSession(settings = {}, options = {}) {
  const h = liveHarness(options);
  h.live.setSettings({ ...READY, ...settings });
  await h.live.start();
  const emit = async (event, payload) => {
    h.bridge.emit(event, payload);
    await flush();
  };
  return { ...h, emit };
}
