#pragma once
// Capture handles: one worker thread per source that opens the input stream,
// keeps it running and reopens it with backoff after failures. A source that
// waits for its sound server or its device tries every 250 ms instead, so it
// records again as soon as they are back, and its status says what it waits
// for as that changes.
//
// Locks: the host cell's mutex (held while a new default host is created,
// up to about 2 s); per handle the device_name, last_error and sticky_status
// mutexes. None is held with another or across a call into the device layer.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio-capture/jitter.hpp"
#include "audio-capture/ring_buffer.hpp"
#include "audio-capture/status.hpp"
#include "audio-device/host.hpp"
#include "base/clock.hpp"

namespace bv::audio_capture {

// The cached default host. A PulseAudio host is reused while it still lists
// its devices; an ALSA host is replaced on every request, so a sound server
// that starts later is picked up at the next open. No host (a sound server
// that does not answer, beside an ALSA default that only leads to it) is
// "no sound server" for every source.
class HostCell {
 public:
  using Factory = std::function<audio_device::HostPtr()>;
  explicit HostCell(Factory factory);
  audio_device::HostPtr default_capture_host();

 private:
  Factory factory_;
  std::mutex mutex_;
  audio_device::HostPtr host_;
};

// The process-wide cell over the device layer's default host.
HostCell& process_host_cell();

// The device a handle captures. Its first successful open chooses it (the
// default input, never a monitor, or the default output's monitor), a move
// the user makes of its stream to a device of its kind (a microphone for the
// microphone, a monitor for the system audio) chooses that one, and every
// reopen looks for it again by name: a sound server that answers again before
// its devices are back offers only stand-ins (a dummy output, a monitor as
// the default input), and a source reopened on those would stay there once
// it runs. While the device is missing the open fails and says it waits; a
// device of the PulseAudio host while no sound server answers is "no sound
// server". A device of the ALSA host binds only there: a sound server that
// comes up later is chosen from afresh.
struct ChosenDevice {
  audio_device::DeviceId id;
  std::string display_name;
};

// A device chosen for a source while it runs, waiting for its worker to take
// it: one the user moved the stream to in the desktop's sound settings,
// or picked on the Live page.
class PendingChoice {
 public:
  void post(ChosenDevice device);
  std::optional<ChosenDevice> take();

 private:
  std::mutex mutex_;
  std::optional<ChosenDevice> device_;  // under mutex_
};

// Cells shared by the handle, its worker and the stream callbacks.
struct CaptureCells {
  explicit CaptureCells(std::size_t capacity, const Clock& clock = system_clock());

  std::shared_ptr<RingBuffer> ring;
  std::shared_ptr<JitterStats> timing;
  std::atomic<std::uint64_t> open_count{0};
  std::mutex device_name_mutex;
  std::string device_name;  // under device_name_mutex
  std::shared_ptr<std::atomic<std::uint32_t>> sample_rate;
  std::shared_ptr<std::atomic<std::uint16_t>> channels;
  std::mutex last_error_mutex;
  std::optional<std::string> last_error;  // under last_error_mutex
  std::mutex sticky_mutex;
  CaptureStatus sticky_status = 0;  // under sticky_mutex
  std::shared_ptr<std::atomic<std::uint8_t>> stream_error;
  std::shared_ptr<PendingChoice> moved_to;
  std::atomic<bool> stream_open{false};
  // Whether the worker holds a stream now (a reopen closes the old one
  // before it looks for a device): a device that takes one opener is busy
  // only while it does.
  std::shared_ptr<std::atomic<bool>> holds_stream;
  std::atomic<std::uint64_t> retries{0};
  std::atomic<bool> reopen_requested{false};
  std::atomic<bool> stop_requested{false};

