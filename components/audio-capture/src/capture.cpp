#include "audio-capture/capture.hpp"

#include <fmt/format.h>

#include <new>
#include <system_error>
#include <utility>

namespace bv::audio_capture {

namespace ad = bv::audio_device;
using namespace std::chrono_literals;

namespace {

constexpr auto kTick = 100ms;
// How soon a source that waits for its sound server or its device tries
// again: an open that finds neither costs a look at the server's socket or
// its device list.
constexpr auto kWaitingRetry = 250ms;
// How soon after a stream broke its worker first looks whether the sound
// server or the device went: one tick, so the source says the server stopped
// or the device went as soon as it did; until then it says its stream broke.
constexpr auto kFirstLook = kTick;
constexpr auto kHealthy = 10s;
constexpr std::uint64_t kExpectedCallbackUs = 10000;

// True when the UTF-8 text holds only Unicode white space (or nothing).
bool is_blank(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    char32_t cp = 0;
    std::size_t len = 1;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) {
      cp = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) {
      cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else {
      return false;  // four-byte code points hold no white space
    }
    const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    if (!space) return false;
    i += len;
  }
  return true;
}

std::chrono::nanoseconds since(Instant from, Instant to) {
  return to > from ? std::chrono::nanoseconds(to - from) : std::chrono::nanoseconds(0);
}

}  // namespace

HostCell::HostCell(Factory factory) : factory_(std::move(factory)) {}

ad::HostPtr HostCell::default_capture_host() {
  // Neither the look nor a new host is made under the lock: against a sound
  // server that accepts and never answers each takes the connection's whole
  // deadline, and one source's try would hold every other caller for it.
  ad::HostPtr cached;
  {
    std::lock_guard lock(mutex_);
    cached = host_;
  }
  if (cached && cached->kind() == ad::HostKind::Pulse && cached->devices()) return cached;
  ad::HostPtr made = factory_();
  std::lock_guard lock(mutex_);
  host_ = made;
  return made;
}

HostCell& process_host_cell() {
  static HostCell cell([] { return ad::default_host(); });
  return cell;
}

CaptureCells::CaptureCells(std::size_t capacity, const Clock& clock)
    : ring(std::make_shared<RingBuffer>(capacity)),
      timing(std::make_shared<JitterStats>(kExpectedCallbackUs, clock)),
      sample_rate(std::make_shared<std::atomic<std::uint32_t>>(0)),
      channels(std::make_shared<std::atomic<std::uint16_t>>(0)),
      stream_error(std::make_shared<std::atomic<std::uint8_t>>(0)),
      moved_to(std::make_shared<PendingChoice>()),
      holds_stream(std::make_shared<std::atomic<bool>>(false)) {}

void PendingChoice::post(ChosenDevice device) {
  std::lock_guard lock(mutex_);
  device_ = std::move(device);
}

std::optional<ChosenDevice> PendingChoice::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(device_, std::nullopt);
}

CaptureStatus CaptureCells::status() {
  const bool open = stream_open.load();
  const std::uint8_t err = stream_error->load();
  std::lock_guard lock(last_error_mutex);
  return status_rule(open, err, last_error);
}

std::string CaptureCells::copy_device_name() {
  std::lock_guard lock(device_name_mutex);
  return device_name;
}

std::optional<std::string> CaptureCells::copy_last_error() {
  std::lock_guard lock(last_error_mutex);
  return last_error;
}

namespace {

// The input device of `host` whose identifier is exactly `name`.
std::optional<ad::DevicePtr> find_input(ad::Host& host, const std::string& name) {
  auto list = host.devices();
  if (!list) return std::nullopt;
  for (auto& device : *list) {
    if (!device->supports_input()) continue;
    auto id = device->id();
    if (id && id->name == name) return device;
  }
  return std::nullopt;
}

// The chosen device when it belongs to this host.
const ChosenDevice* binding_on(const ad::Host& host, const std::optional<ChosenDevice>& chosen) {
  return chosen && chosen->id.host == host.kind() ? &*chosen : nullptr;
}

std::optional<ad::DevicePtr> choose_on(ad::Host& host, CaptureSource source, const ChosenDevice* chosen) {
  if (chosen) return find_input(host, chosen->id.name);
  if (source == CaptureSource::Mic) {
    // A server without a microphone offers an output's monitor as its
    // default input: that is the other side's sound, never the user's voice.
    auto input = host.default_input_device();
    if (!input || (*input)->is_monitor()) return std::nullopt;
    return input;
  }
  auto output = host.default_output_device();
  if (!output) return std::nullopt;
  auto out_id = (*output)->id();
  if (!out_id || out_id->host == ad::HostKind::Alsa) return std::nullopt;
  return find_input(host, fmt::format("{}.monitor", out_id->name));
}

}  // namespace

