// ALSA host over libasound: PCM name hints and card devices, the default
// PCM, and capture streams run by one capture thread each, which owns its
// PCM from open to close.
#include <alsa/asoundlib.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "audio-device/host.hpp"
#include "base/thread.hpp"

namespace bv::audio_device {
namespace {

constexpr int kWaitMs = 100;

DeviceError alsa_fail(std::string_view fn, int rc) {
  const int e = rc < 0 ? -rc : rc;
  // System error numbers in their untranslated English wording, whatever the
  // user's locale; ALSA's own codes are English already.
  const char* desc = e < SND_ERROR_BEGIN ? ::strerrordesc_np(e) : snd_strerror(-e);
  return alsa_error(fn, e, desc != nullptr ? desc : "Unknown error");
}

// libasound writes its own complaints to standard error; ours go through
// the error texts instead.
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

void silence_alsa_once() {
  static std::once_flag once;
  std::call_once(once, [] { snd_lib_error_set_handler(&quiet_alsa); });
}

struct AlsaInfo {
  std::string name;
  std::string description;
  bool capture = false;
  bool playback = false;
};

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

class PcmHandle {
 public:
  PcmHandle() = default;
  explicit PcmHandle(snd_pcm_t* p) : pcm_(p) {}
  PcmHandle(PcmHandle&& o) noexcept : pcm_(std::exchange(o.pcm_, nullptr)) {}
  PcmHandle& operator=(PcmHandle&&) = delete;
  ~PcmHandle() {
    if (pcm_ != nullptr) snd_pcm_close(pcm_);
  }
  snd_pcm_t* get() const { return pcm_; }

 private:
  snd_pcm_t* pcm_ = nullptr;
};

std::expected<PcmHandle, DeviceError> open_capture(const std::string& name) {
  silence_alsa_once();
  snd_pcm_t* pcm = nullptr;
  const int rc = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
  if (rc < 0) return std::unexpected(alsa_fail("snd_pcm_open", rc));
  return PcmHandle(pcm);
}

struct HwParams {
  snd_pcm_hw_params_t* p = nullptr;
  HwParams() { snd_pcm_hw_params_malloc(&p); }
  ~HwParams() { snd_pcm_hw_params_free(p); }
  HwParams(const HwParams&) = delete;
  HwParams& operator=(const HwParams&) = delete;
};

// Formats from best to worst, as the default configuration ranks them.
constexpr std::pair<snd_pcm_format_t, SampleFormat> kFormats[] = {
    {SND_PCM_FORMAT_FLOAT_LE, SampleFormat::F32}, {SND_PCM_FORMAT_FLOAT_BE, SampleFormat::F32},
    {SND_PCM_FORMAT_S32_LE, SampleFormat::S32},   {SND_PCM_FORMAT_S32_BE, SampleFormat::S32},
    {SND_PCM_FORMAT_S24_LE, SampleFormat::S24},   {SND_PCM_FORMAT_S24_BE, SampleFormat::S24},
    {SND_PCM_FORMAT_S16_LE, SampleFormat::S16},   {SND_PCM_FORMAT_S16_BE, SampleFormat::S16},
    {SND_PCM_FORMAT_U8, SampleFormat::U8},
};

std::expected<InputConfig, DeviceError> best_config(snd_pcm_t* pcm) {
  HwParams all;
  if (int rc = snd_pcm_hw_params_any(pcm, all.p); rc < 0) return std::unexpected(alsa_fail("snd_pcm_hw_params_any", rc));
  unsigned cmin = 0, cmax = 0;
  snd_pcm_hw_params_get_channels_min(all.p, &cmin);
  snd_pcm_hw_params_get_channels_max(all.p, &cmax);
  // Stereo, then mono, then the most channels.
  std::vector<unsigned> order;
  if (cmin <= 2 && 2 <= cmax) order.push_back(2);
  if (cmin <= 1 && 1 <= cmax) order.push_back(1);
  for (unsigned c = std::min(cmax, 64u); c >= std::max(cmin, 3u) && c >= 3; --c) order.push_back(c);
  for (unsigned ch : order) {
    for (const auto& [alsa_format, format] : kFormats) {
      HwParams p;
      snd_pcm_hw_params_copy(p.p, all.p);
      if (snd_pcm_hw_params_set_channels(pcm, p.p, ch) < 0) break;
      if (snd_pcm_hw_params_set_format(pcm, p.p, alsa_format) < 0) continue;
      unsigned rmin = 0, rmax = 0;
      int dir = 0;
      snd_pcm_hw_params_get_rate_min(p.p, &rmin, &dir);
      snd_pcm_hw_params_get_rate_max(p.p, &rmax, &dir);
      if (rmax == 0) continue;
      unsigned rate = rmax;
      if (rmin <= 48000 && 48000 <= rmax) {
        rate = 48000;
      } else if (rmin <= 44100 && 44100 <= rmax) {
        rate = 44100;
      }
      return InputConfig{static_cast<std::uint16_t>(ch), rate, format};
    }
  }
  return std::unexpected(device_error(ErrorKind::UnsupportedConfig, "No supported configuration"));
}

// Applies the capture parameters: 32-bit float, the configuration's channels
// and rate, ALSA's own period and a buffer of about two periods.
std::expected<snd_pcm_uframes_t, DeviceError> configure(snd_pcm_t* pcm, const StreamConfig& cfg, bool with_period,
                                                        snd_pcm_uframes_t period) {
  HwParams p;
  if (int rc = snd_pcm_hw_params_any(pcm, p.p); rc < 0) return std::unexpected(alsa_fail("snd_pcm_hw_params_any", rc));
  if (int rc = snd_pcm_hw_params_set_access(pcm, p.p, SND_PCM_ACCESS_RW_INTERLEAVED); rc < 0) {
    return std::unexpected(alsa_fail("snd_pcm_hw_params_set_access", rc));
  }
  if (snd_pcm_hw_params_set_format(pcm, p.p, SND_PCM_FORMAT_FLOAT_LE) < 0 &&
      snd_pcm_hw_params_set_format(pcm, p.p, SND_PCM_FORMAT_FLOAT_BE) < 0) {
    return std::unexpected(
        device_error(ErrorKind::UnsupportedConfig, fmt::format("Sample format {} is not supported in any byte order", "f32")));
  }
  if (int rc = snd_pcm_hw_params_set_channels(pcm, p.p, cfg.channels); rc < 0) {
    return std::unexpected(alsa_fail("snd_pcm_hw_params_set_channels", rc));
  }
  if (int rc = snd_pcm_hw_params_set_rate(pcm, p.p, cfg.sample_rate, 0); rc < 0) {
    return std::unexpected(alsa_fail("snd_pcm_hw_params_set_rate", rc));
  }
  if (with_period) {
    int dir = 0;
    snd_pcm_hw_params_set_period_size_near(pcm, p.p, &period, &dir);
    snd_pcm_uframes_t buffer = period * 2;
    snd_pcm_hw_params_set_buffer_size_near(pcm, p.p, &buffer);
  }
  if (int rc = snd_pcm_hw_params(pcm, p.p); rc < 0) return std::unexpected(alsa_fail("snd_pcm_hw_params", rc));
  snd_pcm_uframes_t chosen = 0;
  int dir = 0;
  snd_pcm_hw_params_get_period_size(p.p, &chosen, &dir);
  return chosen;
}

// Every libasound call that may reach a device or a sound server runs on a
// thread of its own, and the caller waits for it until this deadline. A
// plugin that talks to a sound server (pulse, pipewire) waits on it without
// bound when it accepts and never answers; the caller then leaves, and the
// thread, owning all it uses, ends when the call returns.
constexpr auto kCallTimeout = std::chrono::seconds(3);

DeviceError timed_out() { return device_error(ErrorKind::DeviceBusy, "ALSA device did not answer in time"); }

// The PCMs a call given up on still holds, by name. A new call on one of them
// fails at once, so a device that never answers holds one thread however
// often it is tried. Never destroyed: a held thread may outlive the process's
// static destructors.
class HeldPcms {
 public:
  static HeldPcms& instance() {
    static auto* held = new HeldPcms;
    return *held;
  }
  bool holds(const std::string& name) {
    std::lock_guard lock(mutex_);
    return count_.contains(name);
  }
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    ++count_[name];
  }
  void remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (auto it = count_.find(name); it != count_.end() && --it->second == 0) count_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, int> count_;  // under mutex_
};

// How long each PCM took to answer an open the last time it answered, by
// name, so that a device slower than kCallTimeout records on its next
// attempt: that call waits as long again plus a margin, never past
// kLongestCall. Only the time is kept, no PCM and no answer, so nothing
// opened in one call reaches another. Never destroyed, as HeldPcms.
constexpr auto kLongestCall = std::chrono::seconds(10);
constexpr auto kLateMargin = std::chrono::seconds(2);

class AnswerTimes {
 public:
  static AnswerTimes& instance() {
    static auto* times = new AnswerTimes;
    return *times;
  }
  void answered(const std::string& name, std::chrono::steady_clock::duration took) {
    std::lock_guard lock(mutex_);
    took_.insert_or_assign(name, took);
  }
  // How long the next open of `name` is waited for.
  std::chrono::steady_clock::duration deadline(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = took_.find(name);
    if (it == took_.end()) return kCallTimeout;
    return std::clamp<std::chrono::steady_clock::duration>(it->second + kLateMargin, kCallTimeout, kLongestCall);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::duration> took_;  // under mutex_
};

using ConfigAnswer = std::expected<InputConfig, DeviceError>;

// Opens the PCM `name` and probes its best configuration on a thread of its
// own; none when no answer has come by the PCM's deadline or when a call
// given up on still holds that PCM. A call that answers late closes its PCM
// when it returns and leaves only the time it took.
std::optional<ConfigAnswer> config_within_deadline(const std::string& name) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable done;
    bool ended = false;                 // under mutex
    std::optional<ConfigAnswer> value;  // under mutex
    bool given_up = false;              // under mutex
  };
  if (HeldPcms::instance().holds(name)) return std::nullopt;
  const auto limit = AnswerTimes::instance().deadline(name);
  auto out = std::make_shared<Outcome>();
  try {
    spawn_named("alsa-call", [out, name] {
      // Ends the call whatever way it leaves, so a throw leaves no mark.
      struct Ended {
        Outcome& out;
        const std::string& name;
        ~Ended() {
          std::lock_guard lock(out.mutex);
          out.ended = true;
          out.done.notify_all();
          if (out.given_up) HeldPcms::instance().remove(name);
        }
      } ended{*out, name};
      const auto began = std::chrono::steady_clock::now();
      ConfigAnswer value = [&]() -> ConfigAnswer {
        auto pcm = open_capture(name);
        if (!pcm) return std::unexpected(pcm.error());
        return best_config(pcm->get());
      }();
      if (value) AnswerTimes::instance().answered(name, std::chrono::steady_clock::now() - began);
      std::lock_guard lock(out->mutex);
      out->value.emplace(std::move(value));
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;  // no thread to be had: the caller retries
  }
  std::unique_lock lock(out->mutex);
  if (!out->done.wait_for(lock, limit, [&] { return out->ended; })) {
    out->given_up = true;
    HeldPcms::instance().add(name);
    return std::nullopt;
  }
  return std::move(out->value);
}

// Opens and sets up a capture PCM: 32-bit float, the configuration's
// channels and rate, two of ALSA's own periods. Gives the period.
std::expected<std::pair<PcmHandle, snd_pcm_uframes_t>, DeviceError> open_configured(const std::string& name,
                                                                                    const StreamConfig& cfg) {
  auto pcm = open_capture(name);
  if (!pcm) return std::unexpected(pcm.error());
  // First learn the period ALSA picks, then ask for two of them.
  auto period = configure(pcm->get(), cfg, false, 0);
  if (!period) return std::unexpected(period.error());
  snd_pcm_hw_free(pcm->get());
  period = configure(pcm->get(), cfg, true, *period);
  if (!period) return std::unexpected(period.error());
  if (*period == 0) return std::unexpected(device_error(ErrorKind::UnsupportedConfig));
  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  snd_pcm_sw_params_current(pcm->get(), sw);
  snd_pcm_sw_params_set_start_threshold(pcm->get(), sw, 1);
  snd_pcm_sw_params_set_avail_min(pcm->get(), sw, *period);
  if (int rc = snd_pcm_sw_params(pcm->get(), sw); rc < 0) return std::unexpected(alsa_fail("snd_pcm_sw_params", rc));
  if (int rc = snd_pcm_prepare(pcm->get()); rc < 0) return std::unexpected(alsa_fail("snd_pcm_prepare", rc));
  return std::pair{std::move(*pcm), *period};
}

// What an ALSA stream and its PCM thread share. The thread owns the PCM from
// open to close; the stream waits on each step until the deadline, and once
// it has let go the thread calls no callback again.
struct PcmShared {
  std::string name;
  StreamConfig config;
  std::mutex mutex;
  std::condition_variable changed;
  // Under mutex.
  bool opened = false;
  std::optional<DeviceError> open_error;
  bool play_asked = false;
  std::optional<std::expected<void, DeviceError>> played;
  bool stop = false;
  bool ended = false;
  bool given_up = false;  // the stream stopped waiting on a call held past its deadline
  std::atomic<bool> stopping{false};
  // Held while a callback runs; the stream empties both to let go.
  std::mutex callback_mutex;
  DataCallback on_data;
  ErrorCallback on_error;

  template <class Step>
  void settle(Step step) {
    {
      std::lock_guard lock(mutex);
      step();
    }
    changed.notify_all();
  }

  template <class Pred>
  bool wait(Pred done, std::chrono::steady_clock::duration limit = kCallTimeout) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, done);
  }

