// The transcript bridge without its start: fresh values, the commands without
// a session, the credential hand-off by vendor name, the meters and the
// activity clock, and the stop with its diagnostics.
#include <gtest/gtest.h>

#include <thread>

#include "base/panic.hpp"
#include "base/testing/scoped_env.hpp"
#include "live/transcript_bridge.hpp"
#include "records/results.hpp"
#include "records/writer.hpp"

namespace bv::live {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using transcription::TranscriptionError;
using transcription::TranscriptionResult;

// A composed session that records what reaches it.
struct SessionLog {
  // A count rather than a flag, so a test can tell a session finished once from one finished twice
  // or, as with a second holder, not at all.
  std::atomic<int> finished{0};
  // Stays -1 until set_cloud_allowed is called, then holds the last value passed as 0 or 1, so
  // "told no" and "never told" stay distinct.
  std::atomic<int> cloud_allowed{-1};
};

// The bridge consumes the session when it stops, so whatever a test wants to read afterwards goes
// into the shared log, which the test holds as well. Audio and key terms are accepted and
// discarded.
class FakeSession final : public transcription::TranscriptionSession {
 public:
  FakeSession(std::shared_ptr<SessionLog> log, TranscriptionResult<transcription::SessionTotals> totals)
      : log_(std::move(log)), totals_(std::move(totals)) {}
  TranscriptionResult<void> push_audio(transcription::AudioSource, std::span<const float>, std::int64_t) override {
    return {};
  }
  TranscriptionResult<void> set_key_terms(std::vector<transcription::KeyTerm>) override { return {}; }
  transcription::EventReceiver& events() override { return channel_.second; }
  // Callable only on an expiring session. It hands back the result given at construction, which
  // may be an error, so a test picks the outcome the bridge sees at its stop.
  TranscriptionResult<transcription::SessionTotals> finish() && override {
    ++log_->finished;
    return totals_;
  }
  void set_cloud_allowed(bool allowed) override { log_->cloud_allowed = allowed ? 1 : 0; }
  double cloud_seconds() const override { return 0; }

