#pragma once
// A speech tier that replays a recorded transcript: no package here ships a
// streaming recognizer model, so only the decoding is replaced. As speech is
// pushed it emits growing prefixes of the text (one more word per 250 ms of
// speech), and after 600 ms of quiet (quiet pushed audio, or no pushes, on
// the live clock of the chunks' stamps; a test may wait longer) the whole
// text as the final and the end of the utterance. Each source replays the
// text once. Like the on-device tier, its finish gives the text it shows of
// an unfinished utterance as the final.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "transcription/session.hpp"

namespace bv::live::testing {

class ReplaySession final : public transcription::TranscriptionSession {
 public:
  static constexpr std::int64_t kWordUs = 250'000;
  static constexpr std::int64_t kQuietUs = 600'000;
  static constexpr float kSpeechRms = 0.003f;

  explicit ReplaySession(std::string text, std::int64_t quiet_us = kQuietUs) : quiet_us_(quiet_us) {
    std::istringstream words(text);
    for (std::string w; words >> w;) words_.push_back(w);
    watcher_ = std::thread([this] { watch(); });
  }
  ~ReplaySession() override { stop_watcher(); }

  transcription::TranscriptionResult<void> push_audio(transcription::AudioSource source, std::span<const float> samples,
                                                      std::int64_t captured_at_us) override {
    double energy = 0;
    for (float s : samples) energy += std::isfinite(s) ? double(s) * s : 0.0;
    const bool loud = !samples.empty() && std::sqrt(energy / double(samples.size())) >= kSpeechRms;
    const std::int64_t end_us = captured_at_us + std::int64_t(samples.size()) * 1'000'000 / 16'000;
    std::lock_guard lock(mutex_);
    Lane& lane = lanes_[transcription::source_index(source)];
    lane.source = source;
    lane.last_stamp_us = end_us;
    lane.last_push = std::chrono::steady_clock::now();
    pushed_ += samples.size();
    if (lane.done) return {};
    if (loud) {
      lane.speech_us += end_us - captured_at_us;
      lane.last_loud_us = end_us;
      const std::size_t shown = std::min(words_.size(), std::size_t(1 + lane.speech_us / kWordUs));
      if (shown > lane.shown) {
        lane.shown = shown;
        send(transcription::TranscriptEvent::partial(source, captured_at_us, prefix(shown)));
      }
    } else if (lane.shown > 0 && end_us - lane.last_loud_us >= quiet_us_) {
      settle(lane, end_us, words_.size());
    }
    return {};
  }
  transcription::TranscriptionResult<void> set_key_terms(std::vector<transcription::KeyTerm>) override { return {}; }
  transcription::EventReceiver& events() override { return channel_.second; }
  transcription::TranscriptionResult<transcription::SessionTotals> finish() && override {
    stop_watcher();
    std::lock_guard lock(mutex_);
    for (Lane& lane : lanes_)
      if (!lane.done && lane.shown > 0) settle(lane, lane.last_stamp_us, lane.shown);
    return transcription::SessionTotals{double(pushed_) / 16'000.0, 0};
  }
  void set_cloud_allowed(bool) override {}
  double cloud_seconds() const override { return 0.0; }

 private:
  struct Lane {
    transcription::AudioSource source = transcription::AudioSource::Mic;
    std::int64_t speech_us = 0;
    std::int64_t last_loud_us = 0;
    std::int64_t last_stamp_us = 0;
    std::chrono::steady_clock::time_point last_push{};
    std::size_t shown = 0;
    bool done = false;
  };

  std::string prefix(std::size_t n) const {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += (i ? " " : "") + words_[i];
    return out;
  }
  void send(transcription::TranscriptEvent event) { (void)channel_.first.send(std::move(event)); }
  // Under mutex_: the first `words` words as the final.
  void settle(Lane& lane, std::int64_t at_us, std::size_t words) {
    lane.done = true;
    send(transcription::TranscriptEvent::final_text(lane.source, at_us, prefix(words)));
    send(transcription::TranscriptEvent::end_of_utterance(lane.source));
  }

  // The quiet that is not pushed: the live clock is read as the last stamp
  // plus the time since that push.
  void watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
      wake_.wait_for(lock, std::chrono::milliseconds(20));
      const auto now = std::chrono::steady_clock::now();
      for (Lane& lane : lanes_) {
        if (lane.done || lane.shown == 0) continue;
        const std::int64_t live_now =
            lane.last_stamp_us + std::chrono::duration_cast<std::chrono::microseconds>(now - lane.last_push).count();
        if (live_now - lane.last_loud_us >= quiet_us_) settle(lane, live_now, words_.size());
      }
    }
  }
  void stop_watcher() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

  std::int64_t quiet_us_;
  std::vector<std::string> words_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::array<Lane, transcription::kSourceCount> lanes_{};
  std::uint64_t pushed_ = 0;
  std::pair<transcription::EventSender, transcription::EventReceiver> channel_ = transcription::make_event_channel();
  std::thread watcher_;
};

class ReplayProvider final : public transcription::TranscriptionProvider {
 public:
  explicit ReplayProvider(std::string text, std::int64_t quiet_us = ReplaySession::kQuietUs)
      : text_(std::move(text)), quiet_us_(quiet_us) {}
  transcription::TranscriptionResult<transcription::SessionPtr> start_session(transcription::SessionConfig) override {
    return std::make_unique<ReplaySession>(text_, quiet_us_);
  }
  bool is_local() const override { return true; }

 private:
  std::string text_;
  std::int64_t quiet_us_;
};

}  // namespace bv::live::testing