  void report(DeviceError error) {
    std::lock_guard lock(callback_mutex);
    if (on_error) on_error(std::move(error));
  }

  void deliver(std::span<const float> block) {
    std::lock_guard lock(callback_mutex);
    if (on_data) on_data(block, BlockInfo{std::chrono::steady_clock::now()});
  }
};

void restart(snd_pcm_t* pcm) {
  snd_pcm_prepare(pcm);
  snd_pcm_start(pcm);
}

// One data callback per whole period until the stream stops.
void read_pcm(PcmShared& sh, snd_pcm_t* pcm, snd_pcm_uframes_t period) {
  const std::uint16_t channels = sh.config.channels;
  std::vector<float> buffer(static_cast<std::size_t>(period) * channels);
  snd_pcm_uframes_t filled = 0;
  while (!sh.stopping.load()) {
    const int w = snd_pcm_wait(pcm, kWaitMs);
    if (w == 0) continue;
    snd_pcm_sframes_t r = w < 0 ? w : snd_pcm_readi(pcm, buffer.data() + filled * channels, period - filled);
    if (r == -EAGAIN) continue;
    if (r >= 0) {
      filled += static_cast<snd_pcm_uframes_t>(r);
      if (filled == period) {
        sh.deliver(std::span<const float>(buffer.data(), buffer.size()));
        filled = 0;
      }
      continue;
    }
    filled = 0;
    const int err = static_cast<int>(-r);
    if (err == EPIPE) {
      sh.report(device_error(ErrorKind::BufferUnderrun));
      restart(pcm);
    } else if (err == ESTRPIPE) {
      int rc = 0;
      while ((rc = snd_pcm_resume(pcm)) == -EAGAIN && !sh.stopping.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (rc < 0) sh.report(device_error(ErrorKind::BufferUnderrun, "Device does not support suspend/resume"));
      restart(pcm);
    } else if (err == ENODEV || err == EBADFD) {
      sh.report(device_error(ErrorKind::DeviceNotAvailable, "Device disconnected"));
      return;
    } else {
      sh.report(alsa_fail("snd_pcm_readi", r));
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitMs));
    }
  }
}