 private:
  std::shared_ptr<SessionLog> log_;
  TranscriptionResult<transcription::SessionTotals> totals_;
  // The receiver half backs events(). The sender half is kept beside it for the fake's whole life,
  // though nothing is ever sent through it.
  std::pair<transcription::EventSender, transcription::EventReceiver> channel_ = transcription::make_event_channel();
};

// Without a second argument the session finishes successfully with zero totals. The returned
// pointer is the sole owner, which matters for the stop: a further copy held elsewhere changes
// what the stop can do, as the last test shows.
SharedSession shared_session(std::shared_ptr<SessionLog> log,
                             TranscriptionResult<transcription::SessionTotals> totals = transcription::SessionTotals{}) {
  return std::make_shared<Guarded<transcription::SessionPtr>>(
      "session", std::make_unique<FakeSession>(std::move(log), std::move(totals)));
}

// Puts a running session into the bridge as the pipeline build does.
void install(TranscriptBridge& bridge, LiveSession session) {
  // Two dereferences are needed below: one for the result of locking, one for the guard inside it.
  // The lock is held to the end of this function, so a test can call the bridge as soon as install
  // returns. A failed assertion here leaves only this helper, not the calling test.
  auto live = bridge.live.lock();
  ASSERT_TRUE(live);
  **live = std::move(session);
}

// The counter is captured by reference, so it has to be alive whenever the slot makes a request.
SharedSlot slot_counting(std::atomic<int>& requests) {
  return std::make_shared<CloudCredentialSlot>([&requests] { ++requests; });
}

TEST(TranscriptBridgeFresh, LevelsAndStatsHaveTheirFreshValues) {
  TranscriptBridge bridge;
  auto levels = bridge.levels();
  ASSERT_TRUE(levels);
  EXPECT_EQ(records::to_json(*levels), R"({"mic":null,"loopback":null})");
  auto stats = bridge.stats();
  ASSERT_TRUE(stats);
  // Counters start at zero while ratios start at null, since there is nothing yet to divide by.
  EXPECT_EQ(records::to_json(*stats),
            R"({"billedSeconds":0.0,"speechSeconds":0.0,"billedRatio":null,"framesProcessed":0,)"
            R"("speechRatio":null,"layer0RejectionRate":null,"droppedAudioFrames":0,)"
            R"("audioCallbackJitterMaxMs":null,"loopbackHealth":"listening","decoderBacklogMs":0,)"
            R"("decoderDroppedMs":0})");
}

TEST(TranscriptBridgeWithoutSession, CommandsGiveTheirTexts) {
  TranscriptBridge bridge;
  EXPECT_EQ(bridge.set_paused(true).error(), "no active transcript bridge session to pause/resume");
  EXPECT_EQ(bridge.set_paused(false).error(), "no active transcript bridge session to pause/resume");
  EXPECT_EQ(bridge.set_cloud_allowed(true).error(), "no active transcript bridge session");
  // An empty slot list is reported before the vendor name matters: the same "gemini" gets the
  // unknown vendor text in the next test, where slots exist.
  EXPECT_EQ(bridge.provide_cloud_socket("gemini", "wss://a", std::nullopt).error(), "no cloud transcription is running");
  EXPECT_FALSE(bridge.is_active());
  EXPECT_FALSE(bridge.is_paused());
  EXPECT_EQ(bridge.idle_seconds(), std::nullopt);
  // With no session there is no activity clock to mark. The call does nothing, and the idle time
  // stays absent rather than becoming 0.
  bridge.mark_activity();
  EXPECT_EQ(bridge.idle_seconds(), std::nullopt);
  bridge.stop();
  EXPECT_FALSE(bridge.is_active());
}

TEST(TranscriptBridgeSlots, ProviderIsMatchedByteForByteAndFailuresLeaveTheSlotsUntouched) {
  TranscriptBridge bridge;
  std::atomic<int> requests{0};
  auto deepgram = slot_counting(requests), openai = slot_counting(requests);
  **bridge.cloud_slots.lock() = {{"deepgram", deepgram}, {"openai", openai}};

  const std::string long_name(10000, 'd');
  // The explicit length 9 keeps the NUL and the text after it inside the name. The letter e is
  // written as \x65 because a plain e after \xa9 would be read as a further hex digit of that
  // escape.
  for (const std::string& name : {std::string("Deepgram"), std::string("deepgram "), std::string(""),
                                 std::string("deep\0gram", 9), std::string("d\xc3\xa9\x65pgram"), long_name,
                                 std::string("gemini")}) {
    EXPECT_EQ(bridge.provide_cloud_socket(name, "wss://x", "k").error(), "no such speech vendor in this session");
  }
  // Sums over both slots, so a rejected name that touched either one would show.
  EXPECT_EQ(deepgram->stored() + openai->stored(), 0u);
  EXPECT_EQ(deepgram->refusals() + openai->refusals(), 0u);

  // Arbitrary texts are handed on unchanged: bytes that are not UTF-8, NUL,
  // quotes and line breaks.
  const std::string url("wss://h/\xff\x00?a=\"b\"\n", 17);
  const std::string auth("Token \x01\x02\r\n\xfe secret", 20);
  ASSERT_TRUE(bridge.provide_cloud_socket("openai", url, auth));
  auto got = openai->wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->socket_url, url);
  EXPECT_EQ(got->authorization, auth);
  // The credential was already in the slot when wait() ran, so the slot had no reason to ask for
  // one.
  EXPECT_EQ(requests, 0);

  // Without a socket address the authorization is dropped and one refusal counts.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bridge.provide_cloud_socket("deepgram", std::nullopt, "dropped"));
  EXPECT_EQ(deepgram->refusals(), 2u);
  EXPECT_EQ(deepgram->stored(), 0u);
}

