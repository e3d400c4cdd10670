// PulseAudio host over libpulse's threaded main loop. Every request to the
// server waits with a deadline, so a server that stops answering never holds
// up a capture worker (and with it a stop) for long.
//
// Locks: the main loop's own lock guards libpulse objects; Connection::mutex
// guards the replies that callbacks write. Callbacks run under the main loop
// lock and take the mutex briefly; waiters hold only the mutex, never the
// main loop lock, so the order is always main loop lock, then mutex.
#include <pulse/pulseaudio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "audio-device/host.hpp"
#include "client_conf.hpp"
#include "move_back.hpp"
#include "text.hpp"

namespace bv::audio_device {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 2s;
// A connect tries servers in turn: one that never answers, then one that
// does, and no more than that.
constexpr auto kConnectBudget = 2 * kConnectTimeout;
constexpr auto kRequestTimeout = 3s;
constexpr auto kLatencyInterval = 100ms;
// Small capture fragments, so audio reaches the ring every few tens of
// milliseconds instead of in the server's default multi-second blocks.
constexpr std::uint32_t kFragmentMs = 20;
constexpr std::size_t kScratchSamples = 16384;
// A stream that goes to the default input this soon after it became the
// default was carried there by the server following its default.
constexpr auto kDefaultFollowWindow = 2s;

DeviceError disconnected() { return device_error(ErrorKind::StreamInvalidated, "PulseAudio disconnected"); }

class MainLoopLock {
 public:
  explicit MainLoopLock(pa_threaded_mainloop* ml) : ml_(ml) { pa_threaded_mainloop_lock(ml_); }
  ~MainLoopLock() { pa_threaded_mainloop_unlock(ml_); }
  MainLoopLock(const MainLoopLock&) = delete;
  MainLoopLock& operator=(const MainLoopLock&) = delete;

 private:
  pa_threaded_mainloop* ml_;
};

struct Connection {
  pa_threaded_mainloop* ml = nullptr;
  pa_context* ctx = nullptr;
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;   // under mutex
  bool failed = false;  // under mutex: the connection failed or ended
  // The server's default input as last seen, and since when it is that one
  // (the time point's minimum: since before it was first seen).
  bool default_known = false;                                // under mutex
  std::string default_source;                                // under mutex
  std::chrono::steady_clock::time_point default_source_since;  // under mutex

  ~Connection() {
    if (ml == nullptr) return;
    {
      MainLoopLock lock(ml);
      if (ctx != nullptr) {
        pa_context_set_subscribe_callback(ctx, nullptr, nullptr);
        pa_context_set_state_callback(ctx, nullptr, nullptr);
        pa_context_disconnect(ctx);
        pa_context_unref(ctx);
      }
    }
    pa_threaded_mainloop_stop(ml);
    pa_threaded_mainloop_free(ml);
  }

  void notify() {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }

  bool is_failed() {
    std::lock_guard lock(mutex);
    return failed;
  }