// The PCM thread: opens, waits to be played or dropped, reads, closes.
void run_pcm(const std::shared_ptr<PcmShared>& sh) {
  struct Ended {
    PcmShared& sh;
    ~Ended() {
      sh.settle([&] {
        sh.ended = true;
        if (sh.given_up) HeldPcms::instance().remove(sh.name);
      });
    }
  } ended{*sh};
  const auto began = std::chrono::steady_clock::now();
  auto pcm = open_configured(sh->name, sh->config);
  if (!pcm) {
    sh->settle([&] { sh->open_error = pcm.error(); });
    return;
  }
  AnswerTimes::instance().answered(sh->name, std::chrono::steady_clock::now() - began);
  snd_pcm_t* handle = pcm->first.get();
  sh->settle([&] { sh->opened = true; });
  {
    // A stream that gave up on a late open has been dropped: the PCM closes.
    std::unique_lock lock(sh->mutex);
    sh->changed.wait(lock, [&] { return sh->play_asked || sh->stop; });
    if (sh->stop) return;
  }
  const int rc = snd_pcm_start(handle);
  sh->settle([&] {
    sh->played = rc < 0 ? std::expected<void, DeviceError>(std::unexpected(alsa_fail("snd_pcm_start", rc)))
                        : std::expected<void, DeviceError>();
  });
  if (rc >= 0) read_pcm(*sh, handle, pcm->second);
  snd_pcm_drop(handle);
}