TEST(TranscriptBridgeSlots, CredentialsNeverReachStandardError) {
  // Diagnostics are switched on because a silent bridge would pass this test without proving
  // anything.
  bv::testing::ScopedEnv diag("BRISVANDER_DIAGNOSTICS", "1");
  TranscriptBridge bridge;
  std::atomic<int> requests{0};
  auto slot = slot_counting(requests);
  **bridge.cloud_slots.lock() = {{"deepgram", slot}};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(bridge.provide_cloud_socket("deepgram", "wss://h/?token=url-secret", "Token header-secret"));
  // The refused path is tried as well as the accepted one, since an error line could quote its
  // arguments just as easily.
  EXPECT_FALSE(bridge.provide_cloud_socket("nobody", "wss://h/?token=url-secret", "Token header-secret"));
  ASSERT_TRUE(cloud_credential_secret(*slot));
  bridge.stop();
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Both the address and the authorization contain the word "secret", so this single search covers
  // the two of them.
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

// A meters record as the pipeline build makes it, started at `origin`.
std::shared_ptr<LiveMeters> built_meters(Instant origin, bool loopback) {
  auto m = std::make_shared<LiveMeters>();
  m->live_clock = origin;
  m->loopback_listening = loopback;
  return m;
}

TEST(TranscriptBridgeMeters, LevelsFollowTheSourceMeters) {
  ManualClock clock;
  TranscriptBridge bridge(clock);
  auto m = built_meters(clock.now(), false);
  **bridge.meters.lock() = m;
  // Built but no cleaning thread started yet: both sources none.
  EXPECT_EQ(records::to_json(*bridge.levels()), R"({"mic":null,"loopback":null})");

  // This flag is what turns the microphone's entry from null into a record; the loopback's stays
  // unset.
  m->mic.active = true;
  m->mic.listening_since_us = 1'000'000;
  m->mic.level_dbfs = -20.5f;
  m->mic.peak = 0.25f;
  m->mic.clipped_samples = 7;
  m->mic.speech_us = 2'999'999;
  // Stamps count microseconds from the origin. Listening is 3,500,700 - 1,000,000 = 2,500,700 us,
  // given as 2500 ms, and 2,999,999 us of speech gives 2999: both are cut down, not rounded.
  clock.advance(3'500'700us);
  auto levels = bridge.levels();
  ASSERT_TRUE(levels && levels->mic);
  EXPECT_FALSE(levels->loopback);  // a microphone-only session
  EXPECT_EQ(records::to_json(*levels->mic), R"({"levelDbfs":-20.5,"peak":0.25,"clippedSamples":7,)"
                                            R"("listeningMs":2500,"lastSignalAgoMs":null,"speechMs":2999})");
  // A signal 0.2 s ago; a start stamp in the future reads as 0 ms.
  m->mic.last_signal_us = 3'300'700;
  m->mic.listening_since_us = 9'000'000;
  levels = bridge.levels();
  // 3,500,700 - 3,300,700 = 200,000 us, which is 200 ms.
  EXPECT_EQ(levels->mic->last_signal_ago_ms, 200);
  EXPECT_EQ(levels->mic->listening_ms, 0);
}

TEST(TranscriptBridgeMeters, StatsFollowTheCountersAndLoopbackHealth) {
  ManualClock clock;
  TranscriptBridge bridge(clock);
  auto m = built_meters(clock.now(), true);
  auto decoder = std::make_shared<transcription::DecodeQueueStats>();
  decoder->queued_samples[0] = 16'000;  // 1 s on the microphone
  // Half a second on the loopback, deliberately less than the microphone's queue, so that the
  // backlog figure shows how the two are combined.
  decoder->queued_samples[1] = 8'000;
  decoder->dropped_samples = 800;  // 50 ms
  m->decoder_stats = decoder;
  m->billed_us = 3'000'000;
  m->speech_us = 2'000'000;
  m->frames = 125;  // 4 s of frames
  **bridge.meters.lock() = m;

  auto s = *bridge.stats();
  EXPECT_DOUBLE_EQ(s.billed_seconds, 3.0);
  // 3 s billed over 2 s of speech.
  EXPECT_DOUBLE_EQ(*s.billed_ratio, 1.5);
  EXPECT_EQ(s.frames_processed, 125);
  // 2 s of speech over the 4 s that 125 frames of 32 ms make up.
  EXPECT_DOUBLE_EQ(*s.speech_ratio, 0.5);
  // While the session runs the end-of-thread figures keep their fresh values.
  EXPECT_EQ(s.layer0_rejection_rate, std::nullopt);
  EXPECT_EQ(s.audio_callback_jitter_max_ms, std::nullopt);
  EXPECT_EQ(s.dropped_audio_frames, 0);
  // The longer of the two queues, 1000 ms against 500 ms, not their sum of 1500.
  EXPECT_EQ(s.decoder_backlog_ms, 1000u);
  EXPECT_EQ(s.decoder_dropped_ms, 50u);

  // Loopback health: listening, suspect after 45 s of microphone speech, ok
  // for good once one audible loopback sample was heard.
  struct Case {
    std::uint64_t mic_speech_us;
    bool heard;
    records::LoopbackHealth want;
  };
  // The second and third cases lie one microsecond apart, which pins the limit: exactly 45 s is
  // already suspect. In the last case the microphone is far past the limit, yet having heard the
  // loopback wins.
  for (const Case& c : {Case{0, false, records::LoopbackHealth::Listening},
                        Case{44'999'999, false, records::LoopbackHealth::Listening},
                        Case{45'000'000, false, records::LoopbackHealth::SuspectSilent},
                        Case{90'000'000, true, records::LoopbackHealth::Ok}}) {
    // The bridge holds the same record, so changing it here is enough and it need not be installed
    // again.
    m->mic_speech_us = c.mic_speech_us;
    m->loopback_heard = c.heard;
    EXPECT_EQ(bridge.stats()->loopback_health, c.want) << c.mic_speech_us;
  }
  // Without system audio in the session it never turns suspect.
  auto mic_only = built_meters(clock.now(), false);
  // Well past the 45 s limit, so only the missing loopback can keep the health at listening.
  mic_only->mic_speech_us = 60'000'000;
  **bridge.meters.lock() = mic_only;
  EXPECT_EQ(bridge.stats()->loopback_health, records::LoopbackHealth::Listening);
}

TEST(TranscriptBridgeMeters, AFinishedSessionsFiguresStayReadable) {
  ManualClock clock;
  TranscriptBridge bridge(clock);
  auto m = built_meters(clock.now(), true);
  **bridge.meters.lock() = m;
  LiveSession session;
  // A cleaning thread adds its end-of-thread totals when it sees the stop.
  session.threads.push_back(spawn_session_thread([m, stop = session.stop] {
    while (!stop->load()) std::this_thread::sleep_for(1ms);
    // Totals are added to, not assigned, so several threads can contribute to one record.
    m->layer0_frames += 200;
    m->layer0_rejected += 50;
    m->dropped_frames += 3;
    m->jitter_callbacks += 10;
    m->raise_jitter_max(2500);
    m->loopback.active = true;
  }));
  install(bridge, std::move(session));
  // The stop joins the thread, so its totals are complete before the figures are read below.
  bridge.stop();
  clock.advance(10s);
  auto s = *bridge.stats();
  // 50 rejected of 200 frames. The jitter maximum is kept in microseconds, so 2500 reads as 2.5
  // ms.
  EXPECT_DOUBLE_EQ(*s.layer0_rejection_rate, 0.25);
  EXPECT_DOUBLE_EQ(*s.audio_callback_jitter_max_ms, 2.5);
  EXPECT_EQ(s.dropped_audio_frames, 3);
  auto levels = *bridge.levels();
  ASSERT_TRUE(levels.loopback);
  EXPECT_EQ(levels.loopback->listening_ms, 10'000);  // "ago" values keep growing
}

TEST(TranscriptBridgeActivity, IdleSecondsAndMarks) {
  ManualClock clock;
  TranscriptBridge bridge(clock);
  const Instant origin = clock.now();
  auto activity = std::make_shared<ActivityClock>(clock, origin);
  **bridge.activity.lock() = activity;
  // Idle time is told only while a session is installed; an empty one is enough.
  install(bridge, LiveSession{});
  // One microsecond short of 4 s, so whole seconds are cut down to 3.
  clock.advance(3'999'999us);
  EXPECT_EQ(bridge.idle_seconds(), 3u);
  bridge.mark_activity();
  EXPECT_EQ(bridge.idle_seconds(), 0u);
  EXPECT_EQ(activity->last_activity_us, 3'999'999);
  // A cleaning thread's older stamp never lowers the mark.
  activity->raise(1'000'000);
  EXPECT_EQ(activity->last_activity_us, 3'999'999);
  clock.advance(2s);
  // Counted from the mark at 3,999,999 us, not from the lower stamp: 5,999,999 - 3,999,999 is
  // exactly 2 s.
  EXPECT_EQ(bridge.idle_seconds(), 2u);
  // A stamp ahead of now reads as no idle time.
  activity->raise(60'000'000);
  EXPECT_EQ(bridge.idle_seconds(), 0u);
  bridge.stop();
  EXPECT_EQ(bridge.idle_seconds(), std::nullopt);
}

TEST(TranscriptBridgeSession, PauseResumeAndTheCloudSwitchReachTheSession) {
  TranscriptBridge bridge;
  auto log = std::make_shared<SessionLog>();
  LiveSession session;
  session.session = shared_session(log);
  // Taken before the session is moved away. The flag is shared, so this copy sees what the bridge
  // sets.
  auto paused = session.paused;
  install(bridge, std::move(session));
  EXPECT_TRUE(bridge.is_active());
  ASSERT_TRUE(bridge.set_paused(true));
  ASSERT_TRUE(bridge.set_paused(true));  // twice is no error
  EXPECT_TRUE(paused->load());
  EXPECT_TRUE(bridge.is_paused());
  ASSERT_TRUE(bridge.set_cloud_allowed(false));
  EXPECT_EQ(log->cloud_allowed, 0);
  // Pause, then stop: not paused afterwards, and the session is finished once.
  bridge.stop();
  EXPECT_FALSE(bridge.is_paused());
  EXPECT_FALSE(bridge.is_active());
  EXPECT_EQ(log->finished, 1);
}

TEST(TranscriptBridgeStop, EmptiesTheSlotsAlsoWithoutASession) {
  TranscriptBridge bridge;
  std::atomic<int> requests{0};
  auto slot = slot_counting(requests);
  **bridge.cloud_slots.lock() = {{"openai", slot}};
  bridge.stop();
  EXPECT_TRUE((*bridge.cloud_slots.lock())->empty());
  // Only the test's own reference is left, so the bridge has let go of the slot and not merely
  // hidden it.
  EXPECT_EQ(slot.use_count(), 1);
  EXPECT_EQ(bridge.provide_cloud_socket("openai", "wss://a", "k").error(), "no cloud transcription is running");
}

TEST(TranscriptBridgeStop, JoinsEveryThreadAndAPanickedOneDoesNotFailIt) {
  TranscriptBridge bridge;
  auto log = std::make_shared<SessionLog>();
  LiveSession session;
  session.session = shared_session(log);
  std::vector<int> ended;
  std::mutex ended_mutex;
  auto note = [&](int n) {
    std::lock_guard l(ended_mutex);
    ended.push_back(n);
  };
  auto stop = session.stop;
  // The first thread ends last, well after the stop; the second panics.
  session.threads.push_back(spawn_session_thread([&, stop] {
    while (!stop->load()) std::this_thread::sleep_for(1ms);
    // The delay makes a missing join visible: a stop that did not wait would return before 1 is
    // noted.
    std::this_thread::sleep_for(50ms);
    note(1);
  }));
  session.threads.push_back(spawn_session_thread([stop] {
    while (!stop->load()) std::this_thread::sleep_for(1ms);
    panic("a cleaning thread broke");
  }));
  session.threads.push_back(spawn_session_thread([&, stop] {
    while (!stop->load()) std::this_thread::sleep_for(1ms);
    note(3);
  }));
  install(bridge, std::move(session));
  ::testing::internal::CaptureStderr();  // the unrecorded panic is written there
  bridge.stop();
  ::testing::internal::GetCapturedStderr();
  // Every thread had ended before the session was finished.
  std::lock_guard l(ended_mutex);
  // Threads 1 and 3; the second panics without noting anything.
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_EQ(log->finished, 1);
  EXPECT_FALSE(bridge.is_active());
}

TEST(TranscriptBridgeStop, DiagnosticLinesOnlyWithDiagnosticsOn) {
  struct Case {
    const char* diagnostics;
    TranscriptionResult<transcription::SessionTotals> totals;
    // When true, the test keeps its own reference to the session during the stop. The bridge then
    // cannot take the session to finish it: finished stays 0 and the TB-04 line appears instead.
    bool second_holder;
    std::string want;
    int finished;
  };
  // Diagnostics decide only what is written: the session is finished once with them on or off.
  // Successful totals give a line only when their second figure is not zero.
  const std::vector<Case> cases = {
      {"1", transcription::SessionTotals{4.0, 3}, false, "[TB-02] 3\n", 1},
      {"0", transcription::SessionTotals{4.0, 3}, false, "", 1},
      {"1", transcription::SessionTotals{4.0, 0}, false, "", 1},
      {"1", std::unexpected(TranscriptionError::protocol("worker gone")),
       false, "[TB-03] " + TranscriptionError::protocol("worker gone").message() + "\n", 1},
      {nullptr, std::unexpected(TranscriptionError::protocol("worker gone")), false, "", 1},
      {"1", transcription::SessionTotals{}, true, "[TB-04]\n", 0},
  };
  for (const auto& c : cases) {
    bv::testing::ScopedEnv diag("BRISVANDER_DIAGNOSTICS", c.diagnostics);
    TranscriptBridge bridge;
    auto log = std::make_shared<SessionLog>();
    LiveSession session;
    session.session = shared_session(log, c.totals);
    // Copied before the move below and alive until the end of the loop body, so it still holds the
    // session while the bridge stops.
    SharedSession other = c.second_holder ? session.session : nullptr;
    install(bridge, std::move(session));
    ::testing::internal::CaptureStderr();
    bridge.stop();
    // The whole captured text is compared, so an extra line fails the case just as a missing one
    // does.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
    EXPECT_EQ(log->finished, c.finished) << c.want;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::live