  // Waits until done() holds (evaluated under mutex) or the connection fails
  // or the deadline passes; true when done() held.
  template <class Pred>
  bool wait_for(std::chrono::milliseconds timeout, Pred done) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return done() || failed; });
    return done();
  }

  static void on_state(pa_context* c, void* ud) {
    auto* self = static_cast<Connection*>(ud);
    const auto st = pa_context_get_state(c);
    if (st == PA_CONTEXT_READY) {
      // The default input is followed from the start, so a change is known
      // by when it happened.
      pa_context_set_subscribe_callback(c, &Connection::on_event, self);
      if (auto* op = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr)) pa_operation_unref(op);
      ask_server_info(c, self);
    }
    std::lock_guard lock(self->mutex);
    if (st == PA_CONTEXT_READY) self->ready = true;
    if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) self->failed = true;
    self->changed.notify_all();
  }

  static void ask_server_info(pa_context* c, Connection* self) {
    if (auto* op = pa_context_get_server_info(c, &Connection::on_server_info, self)) pa_operation_unref(op);
  }

  static void on_event(pa_context* c, pa_subscription_event_type_t t, uint32_t, void* ud) {
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER) {
      ask_server_info(c, static_cast<Connection*>(ud));
    }
  }

  static void on_server_info(pa_context*, const pa_server_info* i, void* ud) {
    if (i == nullptr) return;
    static_cast<Connection*>(ud)->note_default(i->default_source_name != nullptr ? i->default_source_name : "");
  }

  void note_default(const std::string& name) {
    std::lock_guard lock(mutex);
    if (!default_known) {
      default_known = true;
      default_source = name;
    } else if (name != default_source) {
      default_source = name;
      default_source_since = std::chrono::steady_clock::now();
    }
    changed.notify_all();
  }

  // Whether `name` is the default input and became it only just now.
  bool just_became_default(const std::string& name) {
    std::lock_guard lock(mutex);
    return default_known && default_source == name &&
           std::chrono::steady_clock::now() - default_source_since < kDefaultFollowWindow;
  }

  // The error of the last failed request, under the main loop lock.
  DeviceError last_error_locked() {
    if (pa_context_get_state(ctx) != PA_CONTEXT_READY) return disconnected();
    return pulse_error(pa_context_errno(ctx));
  }

  // Runs a request built by start(op_state) and waits for its reply. The
  // operation is cancelled on time-out, so its callback never runs later
  // against a state that has gone.
  template <class Start, class Done>
  std::expected<void, DeviceError> request(Start start, Done done) {
    pa_operation* op = nullptr;
    {
      MainLoopLock lock(ml);
      if (pa_context_get_state(ctx) != PA_CONTEXT_READY) return std::unexpected(disconnected());
      op = start();
      if (op == nullptr) return std::unexpected(last_error_locked());
    }
    const bool ok = wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout), done);
    MainLoopLock lock(ml);
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!ok) {
      if (pa_context_get_state(ctx) != PA_CONTEXT_READY) return std::unexpected(disconnected());
      return std::unexpected(pulse_error(PA_ERR_TIMEOUT));
    }
    return {};
  }
};

using ConnectionPtr = std::shared_ptr<Connection>;

struct PaInfo {
  bool is_sink = false;
  bool is_monitor = false;  // a source that monitors a sink
  std::string name;
  std::string description;
  pa_sample_spec spec{};
};

struct InfoReply {
  Connection* conn = nullptr;
  bool done = false;
  bool error = false;
  std::vector<PaInfo> items;
};

template <class Info>
void on_info(pa_context*, const Info* i, int eol, void* ud) {
  auto* r = static_cast<InfoReply*>(ud);
  std::lock_guard lock(r->conn->mutex);
  if (eol < 0) {
    r->error = true;
    r->done = true;
  } else if (eol > 0) {
    r->done = true;
  } else if (i != nullptr) {
    PaInfo info;
    info.is_sink = std::is_same_v<Info, pa_sink_info>;
    if constexpr (std::is_same_v<Info, pa_source_info>) info.is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
    info.name = i->name != nullptr ? i->name : "";
    info.description = i->description != nullptr ? i->description : "";
    info.spec = i->sample_spec;
    r->items.push_back(std::move(info));
  }
  r->conn->changed.notify_all();
}

// An operation's success, as a stream's or the context's callback answers it.
struct SuccessReply {
  Connection* conn = nullptr;
  bool done = false;
  bool success = false;
};

void settle_success(void* ud, int success) {
  auto* r = static_cast<SuccessReply*>(ud);
  std::lock_guard lock(r->conn->mutex);
  r->done = true;
  r->success = success != 0;
  r->conn->changed.notify_all();
}

void on_success(pa_stream*, int success, void* ud) { settle_success(ud, success); }
void on_context_success(pa_context*, int success, void* ud) { settle_success(ud, success); }

struct ServerReply {
  Connection* conn = nullptr;
  bool done = false;
  std::string default_source;
};

void on_server_reply(pa_context*, const pa_server_info* i, void* ud) {
  auto* r = static_cast<ServerReply*>(ud);
  std::lock_guard lock(r->conn->mutex);
  r->done = true;
  if (i != nullptr && i->default_source_name != nullptr) r->default_source = i->default_source_name;
  r->conn->changed.notify_all();
}

// Asks the server's default input afresh and notes it on the connection.
std::expected<void, DeviceError> refresh_default(Connection& c) {
  ServerReply reply;
  reply.conn = &c;
  auto sent = c.request([&] { return pa_context_get_server_info(c.ctx, on_server_reply, &reply); },
                        [&] { return reply.done; });
  if (!sent) return sent;
  c.note_default(reply.default_source);
  return {};
}