std::optional<ad::DevicePtr> choose_capture_device(CaptureSource source, HostCell& hosts,
                                                   const std::optional<ChosenDevice>& chosen) {
  auto host = hosts.default_capture_host();
  if (!host) return std::nullopt;
  return choose_on(*host, source, binding_on(*host, chosen));
}

std::optional<ad::DevicePtr> choose_capture_device(CaptureSource source) {
  return choose_capture_device(source, process_host_cell());
}

std::string waiting_for_device_text(const ChosenDevice& chosen) {
  return fmt::format("{} is not available; waiting for it to come back", chosen.display_name);
}

std::string_view stream_media_name(CaptureSource source) {
  return source == CaptureSource::Mic ? "Microphone" : "This computer's sound";
}

namespace {

// No host: the sound server does not answer, and ALSA's default is its
// plugin, a road only to that same server.
constexpr const char* kNoHost = "no sound server";

// The device a source would open on `host`, or why there is none.
std::expected<ad::DevicePtr, std::string> device_to_open(CaptureSource source, ad::Host& host,
                                                         const std::optional<ChosenDevice>& chosen) {
  // A device of the sound server's while none answers: the ALSA host's
  // default is another road to the same server, or another device.
  if (chosen && chosen->id.host == ad::HostKind::Pulse && host.kind() == ad::HostKind::Alsa) {
    return std::unexpected("no sound server");
  }
  const ChosenDevice* binding = binding_on(host, chosen);
  auto device = choose_on(host, source, binding);
  if (device) return *device;
  if (binding) return std::unexpected(waiting_for_device_text(*binding));
  if (source == CaptureSource::Loopback && host.kind() == ad::HostKind::Alsa) return std::unexpected("no sound server");
  return std::unexpected("no device available");
}

}  // namespace

bool waits_for_server_or_device(CaptureStatus status) {
  return status == kStatusNoSoundServer || status == kStatusDisconnected;
}

namespace {

std::optional<std::string> waiting_reason_on(CaptureSource source, const ad::HostPtr& host,
                                             const std::optional<ChosenDevice>& chosen) {
  if (!host) return std::string(kNoHost);
  auto device = device_to_open(source, *host, chosen);
  if (device || !waits_for_server_or_device(classify_capture_error(device.error()))) return std::nullopt;
  return std::move(device.error());
}

}  // namespace

std::optional<std::string> waiting_reason(CaptureSource source, HostCell& hosts,
                                          const std::optional<ChosenDevice>& chosen) {
  return waiting_reason_on(source, hosts.default_capture_host(), chosen);
}

std::expected<OpenedStream, std::string> open_input_stream(CaptureSource source, const CaptureCells& cells,
                                                           HostCell& hosts, const std::optional<ChosenDevice>& chosen,
                                                           std::optional<std::weak_ptr<ad::Host>>* tried) {
  auto host = hosts.default_capture_host();
  if (tried != nullptr) {
    tried->reset();
    if (host && host->kind() == ad::HostKind::Pulse) *tried = host;
  }
  if (!host) return std::unexpected(kNoHost);
  auto device = device_to_open(source, *host, chosen);
  if (!device) return std::unexpected(std::move(device.error()));
  // From here the device itself is asked, and a late answer holds it open:
  // a worker that starts meanwhile waits for it as for an opened stream.
  cells.holds_stream->store(true);
  auto id = (*device)->id();
  const std::string name = (*device)->display_name();
  auto config = (*device)->default_input_config();
  if (!config) return std::unexpected(fmt::format("no default config for {}: {}", name, config.error().text()));
  // A move the user makes to a device of the source's kind is its new
  // choice; any other move (the server's, or the system audio onto a
  // microphone) is undone or, its device gone, waited out.
  ad::MoveCallback on_moved = [source, moved_to = cells.moved_to](const ad::StreamMove& move) {
    if (!move.by_user || move.to_monitor != (source == CaptureSource::Loopback)) return false;
    moved_to->post(ChosenDevice{move.to, move.display_name});
    return true;
  };
  const ad::StreamConfig stream_config{config->channels, config->sample_rate, std::string(stream_media_name(source)),
                                       std::move(on_moved)};

  auto data_seen = std::make_shared<std::atomic<bool>>(false);
  ad::DataCallback on_data = [timing = cells.timing, data_seen, ring = cells.ring](std::span<const float> block,
                                                                                   const ad::BlockInfo&) {
    capture_data_callback(*timing, *data_seen, *ring, block);
  };
  ad::ErrorCallback on_error = [data_seen, stream_error = cells.stream_error, source](ad::DeviceError error) {
    capture_error_callback(source, *data_seen, *stream_error, std::move(error));
  };
  auto stream = (*device)->build_input_stream(stream_config, std::move(on_data), std::move(on_error));
  if (!stream) return std::unexpected(fmt::format("failed to build stream on {}: {}", name, stream.error().text()));
  if (auto played = (*stream)->play(); !played) {
    stream->reset();
    return std::unexpected(fmt::format("failed to play stream on {}: {}", name, played.error().text()));
  }
  std::optional<std::weak_ptr<ad::Host>> server;
  if (host->kind() == ad::HostKind::Pulse) server = host;
  return OpenedStream{std::move(*stream), id ? std::optional<ad::DeviceId>(std::move(*id)) : std::nullopt, name,
                      config->sample_rate, config->channels, std::move(server)};
}