// Dropping the stream lets go of its callbacks at once and waits for the PCM
// thread to close the PCM until the deadline; a thread held in a call by
// then closes it when the call returns.
class AlsaStream final : public Stream {
 public:
  explicit AlsaStream(std::shared_ptr<PcmShared> sh) : sh_(std::move(sh)) {}

  ~AlsaStream() override {
    DataCallback data;
    ErrorCallback error;
    {
      std::lock_guard lock(sh_->callback_mutex);
      data = std::exchange(sh_->on_data, nullptr);
      error = std::exchange(sh_->on_error, nullptr);
    }
    sh_->stopping.store(true);
    sh_->settle([&] { sh_->stop = true; });
    if (!held_ && !sh_->wait([&] { return sh_->ended; })) give_up();
  }

  std::expected<void, DeviceError> play() override {
    sh_->settle([&] { sh_->play_asked = true; });
    if (!sh_->wait([&] { return sh_->played.has_value() || sh_->ended; })) return held();
    std::lock_guard lock(sh_->mutex);
    if (!sh_->played) return std::unexpected(device_error(ErrorKind::DeviceNotAvailable, "Device disconnected"));
    return *sh_->played;
  }

  // Waits until the PCM is open and set up, or failed, or the PCM's open
  // deadline passed.
  std::expected<void, DeviceError> opened(std::chrono::steady_clock::duration limit) {
    if (!sh_->wait([&] { return sh_->opened || sh_->ended; }, limit)) return held();
    std::lock_guard lock(sh_->mutex);
    if (sh_->opened) return {};
    return std::unexpected(sh_->open_error.value_or(device_error(ErrorKind::DeviceNotAvailable)));
  }

 private:
  // The PCM thread is held in a call: dropping the stream does not wait on it.
  std::unexpected<DeviceError> held() {
    give_up();
    return std::unexpected(timed_out());
  }

  void give_up() {
    held_ = true;
    std::lock_guard lock(sh_->mutex);
    if (sh_->ended || sh_->given_up) return;
    sh_->given_up = true;
    HeldPcms::instance().add(sh_->name);
  }

  std::shared_ptr<PcmShared> sh_;
  bool held_ = false;
};

class AlsaDevice final : public Device {
 public:
  explicit AlsaDevice(AlsaInfo info) : info_(std::move(info)) {}

  std::expected<DeviceId, DeviceError> id() const override { return DeviceId{HostKind::Alsa, info_.name}; }

  std::string display_name() const override {
    const auto line = first_line(info_.description);
    return line.empty() ? info_.name : line;
  }

  bool supports_input() const override { return info_.capture; }
  bool is_monitor() const override { return false; }

  std::expected<InputConfig, DeviceError> default_input_config() const override {
    auto config = config_within_deadline(info_.name);
    if (!config) return std::unexpected(timed_out());
    return std::move(*config);
  }