// Lists sinks or sources (or one of them by name); the reply's error flag
// tells a refusal by the server.
std::expected<std::vector<PaInfo>, DeviceError> query(Connection& c, bool sinks, const char* name) {
  InfoReply reply;
  reply.conn = &c;
  auto sent = c.request(
      [&]() -> pa_operation* {
        if (sinks) {
          return name != nullptr ? pa_context_get_sink_info_by_name(c.ctx, name, on_info<pa_sink_info>, &reply)
                                 : pa_context_get_sink_info_list(c.ctx, on_info<pa_sink_info>, &reply);
        }
        return name != nullptr ? pa_context_get_source_info_by_name(c.ctx, name, on_info<pa_source_info>, &reply)
                               : pa_context_get_source_info_list(c.ctx, on_info<pa_source_info>, &reply);
      },
      [&] { return reply.done; });
  if (!sent) return std::unexpected(sent.error());
  if (reply.error) {
    MainLoopLock lock(c.ml);
    return std::unexpected(c.last_error_locked());
  }
  return std::move(reply.items);
}

SampleFormat format_of(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::S16;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::S24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return SampleFormat::S32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::F32;
    default:
      return SampleFormat::Other;  // A-law, mu-law, invalid
  }
}

class PulseStream final : public Stream {
 public:
  PulseStream(ConnectionPtr conn, DataCallback on_data, ErrorCallback on_error)
      : conn_(std::move(conn)), on_data_(std::move(on_data)), on_error_(std::move(on_error)),
        scratch_(kScratchSamples) {}