std::optional<std::vector<ChosenDevice>> capture_devices(CaptureSource source, HostCell& hosts) {
  auto host = hosts.default_capture_host();
  if (!host) return std::nullopt;
  auto list = host->devices();
  if (!list) return std::nullopt;
  std::vector<ChosenDevice> out;
  for (auto& d : *list) {
    if (!d->supports_input() || d->is_monitor() != (source == CaptureSource::Loopback)) continue;
    auto id = d->id();
    if (id) out.push_back(ChosenDevice{std::move(*id), d->display_name()});
  }
  return out;
}

std::optional<std::size_t> count_input_devices(HostCell& hosts) {
  auto host = hosts.default_capture_host();
  if (!host) return std::nullopt;
  auto list = host->devices();
  if (!list) return std::nullopt;
  std::size_t n = 0;
  for (auto& d : *list) n += d->supports_input() ? 1 : 0;
  return n;
}

std::optional<std::size_t> count_input_devices() { return count_input_devices(process_host_cell()); }

std::optional<std::string> default_mic_device_name(HostCell& hosts) {
  auto device = choose_capture_device(CaptureSource::Mic, hosts);
  if (!device) return std::nullopt;
  std::string name = (*device)->display_name();
  if (is_blank(name)) return std::nullopt;
  return name;
}

std::optional<std::string> default_mic_device_name() { return default_mic_device_name(process_host_cell()); }

std::chrono::seconds backoff_delay(std::uint64_t retries) {
  const std::uint64_t exp = retries < 5 ? retries : 5;
  return std::chrono::seconds(std::min<std::uint64_t>(std::uint64_t{1} << exp, 30));
}

bool capture_open_stream(CaptureSource source, CaptureCells& cells, HostCell& hosts,
                         std::unique_ptr<ad::Stream>& slot, std::optional<ChosenDevice>& chosen,
                         std::optional<std::weak_ptr<ad::Host>>* server,
                         std::optional<std::weak_ptr<ad::Host>>* tried) {
  // The old stream's callbacks stop before a new stream can write the ring.
  slot.reset();
  cells.holds_stream->store(false);
  if (auto moved = cells.moved_to->take()) chosen = std::move(*moved);
  cells.stream_error->store(kStreamOk);
  auto opened = open_input_stream(source, cells, hosts, chosen, tried);
  if (opened) {
    // A device whose identifier cannot be read is chosen afresh next time.
    if (opened->id) {
      chosen = ChosenDevice{*opened->id, opened->device_name};
    } else {
      chosen.reset();
    }
    {
      std::lock_guard lock(cells.device_name_mutex);
      cells.device_name = std::move(opened->device_name);
    }
    cells.sample_rate->store(opened->sample_rate);
    cells.channels->store(opened->channels);
    {
      std::lock_guard lock(cells.last_error_mutex);
      cells.last_error.reset();
    }
    cells.stream_open.store(true);
    cells.holds_stream->store(true);
    slot = std::move(opened->stream);
    if (server != nullptr) *server = std::move(opened->server);
    return true;
  }
  {
    std::lock_guard lock(cells.last_error_mutex);
    cells.last_error = std::move(opened.error());
  }
  cells.stream_open.store(false);
  cells.holds_stream->store(false);
  return false;
}