  std::expected<std::unique_ptr<Stream>, DeviceError> build_input_stream(const StreamConfig& cfg, DataCallback on_data,
                                                                         ErrorCallback on_error) override {
    if (cfg.channels == 0 || cfg.sample_rate == 0) return std::unexpected(device_error(ErrorKind::UnsupportedConfig));
    if (HeldPcms::instance().holds(info_.name)) return std::unexpected(timed_out());
    auto sh = std::make_shared<PcmShared>();
    sh->name = info_.name;
    sh->config.channels = cfg.channels;
    sh->config.sample_rate = cfg.sample_rate;
    sh->on_data = std::move(on_data);
    sh->on_error = std::move(on_error);
    try {
      spawn_named("alsa-capture", [sh] { run_pcm(sh); }).detach();
    } catch (const std::system_error&) {
      return std::unexpected(device_error(ErrorKind::ResourceExhausted));
    }
    const auto limit = AnswerTimes::instance().deadline(info_.name);
    auto stream = std::make_unique<AlsaStream>(sh);
    if (auto ok = stream->opened(limit); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<Stream>(std::move(stream));
  }

 private:
  AlsaInfo info_;
};

std::string hint_value(void* hint, const char* id) {
  char* v = snd_device_name_get_hint(hint, id);
  if (v == nullptr) return {};
  std::string s(v);
  std::free(v);
  return s;
}

void list_hints(std::vector<AlsaInfo>& out) {
  void** hints = nullptr;
  if (snd_device_name_hint(-1, "pcm", &hints) < 0 || hints == nullptr) return;
  for (void** h = hints; *h != nullptr; ++h) {
    AlsaInfo info;
    info.name = hint_value(*h, "NAME");
    if (info.name.empty()) continue;
    info.description = hint_value(*h, "DESC");
    const auto io = hint_value(*h, "IOID");
    info.capture = io != "Output";
    info.playback = io != "Input";
    out.push_back(std::move(info));
  }
  snd_device_name_free_hint(hints);
}

void list_cards(std::vector<AlsaInfo>& out) {
  int card = -1;
  while (snd_card_next(&card) == 0 && card >= 0) {
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, fmt::format("hw:{}", card).c_str(), 0) < 0) continue;
    snd_ctl_card_info_t* ci = nullptr;
    snd_ctl_card_info_alloca(&ci);
    if (snd_ctl_card_info(ctl, ci) < 0) {
      snd_ctl_close(ctl);
      continue;
    }
    const std::string card_id = snd_ctl_card_info_get_id(ci);
    const std::string card_name = snd_ctl_card_info_get_name(ci);
    int dev = -1;
    while (snd_ctl_pcm_next_device(ctl, &dev) == 0 && dev >= 0) {
      snd_pcm_info_t* pi = nullptr;
      snd_pcm_info_alloca(&pi);
      snd_pcm_info_set_device(pi, static_cast<unsigned>(dev));
      snd_pcm_info_set_subdevice(pi, 0);
      snd_pcm_info_set_stream(pi, SND_PCM_STREAM_CAPTURE);
      const bool capture = snd_ctl_pcm_info(ctl, pi) >= 0;
      std::string dev_name = capture ? snd_pcm_info_get_name(pi) : "";
      snd_pcm_info_set_stream(pi, SND_PCM_STREAM_PLAYBACK);
      const bool playback = snd_ctl_pcm_info(ctl, pi) >= 0;
      if (!capture && playback) dev_name = snd_pcm_info_get_name(pi);
      for (auto [prefix, line] : {std::pair{"hw", "Direct hardware device without any conversions"},
                                  std::pair{"plughw", "Hardware device with all software conversions"}}) {
        AlsaInfo info{fmt::format("{}:CARD={},DEV={}", prefix, card_id, dev),
                      fmt::format("{}, {}\n{}", card_name, dev_name, line), capture, playback};
        const bool listed = std::any_of(out.begin(), out.end(), [&](const AlsaInfo& i) { return i.name == info.name; });
        if (!listed) out.push_back(std::move(info));
      }
    }
    snd_ctl_close(ctl);
  }
}