  ~PulseStream() override {
    {
      std::lock_guard lock(latency_mutex_);
      stop_ = true;
    }
    latency_wake_.notify_all();
    if (latency_.joinable() && latency_.get_id() != std::this_thread::get_id()) latency_.join();
    if (latency_.joinable()) latency_.detach();
    MainLoopLock lock(conn_->ml);
    if (stream_ != nullptr) {
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  std::expected<void, DeviceError> connect(const std::string& source, const StreamConfig& cfg) {
    device_ = source;
    on_moved_ = cfg.on_moved;
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = cfg.sample_rate;
    spec.channels = static_cast<std::uint8_t>(cfg.channels);
    if (cfg.channels == 0 || cfg.channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0) {
      return std::unexpected(device_error(ErrorKind::UnsupportedConfig));
    }
    pa_channel_map map;
    if (pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
      return std::unexpected(device_error(ErrorKind::UnsupportedConfig));
    }
    {
      MainLoopLock lock(conn_->ml);
      if (pa_context_get_state(conn_->ctx) != PA_CONTEXT_READY) return std::unexpected(disconnected());
      pa_proplist* props = pa_proplist_new();
      pa_proplist_sets(props, PA_PROP_MEDIA_NAME, cfg.media_name.c_str());
      pa_proplist_sets(props, PA_PROP_MEDIA_ROLE, kCaptureRole);
      pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kApplicationName);
      pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, kApplicationIconName);
      stream_ = pa_stream_new_with_proplist(conn_->ctx, cfg.media_name.c_str(), &spec, &map, props);
      pa_proplist_free(props);
      if (stream_ == nullptr) return std::unexpected(conn_->last_error_locked());
      pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
      pa_buffer_attr attr;
      attr.maxlength = static_cast<std::uint32_t>(-1);
      attr.tlength = static_cast<std::uint32_t>(-1);
      attr.prebuf = static_cast<std::uint32_t>(-1);
      attr.minreq = static_cast<std::uint32_t>(-1);
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));
      // The stream may be moved: the user picks another device for it in
      // the desktop's sound settings. Every move is asked about (on_moved).
      const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
      if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
        return std::unexpected(conn_->last_error_locked());
      }
    }
    const bool settled = conn_->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout),
                                         [&] { return state_ != PA_STREAM_CREATING && state_ != PA_STREAM_UNCONNECTED; });
    MainLoopLock lock(conn_->ml);
    if (!settled) {
      return std::unexpected(pa_context_get_state(conn_->ctx) != PA_CONTEXT_READY ? disconnected()
                                                                                 : pulse_error(PA_ERR_TIMEOUT));
    }
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return std::unexpected(conn_->last_error_locked());
    return {};
  }

  std::expected<void, DeviceError> play() override {
    SuccessReply reply;
    reply.conn = conn_.get();
    auto sent = conn_->request([&] { return pa_stream_cork(stream_, 0, on_success, &reply); },
                               [&] { return reply.done; });
    if (!sent) return std::unexpected(sent.error());
    if (!reply.success) {
      MainLoopLock lock(conn_->ml);
      return std::unexpected(conn_->last_error_locked());
    }
    if (!latency_.joinable()) latency_ = std::thread([this] { latency_loop(); });
    return {};
  }

 private:
  static void on_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    const auto st = pa_stream_get_state(s);
    std::lock_guard lock(self->conn_->mutex);
    self->state_ = st;
    self->conn_->changed.notify_all();
  }

  // Main loop thread. Copies each fragment once into preallocated floats;
  // a stream held after a move drops what it reads.
  static void on_read(pa_stream* s, size_t, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      if (data != nullptr && !self->held_.load(std::memory_order_relaxed)) {
        self->deliver(static_cast<const unsigned char*>(data), n);
      }
      pa_stream_drop(s);
    }
  }

  // Main loop thread: holds the stream and leaves the question to the
  // latency thread, which may wait on the server.
  static void on_moved(pa_stream*, void* ud) {
    auto* self = static_cast<PulseStream*>(ud);
    self->held_.store(true);
    {
      std::lock_guard lock(self->latency_mutex_);
      self->move_pending_ = true;
    }
    self->latency_wake_.notify_all();
  }

  // Asks whether the move is kept; a refused one goes back to the device
  // left while it is there. The stream stays held until it is back.
  std::optional<DeviceError> settle_move() {
    std::string to;
    std::uint32_t index = PA_INVALID_INDEX;
    {
      MainLoopLock lock(conn_->ml);
      const char* name = pa_stream_get_device_name(stream_);
      to = name != nullptr ? name : "";
      index = pa_stream_get_index(stream_);
    }
    if (to == device_) {
      move_back_.clear();
      held_.store(false);
      return std::nullopt;
    }
    auto left = query(*conn_, false, device_.c_str());
    if (!left && left.error().kind != ErrorKind::DeviceNotAvailable) return left.error();
    const bool left_there = left && !left->empty();
    auto target = query(*conn_, false, to.c_str());
    if (!target && target.error().kind != ErrorKind::DeviceNotAvailable) return target.error();
    if (auto fresh = refresh_default(*conn_); !fresh) return fresh.error();
    if (target && !target->empty()) {
      const PaInfo& info = target->front();
      StreamMove move{DeviceId{HostKind::Pulse, to}, utf8_lossy(info.description.empty() ? to : info.description),
                      info.is_monitor, left_there && !conn_->just_became_default(to)};
      if (on_moved_ && on_moved_(move)) {
        device_ = to;
        move_back_.clear();
        held_.store(false);
        return std::nullopt;
      }
    }
    if (!left_there) return device_error(ErrorKind::DeviceNotAvailable, device_ + " is no longer available");
    SuccessReply reply;
    reply.conn = conn_.get();
    auto sent = conn_->request(
        [&] { return pa_context_move_source_output_by_name(conn_->ctx, index, device_.c_str(), on_context_success, &reply); },
        [&] { return reply.done; });
    if (!sent) return sent.error();
    if (!reply.success) {
      MainLoopLock lock(conn_->ml);
      return conn_->last_error_locked();
    }
    move_back_.asked(std::chrono::steady_clock::now());
    return std::nullopt;
  }

  // A move back the server answered but has not carried out: the stream is
  // released once it is back, and fails once the wait for it is over.
  std::optional<DeviceError> check_move_back() {
    std::string now_on;
    {
      MainLoopLock lock(conn_->ml);
      const char* name = pa_stream_get_device_name(stream_);
      now_on = name != nullptr ? name : "";
    }
    switch (move_back_.step(std::chrono::steady_clock::now(), now_on, device_)) {
      case MoveBack::Step::None:
      case MoveBack::Step::Waiting:
        return std::nullopt;
      case MoveBack::Step::Back:
        move_back_.clear();
        held_.store(false);
        return std::nullopt;
      case MoveBack::Step::GaveUp:
        break;
    }
    return device_error(ErrorKind::DeviceChanged, "the sound server did not move the stream back to " + device_);
  }

  void deliver(const unsigned char* bytes, std::size_t n) {
    BlockInfo info{std::chrono::steady_clock::now()};
    // A fragment may end inside a sample; its bytes wait for the next one.
    while (n > 0) {
      std::size_t have = carry_len_;
      unsigned char* out = reinterpret_cast<unsigned char*>(scratch_.data());
      std::memcpy(out, carry_, carry_len_);
      const std::size_t room = scratch_.size() * sizeof(float) - have;
      const std::size_t take = n < room ? n : room;
      std::memcpy(out + have, bytes, take);
      have += take;
      bytes += take;
      n -= take;
      const std::size_t whole = have / sizeof(float);
      carry_len_ = have % sizeof(float);
      std::memcpy(carry_, out + whole * sizeof(float), carry_len_);
      if (whole > 0) on_data_(std::span<const float>(scratch_.data(), whole), info);
    }
  }

  // Refreshes the stream's timing every 100 ms and settles each move; the
  // first failure is the stream's one reported error, after which the
  // thread ends.
  void latency_loop() {
    while (true) {
      bool moved = false;
      {
        std::unique_lock lock(latency_mutex_);
        latency_wake_.wait_for(lock, kLatencyInterval, [&] { return stop_ || move_pending_; });
        if (stop_) return;
        moved = std::exchange(move_pending_, false);
      }
      auto err = moved ? settle_move() : refresh_latency();
      if (!err && !moved) err = check_move_back();
      if (err) {
        {
          std::lock_guard lock(latency_mutex_);
          if (stop_) return;
        }
        on_error_(std::move(*err));
        return;
      }
    }
  }

  std::optional<DeviceError> refresh_latency() {
    if (conn_->is_failed()) return disconnected();
    SuccessReply reply;
    reply.conn = conn_.get();
    {
      MainLoopLock lock(conn_->ml);
      if (pa_stream_get_state(stream_) == PA_STREAM_FAILED) return conn_->last_error_locked();
    }
    auto sent = conn_->request([&] { return pa_stream_update_timing_info(stream_, on_success, &reply); },
                               [&] { return reply.done; });
    if (!sent) return sent.error();
    if (!reply.success) {
      MainLoopLock lock(conn_->ml);
      return conn_->last_error_locked();
    }
    return std::nullopt;
  }

  ConnectionPtr conn_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_stream* stream_ = nullptr;
  pa_stream_state_t state_ = PA_STREAM_UNCONNECTED;  // under conn_->mutex
  std::vector<float> scratch_;
  unsigned char carry_[sizeof(float)] = {};
  std::size_t carry_len_ = 0;
  std::mutex latency_mutex_;
  std::condition_variable latency_wake_;
  bool stop_ = false;          // under latency_mutex_
  bool move_pending_ = false;  // under latency_mutex_
  std::atomic<bool> held_{false};
  std::string device_;  // the source the stream records, on the latency thread once playing
  MoveBack move_back_;  // latency thread only
  MoveCallback on_moved_;
  std::thread latency_;
};

