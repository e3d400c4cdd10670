#pragma once
// A transcription session whose every call succeeds and does nothing; tests
// override what they watch.
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "transcription/session.hpp"

namespace bv::live::testing {

class StubSession : public transcription::TranscriptionSession {
 public:
  // Events from a channel of its own that stays open.
  StubSession() {
    auto [tx, rx] = transcription::make_event_channel();
    sender_.emplace(std::move(tx));
    receiver_.emplace(std::move(rx));
  }
  // Events from the test's channel.
  explicit StubSession(transcription::EventReceiver events) { receiver_.emplace(std::move(events)); }

  transcription::TranscriptionResult<void> push_audio(transcription::AudioSource, std::span<const float>,
                                                      std::int64_t) override {
    return {};
  }
  transcription::TranscriptionResult<void> set_key_terms(std::vector<transcription::KeyTerm>) override { return {}; }
  transcription::EventReceiver& events() override { return *receiver_; }
  transcription::TranscriptionResult<transcription::SessionTotals> finish() && override { return {}; }
  void set_cloud_allowed(bool) override {}
  double cloud_seconds() const override { return 0.0; }

 private:
  std::optional<transcription::EventSender> sender_;
  std::optional<transcription::EventReceiver> receiver_;
};

}  // namespace bv::live::testing