  CaptureStatus status();  // the status rule over the current cells
  void request_reopen();   // the worker rebuilds at its next tick, whatever its backoff
  std::string copy_device_name();
  std::optional<std::string> copy_last_error();
};


struct OpenedStream {
  std::unique_ptr<audio_device::Stream> stream;
  std::optional<audio_device::DeviceId> id;  // none when the layer cannot tell it
  std::string device_name;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // The sound server's host the stream was opened on; none on ALSA. Once
  // the cell holds another host, or none, the server went: a stream broken
  // then lost its server, not its device.
  std::optional<std::weak_ptr<audio_device::Host>> server;
};

// The device a source would open now: the chosen one when there is one on
// the current host (found by its identifier, exactly), else the default
// input that is no monitor (Mic) or the default output's monitor (Loopback).
std::optional<audio_device::DevicePtr> choose_capture_device(CaptureSource source, HostCell& hosts,
                                                             const std::optional<ChosenDevice>& chosen = std::nullopt);
std::optional<audio_device::DevicePtr> choose_capture_device(CaptureSource source);

// The text of an open that waits for its chosen device.
std::string waiting_for_device_text(const ChosenDevice& chosen);

// What a sound server's volume control shows for a source's stream.
std::string_view stream_media_name(CaptureSource source);

// Opens and plays a 32-bit float input stream whose callbacks feed the cells,
// or gives one error text. Never returns a stream that failed to play.
// `tried`, where given, is set to the sound server's host the open asked
// (none on ALSA or without a host), whatever its outcome.
std::expected<OpenedStream, std::string> open_input_stream(
    CaptureSource source, const CaptureCells& cells, HostCell& hosts,
    const std::optional<ChosenDevice>& chosen = std::nullopt,
    std::optional<std::weak_ptr<audio_device::Host>>* tried = nullptr);

// The input devices a source may record on the default host (the monitors
// for the system audio, the others for the microphone), by identifier and
// description; none when it cannot list them.
std::optional<std::vector<ChosenDevice>> capture_devices(CaptureSource source, HostCell& hosts);

// Input devices of the default host; none when it cannot list them.
std::optional<std::size_t> count_input_devices(HostCell& hosts);
std::optional<std::size_t> count_input_devices();

// Display name of the device a Mic source would open now; none when blank.
std::optional<std::string> default_mic_device_name(HostCell& hosts);
std::optional<std::string> default_mic_device_name();

// Whether a status is a source's wait for its sound server or its chosen
// device: no sound server, or the device not available.
bool waits_for_server_or_device(CaptureStatus status);

// Why the source would wait if it opened now (no sound server answers, or
// the chosen device is not there); none when it would open or fail otherwise.
std::optional<std::string> waiting_reason(CaptureSource source, HostCell& hosts,
                                          const std::optional<ChosenDevice>& chosen);

// Told on the worker's thread each time a source's status or its count of
// retries changes (and once at its first tick); it must not block.
using StatusListener = std::function<void(CaptureSource, CaptureStatus, std::uint64_t retries)>;

// What the worker waits and opens with; tests hand in a manual clock and a
// fake host.
// Runs on a worker's thread before its first open and returns once the
// worker may open (a device that takes one opener may still be held by a
// worker ending beside it) or is told to stop; empty: the first open goes at
// once.
using BeforeFirstOpen = std::function<void(const std::atomic<bool>& stop_requested)>;

struct CaptureEnv {
  const Clock* clock = &system_clock();
  Sleeper* sleeper = &system_sleeper();
  HostCell* hosts = nullptr;  // null: the process-wide cell
};

// Backoff before the next rebuild for a retry count: 2^min(r,5) s, at most 30 s.
std::chrono::seconds backoff_delay(std::uint64_t retries);

// Closes the old stream, takes a choice made meanwhile, opens a new one (on
// the chosen device, once there is one) and publishes the outcome; a
// successful open sets the choice and, where given, the stream's server;
// `tried`, where given, is set as open_input_stream sets it.
bool capture_open_stream(CaptureSource source, CaptureCells& cells, HostCell& hosts,
                         std::unique_ptr<audio_device::Stream>& slot, std::optional<ChosenDevice>& chosen,
                         std::optional<std::weak_ptr<audio_device::Host>>* server = nullptr,
                         std::optional<std::weak_ptr<audio_device::Host>>* tried = nullptr);

// The worker thread's body; returns only after stop_requested. An empty
// listener: nobody is told.
void capture_worker_loop(CaptureSource source, std::shared_ptr<CaptureCells> cells, CaptureEnv env,
                         StatusListener on_status = {}, BeforeFirstOpen before_first_open = {});

class CaptureHandle {
 public:
  static CaptureHandle start(CaptureSource source, std::size_t capacity, CaptureEnv env = {},
                             StatusListener on_status = {}, BeforeFirstOpen before_first_open = {});

  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&&) = delete;
  ~CaptureHandle();  // stops the worker if the owner has not

  // Ends the worker (within one 100 ms tick plus an open under way).
  static void stop(CaptureHandle handle);
  // Tells the worker to end without waiting for it, so that an owner of
  // several ends them all in the time of the slowest.
  void request_stop() const;

  CaptureStatus status() const;
  CaptureStatus first_failure() const;
  void request_reopen() const;
  // The source records this device from now on: it reopens on it at once,
  // and again on it after a restart.
  void choose(ChosenDevice device) const;

  CaptureSource source() const { return source_; }
  const std::shared_ptr<RingBuffer>& ring() const { return cells_->ring; }
  const std::shared_ptr<JitterStats>& timing() const { return cells_->timing; }
  const std::shared_ptr<std::atomic<std::uint32_t>>& sample_rate() const { return cells_->sample_rate; }
  const std::shared_ptr<std::atomic<std::uint16_t>>& channels() const { return cells_->channels; }
  std::uint64_t retries() const { return cells_->retries.load(); }
  std::string device_name() const { return cells_->copy_device_name(); }
  std::optional<std::string> last_error() const { return cells_->copy_last_error(); }
  std::uint64_t open_count() const { return cells_->open_count.load(); }
  const std::shared_ptr<std::atomic<bool>>& holds_stream() const { return cells_->holds_stream; }

 private:
  CaptureHandle(CaptureSource source, std::shared_ptr<CaptureCells> cells, std::thread worker);
  void halt();

  CaptureSource source_;
  std::shared_ptr<CaptureCells> cells_;
  std::optional<std::thread> worker_;
};

}  // namespace bv::audio_capture