class PulseDevice final : public Device {
 public:
  PulseDevice(ConnectionPtr conn, PaInfo info) : conn_(std::move(conn)), info_(std::move(info)) {}

  std::expected<DeviceId, DeviceError> id() const override { return DeviceId{HostKind::Pulse, info_.name}; }

  std::string display_name() const override {
    return utf8_lossy(info_.description.empty() ? info_.name : info_.description);
  }

  bool supports_input() const override { return !info_.is_sink; }
  bool is_monitor() const override { return info_.is_monitor; }

  std::expected<InputConfig, DeviceError> default_input_config() const override {
    if (info_.is_sink) return std::unexpected(device_error(ErrorKind::UnsupportedOperation, "Device does not support input"));
    const auto format = format_of(info_.spec.format);
    if (format == SampleFormat::Other) {
      return std::unexpected(device_error(ErrorKind::UnsupportedConfig, "Sample format is not supported"));
    }
    return InputConfig{info_.spec.channels, info_.spec.rate, format};
  }

  std::expected<std::unique_ptr<Stream>, DeviceError> build_input_stream(const StreamConfig& config,
                                                                         DataCallback on_data,
                                                                         ErrorCallback on_error) override {
    if (info_.is_sink) return std::unexpected(device_error(ErrorKind::UnsupportedOperation, "Device does not support input"));
    auto stream = std::make_unique<PulseStream>(conn_, std::move(on_data), std::move(on_error));
    if (auto ok = stream->connect(info_.name, config); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<Stream>(std::move(stream));
  }

 private:
  ConnectionPtr conn_;
  PaInfo info_;
};

class PulseHost final : public Host {
 public:
  explicit PulseHost(ConnectionPtr conn) : conn_(std::move(conn)) {}

  HostKind kind() const override { return HostKind::Pulse; }

