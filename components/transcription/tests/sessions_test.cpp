/*
 * Exercises the session interface through three implementations, two from the library and one
 * scripted here, and the thread wrapper that session workers run on. The event test rests on one
 * ownership rule: the worker holds the only sender, so once it ends the receiver first hands out
 * what is queued and then reports a disconnect. The thread tests cover an exception inside a
 * worker, a handle dropped while its thread is still blocked, and a thread that cannot be created
 * at all.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/panic.hpp"
#include "transcription/counters.hpp"
#include "transcription/placeholder.hpp"
#include "transcription/session.hpp"
#include "transcription/session_thread.hpp"

namespace bv::transcription {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

// Keeps panics recorded by the boundary out of standard error and lets a test
// read them.
struct RecordedPanics {
  std::mutex mutex;
  std::vector<PanicInfo> seen;
  CrashRecorder previous;
  RecordedPanics() {
    // The callback keeps a pointer to this object and can run on a worker thread, which is why it
    // takes the same lock as taken().
    previous = set_crash_recorder([this](const PanicInfo& info) {
      std::lock_guard l(mutex);
      seen.push_back(info);
    });
  }
  // Without this the process would keep a callback that points to a destroyed object.
  ~RecordedPanics() { set_crash_recorder(previous); }
  std::vector<PanicInfo> taken() {
    std::lock_guard l(mutex);
    return seen;
  }
};

// These 320 samples count as 0.02 seconds in the scripted session's totals, which means 16,000
// samples per second.
const std::vector<float> kTwentyMs(320, 0.25f);

TEST(NullSession, RefusesAudioAndTermsAndCountsNothing) {
  SessionPtr session = std::make_unique<NullSession>();
  auto pushed = session->push_audio(AudioSource::Mic, kTwentyMs, 0);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "session already closed");
  auto terms = session->set_key_terms({KeyTerm{"kubernetes", 1.0f}});
  ASSERT_FALSE(terms);
  EXPECT_EQ(terms.error(), TranscriptionError::session_closed());
  session->set_cloud_allowed(false);
  EXPECT_EQ(session->cloud_seconds(), 0.0);
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals);
  EXPECT_EQ(*totals, (SessionTotals{0.0, 0}));
}

TEST(NullSession, PollingItsEventsIsAProgrammingError) {
  NullSession session;
  try {
    (void)session.events();
    FAIL() << "events() returned";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "internal error: entered unreachable code: NullSession is never polled for events");
  }
}

TEST(ParkedSession, SwallowsAudioAndItsReceiverOnlyEverTimesOut) {
  SessionPtr session = std::make_unique<ParkedSession>();
  EXPECT_TRUE(session->push_audio(AudioSource::Loopback, kTwentyMs, 5'000));
  // An empty block is accepted too, even with a negative last argument.
  EXPECT_TRUE(session->push_audio(AudioSource::Mic, {}, -1));
  EXPECT_TRUE(session->set_key_terms({KeyTerm{"gRPC", 1.0f}}));
  session->set_cloud_allowed(true);
  EXPECT_EQ(session->cloud_seconds(), 0.0);

  EventReceiver& events = session->events();
  // Both calls must give the same receiver object, not a new one per call.
  EXPECT_EQ(&events, &session->events());
  // The second round shows that a timeout does not close the channel.
  for (int round = 0; round < 2; ++round) {
    auto got = events.recv_timeout(50ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), RecvError::Timeout);
  }
  EXPECT_EQ(events.try_recv().error(), RecvError::Empty);

  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals);
  EXPECT_EQ(*totals, (SessionTotals{0.0, 0}));
}

// A minimal session in the shape every tier follows: one worker thread that
// holds the only sending end, emits what it was told and ends.
class ScriptedSession final : public TranscriptionSession {
 public:
  // The sender moves into the worker's closure and no other copy is kept, so the channel
  // disconnects once the thread is through with the script. The receiver stays in the session and
  // can still be read after the worker has ended.
  explicit ScriptedSession(std::vector<TranscriptEvent> script) : seconds_(std::make_shared<AudioSecondsCounter>()) {
    auto [sender, receiver] = make_event_channel();
    receiver_.emplace(std::move(receiver));
    worker_ = SessionThread::spawn("scripted session", [sender = std::move(sender), script = std::move(script)] {
      for (const TranscriptEvent& e : script) (void)sender.send(e);
    });
  }
  TranscriptionResult<void> push_audio(AudioSource, std::span<const float> samples, std::int64_t) override {
    seconds_->add_samples(samples.size());
    return {};
  }
  TranscriptionResult<void> set_key_terms(std::vector<KeyTerm>) override { return {}; }
  EventReceiver& events() override { return *receiver_; }
  // Waits for the worker first, so it is no longer running when the totals are returned. The
  // seconds come from the samples pushed in, not from the script.
  TranscriptionResult<SessionTotals> finish() && override {
    worker_.join();
    return SessionTotals{seconds_->seconds(), 0};
  }
  void set_cloud_allowed(bool) override {}
  double cloud_seconds() const override { return 0.0; }
  const SessionThread& worker() const { return worker_; }

 private:
  SharedAudioSeconds seconds_;
  // Filled in the constructor body, because sender and receiver are made together there.
  std::optional<EventReceiver> receiver_;
  SessionThread worker_;
};

TEST(SessionEventChannel, QueuedEventsComeBeforeTheDisconnect) {
  const std::vector<TranscriptEvent> script = {
      TranscriptEvent::partial(AudioSource::Mic, 100, "what is"),
      TranscriptEvent::final_text(AudioSource::Mic, 200, "what is a monad?"),
      TranscriptEvent::end_of_utterance(AudioSource::Mic),
  };
  auto session = std::make_unique<ScriptedSession>(script);
  EXPECT_TRUE(session->push_audio(AudioSource::Mic, kTwentyMs, 0));
  std::vector<TranscriptEvent> seen;
  for (;;) {
    // The five seconds only bound the wait for a stuck worker: a timeout also leaves the loop, but
    // fails the check for Disconnected.
    auto got = session->events().recv_timeout(5s);
    if (!got) {
      EXPECT_EQ(got.error(), RecvError::Disconnected);
      break;
    }
    seen.push_back(std::move(*got));
  }
  EXPECT_EQ(seen, script);
  EXPECT_EQ(session->events().try_recv().error(), RecvError::Disconnected);
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals);
  EXPECT_DOUBLE_EQ(totals->audio_seconds, 0.02);
}

TEST(SessionThread, AnExceptionEndsOnlyThatThread) {
  RecordedPanics panics;
  std::atomic<bool> release{false};
  std::atomic<int> beats{0};
  // The worker uses local variables by reference, so it must be joined before they go out of
  // scope, and setting `release` is what lets that join return.
  SessionThread steady = SessionThread::spawn("steady worker", [&] {
    while (!release.load()) {
      ++beats;
      std::this_thread::sleep_for(1ms);
    }
  });
  SessionThread failing = SessionThread::spawn("failing worker", [] { throw std::runtime_error("decoder blew up"); });
  // Joining first makes the checks below independent of timing, as the thread has ended by then.
  failing.join();
  EXPECT_FALSE(failing.running());
  EXPECT_TRUE(steady.running());

  // The other thread keeps working after the failure.
  const int before = beats.load();
  while (beats.load() < before + 3) std::this_thread::sleep_for(1ms);
  release = true;
  steady.join();
  EXPECT_FALSE(steady.running());

  const auto seen = panics.taken();
  // Exactly one record is expected: the thread's name becomes the unit and the exception's text
  // the message.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].unit, "failing worker");
  EXPECT_EQ(seen[0].message, "decoder blew up");
}

// The handle goes away while its thread is still blocked in recv(), so a destructor that joined
// would hang here. The closure shares ownership of the receiver and the flag because it outlives
// the inner block.
TEST(SessionThread, ADroppedHandleLeavesTheThreadToEndByItself) {
  auto [sender, receiver] = make_channel<int>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    auto held = std::make_shared<Receiver<int>>(std::move(receiver));
    SessionThread t = SessionThread::spawn("detached", [done, held] {
      (void)held->recv();  // ends once the sender is gone
      *done = true;
    });
  }
  { auto gone = std::move(sender); }
  // There is no handle left to join, so the flag is polled, for 5000 waits of at least a
  // millisecond each.
  for (int i = 0; i < 5000 && !done->load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(done->load());
}

#if !defined(__SANITIZE_ADDRESS__)
// Leaves the process no address space for another thread's stack, then
// tries to start one; exits 0 when that raised the specified panic.
[[noreturn]] void spawn_without_address_space() {
  std::ifstream statm("/proc/self/statm");
  unsigned long pages = 0;
  statm >> pages;
  // The first field of statm is the virtual size in pages. The limit is that size plus 2 MiB:
  // 50,000 pages of 4096 bytes give 204,800,000 + 2,097,152 = 206,897,152 bytes.
  const rlim_t room = pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (2u << 20);
  const rlimit limit{room, room};
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  auto spawned = catch_panic("spawn", [] { (void)SessionThread::spawn("never", [] {}); });
  // Exit code 1 means no panic or the wrong one, and 2 above means the limit could not be set.
  std::_Exit(!spawned && spawned.error().message == "failed to spawn thread" ? 0 : 1);
}
#endif

TEST(SessionThreadDeathTest, AThreadThatCannotBeCreatedPanics) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit leaves";
#else
  // This style runs the statement in a freshly started copy of the test program, so the lowered
  // limit never touches the parent process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(spawn_without_address_space(), ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription
