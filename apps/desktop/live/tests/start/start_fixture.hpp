#pragma once
// The live start over the retrieval tests' application (temporary data
// folder, test catalogue, local server) with a capture on no sound server,
// and tiers that record every session they open: the on-device tier and one
// cloud tier per vendor name.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "live/live_start.hpp"
#include "live/sound_probe.hpp"
#include "recording_emitter.hpp"
#include "sound_servers.hpp"
#include "state/state_fixture.hpp"
#include "test-support/threads.hpp"

namespace bv::live::testing {

using retrieval::ModelId;
using retrieval::testing::run_in_child;
using transcription::AudioSource;
using transcription::SessionConfig;

// Every session opened, pushed to and finished, by tier name.
struct TierLog {
  std::mutex mutex;
  std::vector<std::pair<std::string, SessionConfig>> opened;
  std::vector<std::pair<std::string, AudioSource>> pushed;
  std::vector<std::string> finished;

  std::vector<std::pair<std::string, SessionConfig>> opened_copy() {
    std::lock_guard lock(mutex);
    return opened;
  }
  std::vector<std::string> finished_copy() {
    std::lock_guard lock(mutex);
    return finished;
  }
};

class TierSession final : public transcription::TranscriptionSession {
 public:
  TierSession(std::string name, std::shared_ptr<TierLog> log) : name_(std::move(name)), log_(std::move(log)) {}
  transcription::TranscriptionResult<void> push_audio(AudioSource source, std::span<const float>,
                                                      std::int64_t) override {
    std::lock_guard lock(log_->mutex);
    log_->pushed.emplace_back(name_, source);
    return {};
  }
  transcription::TranscriptionResult<void> set_key_terms(std::vector<transcription::KeyTerm>) override { return {}; }
  transcription::EventReceiver& events() override { return channel_.second; }
  transcription::TranscriptionResult<transcription::SessionTotals> finish() && override {
    std::lock_guard lock(log_->mutex);
    log_->finished.push_back(name_);
    return transcription::SessionTotals{};
  }
  void set_cloud_allowed(bool) override {}
  double cloud_seconds() const override { return 0; }

 private:
  std::string name_;
  std::shared_ptr<TierLog> log_;
  std::pair<transcription::EventSender, transcription::EventReceiver> channel_ = transcription::make_event_channel();
};

class TierProvider final : public transcription::TranscriptionProvider {
 public:
  TierProvider(std::string name, std::shared_ptr<TierLog> log, bool local, bool refuses)
      : name_(std::move(name)), log_(std::move(log)), local_(local), refuses_(refuses) {}
  transcription::TranscriptionResult<transcription::SessionPtr> start_session(SessionConfig config) override {
    {
      std::lock_guard lock(log_->mutex);
      log_->opened.emplace_back(name_, config);
    }
    if (refuses_) return std::unexpected(transcription::TranscriptionError::connection(name_ + " refused"));
    return std::make_unique<TierSession>(name_, log_);
  }
  bool is_local() const override { return local_; }

 private:
  std::string name_;
  std::shared_ptr<TierLog> log_;
  bool local_;
  bool refuses_;
};

// The threads of this process now.
inline std::size_t thread_count() { return bv::testing::live_thread_count(); }

inline std::vector<AudioSource> sources_of(std::initializer_list<AudioSource> list) { return list; }

class StartTest : public retrieval::testing::RetrievalStateTest {
 protected:
  void SetUp() override {
    // The generated models are pinned first: pinning makes the application
    // state anew.
    use_generated_models();
    ASSERT_TRUE(ModelsTest::state_->manage(RetrievalStateTest::state_));
    register_services();
  }
  void TearDown() override {
    bridge_.stop();
    capture_.stop();
  }

  // The services over the recording tiers, registered once; tests change
  // services_ before they start.
  void register_services() {
    services_ = std::make_shared<LiveServices>();
    services_->local_provider = [this](const std::filesystem::path& folder,
                                       std::shared_ptr<transcription::DecodeQueueStats>) {
      local_folder_ = folder;
      return std::make_shared<TierProvider>("local", log_, true, local_refuses_);
    };
    services_->vendors.clear();
    for (std::string_view name : {"gemini", "openai", "sarvam", "deepgram", "elevenlabs"}) {
      services_->vendors.push_back(VendorRow{name, cloud_credential_for_vendor, [name, this](SharedSlot) {
                                               return std::make_shared<TierProvider>(std::string(name), log_, false,
                                                                                          cloud_refuses_);
                                             }});
    }
    services_->emitter = events_;
    // No network: a missing voice-activity model fails at once.
    services_->vad_download = vad::VadModelDownload{{}, std::nullopt, &sleeper_, [](const std::string&) {
                                                      return egress::FetchResult(std::unexpected(egress::FetchError{
                                                          egress::FetchErrorKind::Permanent, "offline"}));
                                                    }};
    ASSERT_TRUE(ModelsTest::state_->manage(services_));
  }

  std::filesystem::path data_dir() const { return dir_ / "data"; }

  // Runs the scenario in a child with the inference engine, where every
  // build that gets to its first session thread is refused it.
  void in_child_with_engine(const std::function<void()>& scenario) {
    run_in_child([&] {
      retrieval::testing::load_engine();
      services_->spawners.cleaning = [](vad::SileroVad, LiveDspArgs) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      };
      scenario();
    });
  }

  // The pinned voice-activity model in the data folder, as a download leaves it.
  void put_vad_model() {
    const auto folder = data_dir() / "models" / "vad";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(BV_SILERO_MODEL, folder / "silero_vad.onnx",
                               std::filesystem::copy_options::overwrite_existing);
  }

  void start_capture(bool mic, bool loopback) {
    ASSERT_TRUE(capture_.start(probe_, CaptureSources{mic, loopback}).has_value());
  }

  Result<void> start(records::TranscriptBridgeStartArgs args = {}) {
    return bridge_.start(*app_, capture_, *RetrievalStateTest::state_, std::move(args));
  }

  static records::CloudStartArgs cloud(std::vector<std::string> sources, std::vector<std::string> vendors = {},
                                       std::vector<std::string> languages = {}) {
    records::CloudStartArgs c;
    c.sources = std::move(sources);
    c.vendors = std::move(vendors);
    c.languages = std::move(languages);
    return c;
  }
  static records::TranscriptBridgeStartArgs with_cloud(records::CloudStartArgs c) {
    records::TranscriptBridgeStartArgs args;
    args.cloud = std::move(c);
    return args;
  }

  std::shared_ptr<LiveServices> services_;
  std::shared_ptr<TierLog> log_ = std::make_shared<TierLog>();
  std::shared_ptr<RecordingEmitter> events_ = std::make_shared<RecordingEmitter>();
  bool local_refuses_ = false;
  bool cloud_refuses_ = false;
  std::filesystem::path local_folder_;
  NoSoundServer server_;
  SoundProbe probe_;
  CaptureSession capture_{{}, server_.env};
  // What the bridge said of its session each time it told a change.
  std::mutex told_mutex_;
  std::vector<bool> told_;
  std::vector<bool> told() {
    std::lock_guard lock(told_mutex_);
    return told_;
  }
  TranscriptBridge bridge_{system_clock(), [this] {
                             const bool active = bridge_.is_active();
                             std::lock_guard lock(told_mutex_);
                             told_.push_back(active);
                           }};
};

}  // namespace bv::live::testing