  std::expected<std::vector<DevicePtr>, DeviceError> devices() override {
    auto sinks = query(*conn_, true, nullptr);
    if (!sinks) return std::unexpected(device_error(sinks.error().kind, "Failed to list sinks: " + sinks.error().text()));
    auto sources = query(*conn_, false, nullptr);
    if (!sources) {
      return std::unexpected(device_error(sources.error().kind, "Failed to list sources: " + sources.error().text()));
    }
    std::vector<DevicePtr> out;
    for (auto* list : {&*sinks, &*sources}) {
      for (auto& i : *list) out.push_back(std::make_shared<PulseDevice>(conn_, std::move(i)));
    }
    return out;
  }

  std::optional<DevicePtr> default_input_device() override { return one(false, "@DEFAULT_SOURCE@"); }
  std::optional<DevicePtr> default_output_device() override { return one(true, "@DEFAULT_SINK@"); }

 private:
  std::optional<DevicePtr> one(bool sink, const char* name) {
    auto r = query(*conn_, sink, name);
    if (!r || r->empty()) return std::nullopt;
    return std::make_shared<PulseDevice>(conn_, std::move(r->front()));
  }

  ConnectionPtr conn_;
};

bool writable_socket(const std::string& path) {
  if (path.empty()) return false;
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && (st.st_mode & 0222) != 0;
}

std::string join(std::string dir, std::string_view tail) {
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir.append(tail);
}

}  // namespace

namespace {

// The words of PULSE_SERVER, a list of servers in the order libpulse tries
// them. Read once per connect (and host choice), which all its uses share.
using ServerWords = std::vector<std::string>;

// No user lists more servers than this; words past it are not read.
constexpr std::size_t kMaxServerWords = 16;
// Where libpulse splits the list.
constexpr std::string_view kServerSpaces = " \t\n\r";

ServerWords server_words(std::string_view rest) {
  ServerWords words;
  while (words.size() < kMaxServerWords) {
    const auto start = rest.find_first_not_of(kServerSpaces);
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    words.emplace_back(rest.substr(0, rest.find_first_of(kServerSpaces)));
    rest.remove_prefix(words.back().size());
  }
  return words;
}

// PULSE_SERVER's words, or where it names none the X display's, or else
// client.conf's default-server, which libpulse's clients take in that order
// before the runtime folders.
ServerWords pulse_server_words() {
  const char* server = std::getenv("PULSE_SERVER");
  auto words = server_words(server != nullptr ? server : "");
  if (!words.empty()) return words;
  if (auto displayed = x11_pulse_server()) {
    words = server_words(*displayed);
    if (!words.empty()) return words;
  }
  if (auto configured = client_conf_default_server()) return server_words(*configured);
  return words;
}

// A socket path by the "unix:" form or as a bare absolute path.
std::optional<std::string_view> socket_form(std::string_view word) {
  if (word.starts_with("unix:")) return word.substr(5);
  if (word.starts_with("/")) return word;
  return std::nullopt;
}

// The per-user server's socket in the runtime folders.
std::optional<std::string> runtime_socket() {
  std::vector<std::string> candidates;
  if (const char* rt = std::getenv("PULSE_RUNTIME_PATH"); rt != nullptr && *rt != '\0') {
    candidates.push_back(join(rt, "pulse/native"));
    // The daemon itself puts its socket straight into this folder.
    candidates.push_back(join(rt, "native"));
  }
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg != '\0') {
    candidates.push_back(join(xdg, "pulse/native"));
  }
  for (auto& c : candidates) {
    if (writable_socket(c)) return c;
  }
  return std::nullopt;
}

// The servers to try, in order, as libpulse's other clients (the page,
// pactl, ALSA's plugin) try them: PULSE_SERVER's or else client.conf's
// words where they have any, and nothing else; where neither names a
// server, the runtime folders' socket, then the system-wide server's.
ServerWords servers_to_try(const ServerWords& words, const std::filesystem::path& system_socket) {
  if (!words.empty()) return words;
  ServerWords out;
  if (auto socket = runtime_socket()) out.push_back("unix:" + *socket);
  if (writable_socket(system_socket.string())) out.push_back("unix:" + system_socket.string());
  return out;
}

}  // namespace

std::vector<std::string> pulse_servers_to_try(const std::filesystem::path& system_socket) {
  return servers_to_try(pulse_server_words(), system_socket);
}

