// The stop of a live session lets its last words through: what the
// transcription session delivers while it finishes (a service's answer to
// the finish, text a tier still held) reaches the front end as
// "transcript-event" and goes through the question cascade after the stop
// was called and before the consumer ends: for the on-device session alone,
// and for a cloud tier behind the failover and the router.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "records/json.hpp"
#include "start/start_fixture.hpp"

namespace bv::live::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using transcription::TranscriptEvent;

constexpr const char* kLastWords = "When do deploys run every night?";

// A tier that has heard nothing yet but says its last words for each of its
// sources while it finishes, after a wait like a service's answer to it.
class FinishingSession final : public transcription::TranscriptionSession {
 public:
  explicit FinishingSession(std::vector<AudioSource> sources) : sources_(std::move(sources)) {}
  transcription::TranscriptionResult<void> push_audio(AudioSource, std::span<const float>, std::int64_t) override {
    return {};
  }
  transcription::TranscriptionResult<void> set_key_terms(std::vector<transcription::KeyTerm>) override { return {}; }
  transcription::EventReceiver& events() override { return channel_.second; }
  transcription::TranscriptionResult<transcription::SessionTotals> finish() && override {
    std::this_thread::sleep_for(300ms);
    for (const AudioSource source : sources_) {
      (void)channel_.first.send(TranscriptEvent::final_text(source, 1'000'000, kLastWords));
      (void)channel_.first.send(TranscriptEvent::end_of_utterance(source));
    }
    return transcription::SessionTotals{};
  }
  void set_cloud_allowed(bool) override {}
  double cloud_seconds() const override { return 0; }

 private:
  std::vector<AudioSource> sources_;
  std::pair<transcription::EventSender, transcription::EventReceiver> channel_ = transcription::make_event_channel();
};

class FinishingProvider final : public transcription::TranscriptionProvider {
 public:
  explicit FinishingProvider(bool local) : local_(local) {}
  transcription::TranscriptionResult<transcription::SessionPtr> start_session(SessionConfig config) override {
    return std::make_unique<FinishingSession>(std::move(config.sources));
  }
  bool is_local() const override { return local_; }

 private:
  bool local_;
};

class LastWordsAtStop : public StartTest {};

TEST_F(LastWordsAtStop, WhatTheSessionDeliversWhileFinishingIsEmittedAndAskedBeforeTheConsumerEnds) {
  run_in_child([&] {
    retrieval::testing::load_engine();
    install(ModelId::Embedder);  // the consumer handles questions
    put_vad_model();
    services_->local_provider = [](const std::filesystem::path&, std::shared_ptr<transcription::DecodeQueueStats>) {
      return std::make_shared<FinishingProvider>(true);
    };
    services_->vendors = {VendorRow{"deepgram", cloud_credential_secret,
                                    [](SharedSlot) { return std::make_shared<FinishingProvider>(false); }}};
    std::atomic<std::chrono::steady_clock::time_point> consumer_ended{};
    services_->spawners.consumer = [&consumer_ended](TranscriptConsumerArgs args) {
      return spawn_session_thread([args = std::move(args), &consumer_ended]() mutable {
        transcript_consumer_thread(std::move(args));
        consumer_ended = std::chrono::steady_clock::now();
      });
    };
    start_capture(true, true);
    struct Case {
      const char* name;
      records::TranscriptBridgeStartArgs args;
    };
    const Case cases[] = {
        {"the on-device session alone", {}},
        {"a cloud tier for the system audio, the on-device tier for the microphone",
         with_cloud(cloud({"loopback"}, {"deepgram"}))},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      {
        std::lock_guard lock(events_->mutex);
        events_->events.clear();
      }
      consumer_ended = std::chrono::steady_clock::time_point{};
      ASSERT_TRUE(start(c.args)) << "the build";
      const auto stop_called = std::chrono::steady_clock::now();
      bridge_.stop();
      const auto ended = consumer_ended.load();
      ASSERT_NE(ended, std::chrono::steady_clock::time_point{}) << "the consumer ended before the stop returned";

      int finals = 0, asked = 0;
      for (const auto& e : events_->copy()) {
        if (e.json.find(kLastWords) == std::string::npos) continue;
        const records::Json payload = records::Json::parse(e.json);
        if (e.name == "transcript-event" && payload.value("kind", "") == "final") {
          ++finals;
        } else if (e.name == "question-cascade-event") {
          ++asked;
        } else {
          continue;
        }
        EXPECT_GE(e.at, stop_called) << e.name;
        EXPECT_LE(e.at, ended) << e.name << " after the consumer ended";
      }
      EXPECT_EQ(finals, 2) << "one final per source";
      EXPECT_EQ(asked, 2) << "each went to the question cascade";
    }
  });
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live::testing
