/*
 * Tests put devices into a host's fields, and building a stream on a device moves the caller's
 * callbacks into that device's log, where the test can fire them as a backend would. The stream
 * shares the log and clears the callbacks when it is destroyed. Failures are set beforehand as
 * errors or flags, while the hooks let a test change state in the middle of a call.
 */
#pragma once
// A scripted device layer: devices, configurations and stream outcomes set by
// the test, and the callbacks of the streams it built kept for firing.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio-device/host.hpp"

namespace bv::audio_capture::testing {

namespace ad = bv::audio_device;

struct StreamLog {
  std::mutex mutex;
  // Only grows, while alive falls again: after a first stream is dropped and a second one built,
  // built is 2 and alive is 1.
  int built = 0;
  int alive = 0;
  ad::DataCallback on_data;    // of the last built stream
  ad::ErrorCallback on_error;  // of the last built stream
  ad::StreamConfig config;
};

class FakeStream final : public ad::Stream {
 public:
  // Does not raise alive itself: build_input_stream has done so before constructing it, and the
  // destructor takes that one back.
  FakeStream(std::shared_ptr<StreamLog> log, std::optional<ad::DeviceError> play_error)
      : log_(std::move(log)), play_error_(std::move(play_error)) {}
  ~FakeStream() override {
    std::lock_guard lock(log_->mutex);
    --log_->alive;
    log_->on_data = nullptr;
    log_->on_error = nullptr;
  }
  std::expected<void, ad::DeviceError> play() override {
    // By now the stream already counts as built and alive, unlike one refused through build_error.
    if (play_error_) return std::unexpected(*play_error_);
    return {};
  }

 private:
  std::shared_ptr<StreamLog> log_;
  std::optional<ad::DeviceError> play_error_;
};

struct FakeDevice final : ad::Device {
  ad::HostKind host = ad::HostKind::Pulse;
  std::string name;
  std::string description;
  bool input = true;
  bool id_fails = false;
  bool monitor = false;
  // Assign an error here to make the configuration query fail.
  std::expected<ad::InputConfig, ad::DeviceError> config = ad::InputConfig{2, 48000, ad::SampleFormat::S16};
  std::optional<ad::DeviceError> build_error;
  std::optional<ad::DeviceError> play_error;
  // Shared with the streams, so the counts outlive whichever of device and stream goes first.
  std::shared_ptr<StreamLog> log = std::make_shared<StreamLog>();
  std::function<void()> on_build;

  FakeDevice(ad::HostKind h, std::string n, std::string d = {}, bool in = true)
      : host(h), name(std::move(n)), description(std::move(d)), input(in) {}

  std::expected<ad::DeviceId, ad::DeviceError> id() const override {
    if (id_fails) return std::unexpected(ad::device_error(ad::ErrorKind::BackendError));
    return ad::DeviceId{host, name};
  }
  std::string display_name() const override { return description.empty() ? name : description; }
  bool supports_input() const override { return input; }
  bool is_monitor() const override { return monitor; }
  std::expected<ad::InputConfig, ad::DeviceError> default_input_config() const override { return config; }
  std::expected<std::unique_ptr<ad::Stream>, ad::DeviceError> build_input_stream(const ad::StreamConfig& cfg,
                                                                                 ad::DataCallback on_data,
                                                                                 ad::ErrorCallback on_error) override {
    // Runs before the log is locked, so the hook may lock it, and before build_error is read, so
    // it can decide this very call.
    if (on_build) on_build();
    if (build_error) return std::unexpected(*build_error);
    std::lock_guard lock(log->mutex);
    ++log->built;
    ++log->alive;
    log->on_data = std::move(on_data);
    log->on_error = std::move(on_error);
    log->config = cfg;
    // The stream gets a copy of play_error: changing the device's later affects only streams built
    // after that.
    return std::unique_ptr<ad::Stream>(std::make_unique<FakeStream>(log, play_error));
  }
};

class FakeHost final : public ad::Host {
 public:
  explicit FakeHost(ad::HostKind kind) : kind_(kind) {}
  ad::HostKind kind() const override { return kind_; }
  std::expected<std::vector<ad::DevicePtr>, ad::DeviceError> devices() override {
    std::lock_guard lock(mutex);
    // Counted before the failure check, so failed listings count too.
    ++listings;
    if (list_fails) return std::unexpected(ad::device_error(ad::ErrorKind::StreamInvalidated, "PulseAudio disconnected"));
    return list;
  }
  std::optional<ad::DevicePtr> default_input_device() override {
    // Called without the mutex held, so the hook can lock it and replace input, which this same
    // call then returns.
    if (on_input_query) on_input_query();
    std::lock_guard lock(mutex);
    return input;
  }
  std::optional<ad::DevicePtr> default_output_device() override {
    std::lock_guard lock(mutex);
    return output;
  }

  std::mutex mutex;
  std::vector<ad::DevicePtr> list;
  std::optional<ad::DevicePtr> input;
  std::optional<ad::DevicePtr> output;
  bool list_fails = false;
  int listings = 0;
  std::function<void()> on_input_query;

 private:
  ad::HostKind kind_;
};

}  // namespace bv::audio_capture::testing