namespace {

// Why no connection was made. Only a timed-out connect tells of a server
// that accepts and never answers; the others fail at once.
enum class ConnectFailure : std::uint8_t { NoSocket, Failed, TimedOut };

struct ConnectError {
  DeviceError error;
  ConnectFailure why = ConnectFailure::Failed;
};

// Connects to one server libpulse is given, within `deadline`.
std::expected<ConnectionPtr, ConnectError> connect_within_deadline(const std::string& server,
                                                                   std::chrono::milliseconds deadline) {
  auto conn = std::make_shared<Connection>();
  const auto init_failed = [] {
    return ConnectError{device_error(ErrorKind::HostUnavailable, "PulseAudio is not available: initialization failed"),
                        ConnectFailure::Failed};
  };
  conn->ml = pa_threaded_mainloop_new();
  if (conn->ml == nullptr) return std::unexpected(init_failed());
  {
    MainLoopLock lock(conn->ml);
    // The server adds the process id and binary itself.
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kApplicationName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, kApplicationIconName);
    conn->ctx = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(conn->ml), kApplicationName, props);
    pa_proplist_free(props);
    if (conn->ctx == nullptr) return std::unexpected(init_failed());
    pa_context_set_state_callback(conn->ctx, &Connection::on_state, conn.get());
    if (pa_context_connect(conn->ctx, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(init_failed());
    }
  }
  if (pa_threaded_mainloop_start(conn->ml) < 0) return std::unexpected(init_failed());
  const bool ready = conn->wait_for(deadline, [&] { return conn->ready; });
  if (!ready) {
    // Dropping the connection closes one that completes after the deadline.
    if (conn->is_failed()) return std::unexpected(init_failed());
    return std::unexpected(ConnectError{
        device_error(ErrorKind::HostUnavailable, "PulseAudio is not available: connection timed out"),
        ConnectFailure::TimedOut});
  }
  return conn;
}

// The servers servers_to_try() gives, one at a time in their order, each
// under its own deadline while the connect's budget lasts: libpulse passes
// over a server that refuses at once as we do, and one that accepts and
// never answers holds no later one for longer than a deadline.
std::expected<ConnectionPtr, ConnectError> connect_pulse(const ServerWords& words) {
  const auto servers = servers_to_try(words, kSystemPulseSocket);
  if (servers.empty()) {
    return std::unexpected(ConnectError{device_error(ErrorKind::HostUnavailable, "PulseAudio is not available"),
                                        ConnectFailure::NoSocket});
  }
  const auto until = std::chrono::steady_clock::now() + kConnectBudget;
  std::optional<ConnectError> failed;
  bool timed_out = false;
  for (const auto& server : servers) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left <= 0ms) {
      timed_out = true;
      break;
    }
    auto conn = connect_within_deadline(server, std::min<std::chrono::milliseconds>(kConnectTimeout, left));
    if (conn) return conn;
    timed_out = timed_out || conn.error().why == ConnectFailure::TimedOut;
    failed = std::move(conn.error());
  }
  if (timed_out) {
    return std::unexpected(ConnectError{
        device_error(ErrorKind::HostUnavailable, "PulseAudio is not available: connection timed out"),
        ConnectFailure::TimedOut});
  }
  return std::unexpected(std::move(*failed));
}

struct PlaybackState {
  Connection* conn = nullptr;
  pa_stream_state_t state = PA_STREAM_UNCONNECTED;  // under conn->mutex
};

void on_playback_state(pa_stream* s, void* ud) {
  auto* p = static_cast<PlaybackState*>(ud);
  const auto st = pa_stream_get_state(s);
  std::lock_guard lock(p->conn->mutex);
  p->state = st;
  p->conn->changed.notify_all();
}

}  // namespace

namespace {

std::expected<HostPtr, ConnectError> open_pulse_host_or_why(const ServerWords& words) {
  auto conn = connect_pulse(words);
  if (!conn) return std::unexpected(conn.error());
  return std::make_shared<PulseHost>(std::move(*conn));
}

}  // namespace

std::expected<HostPtr, DeviceError> open_pulse_host() {
  auto host = open_pulse_host_or_why(pulse_server_words());
  if (!host) return std::unexpected(host.error().error);
  return *host;
}