class AlsaHost final : public Host {
 public:
  HostKind kind() const override { return HostKind::Alsa; }

  std::expected<std::vector<DevicePtr>, DeviceError> devices() override {
    silence_alsa_once();
    std::vector<AlsaInfo> infos;
    list_hints(infos);
    list_cards(infos);
    std::vector<DevicePtr> out;
    for (auto& i : infos) out.push_back(std::make_shared<AlsaDevice>(std::move(i)));
    return out;
  }

  std::optional<DevicePtr> default_input_device() override { return default_pcm(); }
  std::optional<DevicePtr> default_output_device() override { return default_pcm(); }

 private:
  static DevicePtr default_pcm() {
    return std::make_shared<AlsaDevice>(AlsaInfo{"default", "Default Audio Device", true, true});
  }
};

}  // namespace

HostPtr open_alsa_host() { return std::make_shared<AlsaHost>(); }

namespace {

// A chain of slaves longer than this is taken for a loop in the configuration.
constexpr int kMaxSlaveDepth = 8;

bool leads_to_pulse(snd_config_t* top, snd_config_t* pcm, int depth);

// A slave given by name (a PCM of its own) or written in place.
bool slave_leads_to_pulse(snd_config_t* top, snd_config_t* node, const char* kind, int depth) {
  if (snd_config_get_type(node) == SND_CONFIG_TYPE_COMPOUND) return leads_to_pulse(top, node, depth);
  const char* name = nullptr;
  if (snd_config_get_string(node, &name) < 0) return false;
  snd_config_t* def = nullptr;
  if (snd_config_search_definition(top, kind, name, &def) < 0) return false;
  bool pulse = false;
  if (std::string_view(kind) == "pcm") {
    pulse = leads_to_pulse(top, def, depth);
  } else if (snd_config_t* pcm = nullptr; snd_config_search(def, "pcm", &pcm) == 0) {
    pulse = slave_leads_to_pulse(top, pcm, "pcm", depth);
  }
  snd_config_delete(def);
  return pulse;
}

// Whether capture through this PCM definition ends at the pulse plugin.
bool leads_to_pulse(snd_config_t* top, snd_config_t* pcm, int depth) {
  if (depth > kMaxSlaveDepth) return false;
  // A definition that is a string ("plug:pulse") names another PCM.
  if (snd_config_get_type(pcm) == SND_CONFIG_TYPE_STRING) return slave_leads_to_pulse(top, pcm, "pcm", depth + 1);
  snd_config_t* node = nullptr;
  const char* type = nullptr;
  if (snd_config_search(pcm, "type", &node) < 0 || snd_config_get_string(node, &type) < 0) return false;
  const std::string_view t(type);
  // A server of its own may be one our host never tried; a fallback opens
  // another PCM where the server cannot be reached.
  if (t == "pulse") return snd_config_search(pcm, "server", &node) < 0 && snd_config_search(pcm, "fallback", &node) < 0;
  if (t == "asym") {
    return snd_config_search(pcm, "capture.pcm", &node) == 0 && slave_leads_to_pulse(top, node, "pcm", depth + 1);
  }
  if (snd_config_search(pcm, "slave.pcm", &node) == 0) return slave_leads_to_pulse(top, node, "pcm", depth + 1);
  // `slave NAME` names a pcm_slave definition.
  if (snd_config_search(pcm, "slave", &node) == 0 && snd_config_get_type(node) == SND_CONFIG_TYPE_STRING) {
    return slave_leads_to_pulse(top, node, "pcm_slave", depth + 1);
  }
  return false;
}

}  // namespace

bool alsa_default_is_pulse_plugin() {
  silence_alsa_once();
  snd_config_t* top = nullptr;
  if (snd_config_update_ref(&top) < 0) return false;
  bool pulse = false;
  snd_config_t* def = nullptr;
  if (snd_config_search_definition(top, "pcm", "default", &def) >= 0) {
    pulse = leads_to_pulse(top, def, 0);
    snd_config_delete(def);
  }
  snd_config_unref(top);
  return pulse;
}

}  // namespace bv::audio_device