namespace {

// A device the user moved the stream to is the source's device from now on.
void take_moved_choice(CaptureCells& cells, std::optional<ChosenDevice>& chosen) {
  auto moved = cells.moved_to->take();
  if (!moved) return;
  {
    std::lock_guard lock(cells.device_name_mutex);
    cells.device_name = moved->display_name;
  }
  chosen = std::move(*moved);
}

}  // namespace

void capture_worker_loop(CaptureSource source, std::shared_ptr<CaptureCells> cells, CaptureEnv env,
                         StatusListener on_status, BeforeFirstOpen before_first_open) {
  try {
    const Clock& clock = *env.clock;
    HostCell& hosts = env.hosts != nullptr ? *env.hosts : process_host_cell();
    std::unique_ptr<ad::Stream> stream;
    std::optional<ChosenDevice> chosen;
    Instant opened_at = clock.now();
    std::optional<Instant> next_retry;
    // While a broken stream waits out its backoff: when to look again
    // whether its server or device went.
    Instant next_look = opened_at;
    // A stream that broke soon after its reopen waits out its backoff even
    // when its device is gone and back: a device that drops out and returns
    // as each stream breaks would otherwise be reopened every few tenths of
    // a second for good.
    bool backed_off = false;
    // The sound server's host the stream was opened on (none on ALSA), and
    // the retries before a young stream's break raised them: a break the
    // server's going caused is no device's, and its raise is taken back.
    std::optional<std::weak_ptr<ad::Host>> server;
    // The server's host the last open asked, if any, and how many failed
    // opens in a row found another host in its place: the first is waited
    // for uncounted; a second in a row is backed off, so a stream whose
    // connect costs the server connection each time is not reopened every
    // quarter second for good.
    std::optional<std::weak_ptr<ad::Host>> tried;
    int went_in_a_row = 0;
    bool raised = false;
    std::uint64_t raised_from = 0;
    std::optional<std::pair<CaptureStatus, std::uint64_t>> published;
    // An open that waits for the sound server or the chosen device tries
    // again soon, so the source follows them as they come back; any other
    // failure backs off.
    const auto retry_after_failed_open = [&](Instant now, bool counts) -> Instant {
      const CaptureStatus status = cells->status();
      if (waits_for_server_or_device(status)) return now + kWaitingRetry;
      // A stream whose connect failed as its server went, after the device
      // was found, waits for the server too, and says so; so does one whose
      // server answered anew meanwhile (its host is no longer the cell's),
      // for its device if that is not back yet. A device that went under a
      // server that stayed is backed off as before: one that drops out at
      // each open would otherwise be opened every few tenths of a second for
      // good.
      if (status == kStatusOpenFailed) {
        const ad::HostPtr host = hosts.default_capture_host();
        const bool server_went = tried && (!host || host != tried->lock());
        went_in_a_row = server_went ? went_in_a_row + 1 : 0;
        auto reason = waiting_reason_on(source, host, chosen);
        if ((server_went && went_in_a_row == 1) ||
            (reason && classify_capture_error(*reason) == kStatusNoSoundServer)) {
          if (reason) {
            std::lock_guard lock(cells->last_error_mutex);
            cells->last_error = std::move(*reason);
          }
          return now + kWaitingRetry;
        }
      }
      const std::uint64_t r = counts ? cells->retries.fetch_add(1) + 1 : cells->retries.load();
      return now + backoff_delay(r);
    };
    if (before_first_open) before_first_open(cells->stop_requested);
    if (!cells->stop_requested.load() && !capture_open_stream(source, *cells, hosts, stream, chosen, &server, &tried)) {
      next_retry = retry_after_failed_open(clock.now(), false);
    }

    while (!cells->stop_requested.load()) {
      const Instant now = clock.now();
      const bool young = cells->open_count.load() != 0 && since(opened_at, now) < kHealthy;
      bool due = false;
      bool looked = false;
      const std::uint8_t stream_error = cells->stream_error->load();
      if (stream && stream_error != kStreamOk && stream_error != kStreamNotMovedBack) {
        if (!next_retry) {
          // A stream that breaks soon after a rebuild backs off further.
          const std::uint64_t r = young ? cells->retries.fetch_add(1) + 1 : cells->retries.load();
          raised = young;
          raised_from = r - 1;
          next_retry = now + backoff_delay(r);
          // A young stream on a server's host looks at once whether that
          // server went, so a raise its going caused is taken back before
          // anyone is told of it.
          next_look = young && server ? now : now + kFirstLook;
          backed_off = young;
        }
        due = now >= *next_retry;
        // The backoff guards against a device that keeps breaking its
        // streams under a server that answers. A server that went, or
        // answers anew, broke the stream itself however soon after its
        // last reopen: the source says so and follows it back; a server or
        // device that is gone is waited for instead.
        if (!due && (server || !backed_off) && now >= next_look) {
          next_look = now + kWaitingRetry;
          const ad::HostPtr host = hosts.default_capture_host();
          if (server && (!host || host != server->lock())) {
            if (raised) {
              // Unless a request has cleared them meanwhile.
              std::uint64_t expected = raised_from + 1;
              cells->retries.compare_exchange_strong(expected, raised_from);
              raised = false;
            }
            looked = due = true;
          } else if (!backed_off) {
            looked = due = waiting_reason_on(source, host, chosen).has_value();
          }
        }
      } else {
        due = next_retry && now >= *next_retry;
      }
      const bool requested =
          cells->reopen_requested.exchange(false) || (stream && stream_error == kStreamNotMovedBack);
      if (!requested && !due) {
        if (stream && cells->stream_error->load() == kStreamOk && since(opened_at, now) >= kHealthy) {
          cells->retries.store(0);
        }
      } else {
        // A stop asked for while the server was looked at opens nothing more:
        // a new stream would only hold the owner's join for its connect.
        if (cells->stop_requested.load()) break;
        if (capture_open_stream(source, *cells, hosts, stream, chosen, &server, &tried)) {
          went_in_a_row = 0;
          cells->open_count.fetch_add(1);
          next_retry.reset();
          opened_at = now;
        } else {
          next_retry = retry_after_failed_open(now, due && !requested && !looked);
        }
      }
      const CaptureStatus status = cells->status();
      {
        std::lock_guard lock(cells->sticky_mutex);
        if (cells->sticky_status == kStatusNone) cells->sticky_status = status;
      }
      take_moved_choice(*cells, chosen);
      const std::pair<CaptureStatus, std::uint64_t> now_status{status, cells->retries.load()};
      if (on_status && published != now_status) {
        published = now_status;
        on_status(source, now_status.first, now_status.second);
      }
      env.sleeper->sleep_for(kTick);
    }
    stream.reset();
    cells->holds_stream->store(false);
  } catch (...) {
    // The owner only joins the worker; a failure inside it ends this source
    // and leaves the last published cells readable.
    cells->holds_stream->store(false);
  }
}