std::expected<void, DeviceError> play_on_default_output(std::span<const float> samples, std::uint32_t sample_rate,
                                                        std::uint16_t channels, const std::string& media_name) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32LE;
  spec.rate = sample_rate;
  spec.channels = static_cast<std::uint8_t>(channels);
  if (channels == 0 || channels > PA_CHANNELS_MAX || pa_sample_spec_valid(&spec) == 0 || samples.size() % channels != 0) {
    return std::unexpected(device_error(ErrorKind::UnsupportedConfig));
  }
  pa_channel_map map;
  if (pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT) == nullptr) {
    return std::unexpected(device_error(ErrorKind::UnsupportedConfig));
  }
  auto connected = connect_pulse(pulse_server_words());
  if (!connected) return std::unexpected(connected.error().error);
  Connection& c = **connected;
  PlaybackState state;
  state.conn = &c;
  pa_stream* stream = nullptr;
  // The stream goes before the connection does, whatever the way out.
  struct Drop {
    Connection& c;
    pa_stream*& stream;
    ~Drop() {
      MainLoopLock lock(c.ml);
      if (stream == nullptr) return;
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
  } drop{c, stream};
  {
    MainLoopLock lock(c.ml);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, media_name.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, kApplicationName);
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, kApplicationIconName);
    stream = pa_stream_new_with_proplist(c.ctx, media_name.c_str(), &spec, &map, props);
    pa_proplist_free(props);
    if (stream == nullptr) return std::unexpected(c.last_error_locked());
    pa_stream_set_state_callback(stream, on_playback_state, &state);
    if (pa_stream_connect_playback(stream, nullptr, nullptr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0) {
      return std::unexpected(c.last_error_locked());
    }
  }
  const bool settled = c.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout),
                                  [&] { return state.state != PA_STREAM_CREATING && state.state != PA_STREAM_UNCONNECTED; });
  {
    MainLoopLock lock(c.ml);
    if (!settled) {
      return std::unexpected(pa_context_get_state(c.ctx) != PA_CONTEXT_READY ? disconnected() : pulse_error(PA_ERR_TIMEOUT));
    }
    if (pa_stream_get_state(stream) != PA_STREAM_READY) return std::unexpected(c.last_error_locked());
    // libpulse copies the samples; the server takes them as its buffer allows.
    if (pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return std::unexpected(c.last_error_locked());
    }
  }
  SuccessReply drained;
  drained.conn = &c;
  pa_operation* op = nullptr;
  {
    MainLoopLock lock(c.ml);
    op = pa_stream_drain(stream, on_success, &drained);
    if (op == nullptr) return std::unexpected(c.last_error_locked());
  }
  const auto length = std::chrono::milliseconds(samples.size() / channels * 1000 / sample_rate);
  const bool done = c.wait_for(length + std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout),
                               [&] { return drained.done; });
  MainLoopLock lock(c.ml);
  if (!done) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!done) {
    return std::unexpected(pa_context_get_state(c.ctx) != PA_CONTEXT_READY ? disconnected() : pulse_error(PA_ERR_TIMEOUT));
  }
  if (!drained.success) return std::unexpected(c.last_error_locked());
  return {};
}

namespace {

// Whether PULSE_SERVER or client.conf names a server other than a socket: a
// TCP address (one our connect gave up on may just answer late), a host name
// or a machine-id prefix. ALSA's pulse plugin may reach it, with no deadline
// of ours, and ALSA's calls are bounded by their own.
bool names_a_server_not_a_socket(const ServerWords& words) {
  for (const auto& word : words) {
    if (!socket_form(word)) return true;
  }
  return false;
}

}  // namespace

HostPtr default_host() {
  const auto words = pulse_server_words();
  auto pulse = open_pulse_host_or_why(words);
  if (pulse) return *pulse;
  // Only a socket whose server accepted our connect and never answered is
  // refused, and only where ALSA's default is the pulse plugin with no server
  // or fallback of its own: that plugin then finds the same server. Where
  // PULSE_SERVER or client.conf names a TCP server, it may answer the plugin
  // late, as it did on main. Where none was found or it refused, the plugin
  // may reach one we do not look for (X11's) or fails at once, so
  // ALSA is taken as before. Its calls have a deadline of their own, so a
  // plugin that meets a hung server later (one back from a restart, or
  // PipeWire's plugin) holds no caller for long.
  if (pulse.error().why == ConnectFailure::TimedOut && alsa_default_is_pulse_plugin() &&
      !names_a_server_not_a_socket(words)) {
    return nullptr;
  }
  return open_alsa_host();
}

}  // namespace bv::audio_device
