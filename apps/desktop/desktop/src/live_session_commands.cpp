// The live session's commands: the transcript bridge (start, stop, warm-up,
// pause, cloud switch, credentials, activity, meters), the transcript repair
// gate, the capture and the sound check with its sounds, the microphone's diagnosis, the
// capture permissions, the remote-start notice and the live start check.
//
// The bridge's start loads models and opens connections for seconds, so it
// waits on the blocking pool instead of holding one of the few async
// workers; its warm-up only loads the models from the data folder, in that
// folder's lane, as the start check's look at the folder's disk does. The
// commands that read the session slot run as tasks so the event loop never
// waits behind a start.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio-capture/capture.hpp"
#include "command_families.hpp"
#include "desktop/app.hpp"
#include "desktop/live_session.hpp"
#include "desktop/machine.hpp"
#include "internal.hpp"
#include "live/best_passage.hpp"
#include "live/capture_session.hpp"
#include "live/sound_probe.hpp"
#include "live/transcript_bridge.hpp"
#include "records/command_args.hpp"
#include "records/writer.hpp"
#include "sound_check_sounds.hpp"

namespace bv::desktop::detail {

using dispatch::Arg;
using dispatch::command;
using dispatch::Handle;
using dispatch::Opt;
using dispatch::RunMode;
using dispatch::State;

namespace {

constexpr std::string_view kNoMicrophoneCaptured = "No microphone is being captured right now.";

// The bridge's parts fail with "<name> lock poisoned by a prior panic"; the
// front end reads the short form that names the lock.
std::string lock_text(std::string error) {
  constexpr std::string_view kPanicTail = " by a prior panic";
  if (error.ends_with(kPanicTail)) error.resize(error.size() - kPanicTail.size());
  return error;
}
template <class T>
Result<T> named_lock(Result<T> outcome) {
  if (!outcome) return fail(lock_text(std::move(outcome.error())));
  return outcome;
}
// For the answers that are no error text of their own (a yes or no, a count).
template <class T>
Result<void> unpoisoned(const Guarded<T>& part) {
  if (part.poisoned()) return fail(part.name() + " lock poisoned");
  return {};
}

// transcript_bridge_start's keys, decoded in order.
struct StartArgs {
  using Value = records::TranscriptBridgeStartArgs;
  Result<Value> take(dispatch::CallState& call) const {
    auto args = call.args("cloud");
    if (!args) return fail(args.error());
    return records::take_transcript_bridge_start_args(*args);
  }
};

records::CaptureStatus status_record(std::uint8_t status) {
  if (status > static_cast<std::uint8_t>(records::CaptureStatus::NoSoundServer)) return records::CaptureStatus::None;
  return static_cast<records::CaptureStatus>(status);
}

// The worker's figures are copied under the capture lock, which is released
// before the audio host is asked for device names.
records::MicDiagnosis diagnose_mic(CaptureSession& capture) {
  const live::MicWorkerDiagnosis worker = capture.mic_diagnosis();
  const bool running = worker.status != live::MicWorkerDiagnosis::kNoWorker;
  records::MicDiagnosis d;
  d.permission = records::PermissionState::Unknown;
  // The host the capture opens its devices on.
  audio_capture::HostCell* hosts = capture.host_cell();
  const std::optional<std::string> name =
      hosts ? audio_capture::default_mic_device_name(*hosts) : audio_capture::default_mic_device_name();
  const std::optional<std::size_t> devices =
      hosts ? audio_capture::count_input_devices(*hosts) : audio_capture::count_input_devices();
  if (devices) d.input_devices = *devices;
  if (name) {
    records::AudioDeviceInfo info;
    info.name = *name;
    if (running && worker.sample_rate != 0) info.sample_rate = worker.sample_rate;
    d.default_input = std::move(info);
  }
  d.failure = running ? status_record(worker.status) : records::CaptureStatus::None;
  d.restart_failures = running ? worker.restarts : 0;
  d.loopback_failure = status_record(worker.loopback_status);
  return d;
}

// The devices a captured source may record, by identifier and description,
// and the one it records; a source not captured has none.
struct SourceDevice {
  std::string id;
  std::string name;
};

void write_json(records::JsonWriter& w, const SourceDevice& d) {
  w.begin_object();
  records::field(w, "id", d.id);
  records::field(w, "name", d.name);
  w.end_object();
}

struct SourceDevices {
  std::vector<SourceDevice> devices;
  std::optional<std::string> current;  // the description of the device it records
};

void write_json(records::JsonWriter& w, const SourceDevices& d) {
  w.begin_object();
  records::field(w, "devices", d.devices);
  records::field(w, "current", d.current);
  w.end_object();
}

std::optional<SourceDevices> source_devices(CaptureSession& capture, audio_capture::CaptureSource source) {
  auto current = capture.device_name(source);
  if (!current) return std::nullopt;
  audio_capture::HostCell* hosts = capture.host_cell();
  auto list = audio_capture::capture_devices(source, hosts ? *hosts : audio_capture::process_host_cell());
  SourceDevices out;
  if (!current->empty()) out.current = *current;
  for (auto& d : list.value_or(std::vector<audio_capture::ChosenDevice>{})) {
    out.devices.push_back(SourceDevice{std::move(d.id.name), std::move(d.display_name)});
  }
  return out;
}

Result<audio_capture::CaptureSource> source_of(std::string_view name) {
  if (name == "mic") return audio_capture::CaptureSource::Mic;
  if (name == "loopback") return audio_capture::CaptureSource::Loopback;
  return fail("a source is mic or loopback");
}

// The source records the device of this identifier from now on.
Result<void> choose_capture_device(CaptureSession& capture, const std::string& source_name, const std::string& id) {
  auto source = source_of(source_name);
  if (!source) return fail(source.error());
  audio_capture::HostCell* hosts = capture.host_cell();
  auto list = audio_capture::capture_devices(*source, hosts ? *hosts : audio_capture::process_host_cell());
  if (!list) return fail("the sound server does not list its devices");
  for (auto& d : *list) {
    if (d.id.name != id) continue;
    if (!capture.choose_device(*source, std::move(d))) return fail(std::string(live::kNoCaptureRunning));
    return {};
  }
  return fail("that device is not available");
}

void add_bridge_commands(std::vector<dispatch::Command>& table) {
  const State<TranscriptBridge> bridge{"bridge"};
  table.push_back(command(
      "transcript_bridge_start", RunMode::Blocking,
      [](AppHandle app, CaptureSession& capture, TranscriptBridge& b, RetrievalState& retrieval,
         records::TranscriptBridgeStartArgs args) {
        return named_lock(b.start(app, capture, retrieval, std::move(args)));
      },
      Handle{}, State<CaptureSession>{"capture"}, bridge, State<RetrievalState>{"state"}, StartArgs{}));
  table.push_back(command("transcript_bridge_stop", RunMode::Async, [](TranscriptBridge& b) { b.stop(); }, bridge));
  table.push_back(command(
      "transcript_bridge_prewarm", RunMode::DataFolder,
      [](AppHandle app, RetrievalState& retrieval, std::optional<bool> checks) {
        // Only a true sets the flag: absent, null and false are alike.
        const bool with_checks = checks.value_or(false);
        return TranscriptBridge::prewarm(app, retrieval, with_checks ? std::optional<bool>(true) : std::nullopt);
      },
      Handle{}, State<RetrievalState>{"state"}, Opt<bool>{"checks"}));
  table.push_back(command(
      "transcript_bridge_pause", RunMode::Async, [](TranscriptBridge& b) { return named_lock(b.set_paused(true)); },
      bridge));
  table.push_back(command(
      "transcript_bridge_resume", RunMode::Async, [](TranscriptBridge& b) { return named_lock(b.set_paused(false)); },
      bridge));
  table.push_back(command(
      "transcript_bridge_set_cloud_allowed", RunMode::Async,
      [](TranscriptBridge& b, bool allowed) { return named_lock(b.set_cloud_allowed(allowed)); }, bridge,
      Arg<bool>{"allowed"}));
  table.push_back(command(
      "transcript_bridge_provide_cloud_socket", RunMode::EventLoop,
      [](TranscriptBridge& b, std::string provider, std::optional<std::string> socket_url,
         std::optional<std::string> authorization) {
        return named_lock(b.provide_cloud_socket(provider, std::move(socket_url), std::move(authorization)));
      },
      bridge, Arg<std::string>{"provider"}, Opt<std::string>{"socketUrl"}, Opt<std::string>{"authorization"}));
  table.push_back(command(
      "transcript_bridge_mark_activity", RunMode::EventLoop,
      [](TranscriptBridge& b) -> Result<void> {
        if (auto ok = unpoisoned(b.activity); !ok) return ok;
        b.mark_activity();
        return {};
      },
      bridge));
  table.push_back(command(
      "transcript_bridge_is_paused", RunMode::Async,
      [](TranscriptBridge& b) -> Result<bool> {
        if (auto ok = unpoisoned(b.live); !ok) return fail(ok.error());
        return b.is_paused();
      },
      bridge));
  table.push_back(command(
      "transcript_bridge_is_active", RunMode::Async,
      [](TranscriptBridge& b) -> Result<bool> {
        if (auto ok = unpoisoned(b.live); !ok) return fail(ok.error());
        return b.is_active();
      },
      bridge));
  table.push_back(command(
      "transcript_bridge_idle_seconds", RunMode::EventLoop,
      [](TranscriptBridge& b) -> Result<std::optional<std::uint64_t>> {
        if (auto ok = unpoisoned(b.activity); !ok) return fail(ok.error());
        return b.idle_seconds();
      },
      bridge));
  table.push_back(command(
      "transcript_bridge_levels", RunMode::EventLoop, [](TranscriptBridge& b) { return named_lock(b.levels()); },
      bridge));
  table.push_back(command(
      "transcript_bridge_stats", RunMode::EventLoop, [](TranscriptBridge& b) { return named_lock(b.stats()); },
      bridge));
  table.push_back(command(
      "gate_transcript_repair", RunMode::EventLoop,
      [](std::string original, std::string proposed, std::optional<std::vector<std::string>> notes_terms) {
        return live::gate_transcript_repair_check(std::move(original), std::move(proposed), std::move(notes_terms));
      },
      Arg<std::string>{"original"}, Arg<std::string>{"proposed"}, Opt<std::vector<std::string>>{"notesTerms"}));
}

void add_capture_commands(std::vector<dispatch::Command>& table) {
  const State<CaptureSession> capture{"capture"};
  const State<SoundProbe> probe{"probe"};
  table.push_back(command(
      "live_start_check", RunMode::DataFolder, [](AppHandle app) { return live_start_readiness(app); }, Handle{}));
  table.push_back(command(
      "capture_session_start", RunMode::EventLoop,
      [](AppHandle, CaptureSession& c, RetrievalState&, SoundProbe& p) { return c.start(p); }, Handle{}, capture,
      State<RetrievalState>{"state"}, probe));
  table.push_back(command(
      "capture_session_stop", RunMode::EventLoop, [](AppHandle, CaptureSession& c, RetrievalState&) { c.stop(); },
      Handle{}, capture, State<RetrievalState>{"state"}));
  // Whether a session runs, as its one owner answers: the capture or its
  // transcription is open. It reads the transcription's slot, so it runs as
  // a task, never behind a start on the event loop.
  table.push_back(command(
      "live_session_runs", RunMode::Async, [](AppHandle app) { return live_session_runs(app.state()); }, Handle{}));
  table.push_back(command(
      "capture_session_take_failures", RunMode::EventLoop, [](CaptureSession& c) { return c.take_failures(); },
      capture));
  table.push_back(command(
      "restart_mic_capture", RunMode::EventLoop,
      [](CaptureSession& c) -> Result<void> {
        if (!c.restart_mic()) return fail(std::string(kNoMicrophoneCaptured));
        return {};
      },
      capture));
  // It asks the sound server, which may take seconds to answer: on the
  // blocking pool, so the window goes on answering meanwhile.
  table.push_back(command("mic_diagnosis", RunMode::Blocking, diagnose_mic, capture));
  // What the workers last told, as the status event carries it: the page
  // reads it once when a session starts and follows the event from then on.
  table.push_back(command(
      "capture_session_status", RunMode::EventLoop,
      [](CaptureSession& c) { return records::Json::parse(c.status_json()); }, capture));
  table.push_back(command(
      "capture_session_mic_name", RunMode::EventLoop, [](CaptureSession& c) { return c.mic_name(); }, capture));
  // These ask the sound server, which may take seconds to answer or not
  // answer at all: on the blocking pool, the window goes on answering
  // meanwhile.
  table.push_back(command(
      "capture_session_devices", RunMode::Blocking,
      [](CaptureSession& c) {
        return std::map<std::string, std::optional<SourceDevices>>{
            {"mic", source_devices(c, audio_capture::CaptureSource::Mic)},
            {"loopback", source_devices(c, audio_capture::CaptureSource::Loopback)}};
      },
      capture));
  table.push_back(command("capture_session_choose_device", RunMode::Blocking, choose_capture_device, capture,
                          Arg<std::string>{"source"}, Arg<std::string>{"id"}));
  table.push_back(command("audio_default_input_name", RunMode::Blocking,
                          [] { return audio_capture::default_mic_device_name(); }));
  table.push_back(command(
      "sound_probe_start", RunMode::EventLoop, [](SoundProbe& p, CaptureSession& c) { return p.start(c); }, probe,
      capture));
  table.push_back(command("sound_probe_read", RunMode::EventLoop, [](SoundProbe& p) { return p.read(); }, probe));
  table.push_back(command("sound_probe_stop", RunMode::EventLoop, [](SoundProbe& p) { p.stop(); }, probe));
  // Waits while the sound plays (at most its length and the sound server's
  // deadlines), so it runs on the blocking pool.
  table.push_back(command("sound_check_play", RunMode::Blocking, play_sound_check_sound, Arg<std::string>{"sound"}));
  // Nothing is asked of the system here: this platform has no capture permissions to read.
  table.push_back(command("capture_permission_status", RunMode::EventLoop, [] {
    return records::CapturePermissions{records::PermissionState::Unknown, records::PermissionState::Unknown};
  }));
  // Waits (at most 3 s) for the notification server: off the event loop.
  table.push_back(command(
      "desktop_notify_remote_start", RunMode::Blocking,
      [](AppHandle, CaptureSession& c) -> Result<void> {
        Result<void> sent;
        auto shown = live::notify_remote_start(
            c, [&sent](std::string_view title, std::string_view body) { sent = send_notice(title, body); });
        if (!shown) return shown;
        return sent;
      },
      Handle{}, capture));
}

}  // namespace

void add_live_session_commands(std::vector<dispatch::Command>& table) {
  add_bridge_commands(table);
  add_capture_commands(table);
}

}  // namespace bv::desktop::detail