CaptureHandle::CaptureHandle(CaptureSource source, std::shared_ptr<CaptureCells> cells, std::thread worker)
    : source_(source), cells_(std::move(cells)) {
  if (worker.joinable()) worker_.emplace(std::move(worker));
}

CaptureHandle CaptureHandle::start(CaptureSource source, std::size_t capacity, CaptureEnv env,
                                   StatusListener on_status, BeforeFirstOpen before_first_open) {
  std::shared_ptr<CaptureCells> cells;
  try {
    cells = std::make_shared<CaptureCells>(capacity, *env.clock);
  } catch (const std::bad_alloc&) {
    // Without room for the samples the source still runs, dropping them all.
    cells = std::make_shared<CaptureCells>(0, *env.clock);
  }
  std::thread worker;
  try {
    worker = std::thread(capture_worker_loop, source, cells, env, std::move(on_status), std::move(before_first_open));
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(cells->last_error_mutex);
      cells->last_error = fmt::format("failed to start capture worker: {}", e.what());
    }
    const CaptureStatus status = cells->status();
    std::lock_guard lock(cells->sticky_mutex);
    cells->sticky_status = status;
  }
  return CaptureHandle(source, std::move(cells), std::move(worker));
}

CaptureHandle::~CaptureHandle() { halt(); }

void CaptureHandle::request_stop() const {
  if (cells_) cells_->stop_requested.store(true);
}

void CaptureHandle::halt() {
  if (!cells_) return;
  cells_->stop_requested.store(true);
  if (worker_) {
    if (worker_->joinable()) worker_->join();
    worker_.reset();
  }
}

void CaptureHandle::stop(CaptureHandle handle) { handle.halt(); }

CaptureStatus CaptureHandle::status() const { return cells_->status(); }

CaptureStatus CaptureHandle::first_failure() const {
  std::lock_guard lock(cells_->sticky_mutex);
  return cells_->sticky_status;
}

void CaptureCells::request_reopen() {
  retries.store(0);
  reopen_requested.store(true, std::memory_order_seq_cst);
}

void CaptureHandle::request_reopen() const { cells_->request_reopen(); }

void CaptureHandle::choose(ChosenDevice device) const {
  cells_->moved_to->post(std::move(device));
  cells_->request_reopen();
}

}  // namespace bv::audio_capture
