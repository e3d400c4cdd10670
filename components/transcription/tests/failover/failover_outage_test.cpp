// The outage side of the failover (retries after every tier failed, the
// announcements around it) and the cloud switch.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "failover/scripted_tier.hpp"
#include "transcription/failover/failover.hpp"

namespace bv::transcription {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;
const std::string kAgain = "transcription is available again";

// The supervisor's real sleeps, counted as they begin: a parked round sleeps
// only after it has read the clock for its next retry.
struct CountingSleeper final : bv::Sleeper {
  // Atomic because the supervisor's thread raises it while the test's thread polls it.
  std::atomic<int> begun{0};
  void sleep_for(std::chrono::nanoseconds d) override {
    ++begun;
    bv::system_sleeper().sleep_for(d);
  }
};

// Retries timed on a clock that moves only when the test says.
struct HandClock {
  std::shared_ptr<bv::ManualClock> clock = std::make_shared<bv::ManualClock>();
  std::shared_ptr<CountingSleeper> sleeper = std::make_shared<CountingSleeper>();
  // Clock and sleeper are separate here: the supervisor really sleeps and wakes, but reads the
  // same time until the test advances the clock.
  FailoverTime time() const { return {clock, sleeper}; }
  // True once a sleep has begun after this call.
  bool wait_for_a_sleep() const {
    // The count is taken at the call, so a sleep already under way does not satisfy the wait; a
    // new one has to begin. The 30 s limit runs on the real clock, as the manual one may stand
    // still for good.
    const int before = sleeper->begun.load();
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (sleeper->begun.load() == before) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// Virtual time: every wait while parked moves the clock on by the wait, so a
// whole outage plays out at once and each retry's time is exact.
struct RunningClock {
  std::shared_ptr<bv::ManualClock> clock = std::make_shared<bv::ManualClock>();
  // One object serves as both clock and sleeper, which is what ties the passing of time to the
  // waits.
  FailoverTime time() const { return {clock, clock}; }
};

SessionConfig mic_only() { return SessionConfig{{AudioSource::Mic}, {}, {}, {}}; }

SessionPtr start(TranscriptionProvider& provider) {
  auto session = provider.start_session(mic_only());
  // ADD_FAILURE is used because the ASSERT macros return without a value and so need a void
  // function. The caller gets null after a refused start.
  if (!session) ADD_FAILURE() << session.error().message();
  return session ? std::move(*session) : nullptr;
}

// Turns the recorded attempt times into delays. attempts[0] is the opening at the session's start,
// so the loop begins at index 1 and measures the first gap from the failure. With attempts at 0, 1
// and 3 s and a failure at 0 s it gives 1000 and 2000. Too few attempts give a shorter list, which
// then fails the comparison.
std::vector<long> retry_gaps_ms(const std::vector<bv::Instant>& attempts, bv::Instant failed_at, std::size_t count) {
  std::vector<long> out;
  bv::Instant previous = failed_at;
  for (std::size_t i = 1; i <= count && i < attempts.size(); ++i) {
    out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i] - previous).count());
    previous = attempts[i];
  }
  return out;
}

TEST(FailoverOutage, RetriesOnTheBackoffScheduleAndSaysUnavailableOnce) {
  struct Case {
    const char* name;
    std::chrono::seconds since_start;
    std::vector<long> gaps_ms;
  };
  for (const Case& k : {Case{"soon after the start", 0s, {1000, 2000, 4000, 8000, 10000, 10000, 1000, 1000, 1000}},
                        Case{"long after the start", 40s, {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}}}) {
    SCOPED_TRACE(k.name);
    RunningClock time;
    Tier only = std::make_shared<ScriptedProvider>(false, time.clock);
    only->script_opens({std::nullopt}, kDown);  // opens at the start, then never again
    // Only this factory takes a backoff; a provider built by the plain constructor ends its
    // session when the tiers run out.
    auto provider = FailoverTranscriptionProvider::with_backoff({only}, live_backoff(), time.time());
    SessionPtr session = start(provider);
    time.clock->advance(k.since_start);  // nothing waits on the clock while a tier runs
    const bv::Instant failed_at = time.clock->now();
    only->session(0)->emit(Event::error("x"));

    auto unavailable = next_event(session->events());
    ASSERT_TRUE(unavailable);
    // The text joins two things: why the running tier failed, and the error of the search for
    // another one, which finds no tier after the only one.
    EXPECT_EQ(*unavailable, Event::unavailable("provider error: x; last error: " + kNoneLeft));
    // Ten attempts: the opening and nine retries. The wait has to come before the finish, which
    // ends the retrying. The supervisor may get further than ten in the meantime, so retry_gaps_ms
    // cuts the list to the expected length.
    ASSERT_TRUE(only->wait_attempts(1 + k.gaps_ms.size()));
    ASSERT_TRUE(finish_session(std::move(session)));
    EXPECT_EQ(retry_gaps_ms(only->attempts(), failed_at, k.gaps_ms.size()), k.gaps_ms);
  }
}

TEST(FailoverOutage, ARecoveredTierIsAnnouncedOnceBeforeItsFirstText) {
  struct Case {
    const char* name;
    bool local;
    double cloud_seconds;  // what the recovered tier reports
    bool speaks;           // it sends a Partial
  };
  // Three signs that let a recovery be announced: a text, cloud seconds above zero, or the tier
  // simply being local, which needs neither.
  for (const Case& k : {Case{"cloud tier that speaks", false, 0.0, true},
                        Case{"cloud tier that bills", false, 0.5, false},
                        Case{"local tier", true, 0.0, false}}) {
    SCOPED_TRACE(k.name);
    HandClock time;
    Tier only = std::make_shared<ScriptedProvider>(k.local, time.clock);
    auto provider = FailoverTranscriptionProvider::with_backoff({only}, live_backoff(), time.time());
    SessionPtr session = start(provider);
    only->session(0)->emit(Event::error("x"));
    ASSERT_TRUE(next_event(session->events()));  // Unavailable

    // The initial delay is 1 s, so this makes the first retry due. The parked supervisor notices
    // when its current real sleep ends.
    time.clock->advance(1s);
    // Index 0 is the session that failed, index 1 the one opened by the retry.
    SharedScript recovered = only->session(1);
    ASSERT_TRUE(recovered);
    EXPECT_TRUE(recovered->pushed().empty());  // a timed retry replays nothing
    recovered->with([&](auto& s) { return s.cloud_seconds = k.cloud_seconds; });
    const Event text = Event::partial(AudioSource::Mic, 10, "back");
    if (k.speaks) {
      recovered->emit(text);
      // A second text shows that the announcement is not repeated between texts.
      recovered->emit(Event::final_text(AudioSource::Mic, 20, "back again"));
    }

    auto announced = next_event(session->events());
    ASSERT_TRUE(announced);
    EXPECT_EQ(*announced, Event::tier_changed(k.local, kAgain));
    std::vector<Event> rest;
    // With two texts expected the loop ends at the second one and the timeout is only a limit.
    // With none expected, 200 ms of silence has to pass, so a repeated announcement would land in
    // the list and fail the comparison.
    while (auto more = session->events().recv_timeout(k.speaks ? 1s : 200ms)) {
      rest.push_back(std::move(*more));
      if (rest.size() == 2) break;
    }
    const std::vector<Event> texts{text, Event::final_text(AudioSource::Mic, 20, "back again")};
    EXPECT_EQ(rest, k.speaks ? texts : std::vector<Event>{});
    ASSERT_TRUE(finish_session(std::move(session)));
    // The failed session must have been finished as well, not just replaced.
    EXPECT_TRUE(only->session(0)->with([](auto& s) { return s.finished; }));
  }
}

TEST(FailoverOutage, TextFromTheRecoveredTierResetsTheDelay) {
  struct Case {
    const char* name;
    std::optional<Event> text;
    long next_gap_ms;
  };
  // The first retry comes after 1 s. If the recovered tier then fails without having sent a text,
  // the delay doubles to 2 s; one partial or final is enough to bring it back to 1 s.
  for (const Case& k : {Case{"no text", std::nullopt, 2000},
                        Case{"a partial", Event::partial(AudioSource::Mic, 5, "hi"), 1000},
                        Case{"a final", Event::final_text(AudioSource::Mic, 5, "hi"), 1000}}) {
    SCOPED_TRACE(k.name);
    RunningClock time;
    Tier only = std::make_shared<ScriptedProvider>(false, time.clock);
    only->script_opens({std::nullopt, std::nullopt}, kDown);  // the start and the first retry open
    auto provider = FailoverTranscriptionProvider::with_backoff({only}, live_backoff(), time.time());
    SessionPtr session = start(provider);
    only->session(0)->emit(Event::error("x"));
    SharedScript recovered = only->session(1);
    ASSERT_TRUE(recovered);
    if (k.text) {
      recovered->emit(*k.text);
      // Only the third event is compared, but all three have to be read to reach it. Having the
      // text in hand shows that the supervisor handled it before the second error is sent.
      for (int i = 0; i < 3; ++i) {  // Unavailable, the announcement, the text
        auto got = next_event(session->events());
        ASSERT_TRUE(got);
        if (i == 2) {
          EXPECT_EQ(*got, *k.text);
        }
      }
    }
    recovered->emit(Event::error("y"));
    // Attempts 0 and 1 are the start and the first retry, which open; the third, index 2, is the
    // one whose delay is measured.
    ASSERT_TRUE(only->wait_attempts(3));
    ASSERT_TRUE(finish_session(std::move(session)));
    const auto attempts = only->attempts();
    // The clock stands still while the recovered tier runs, so the gap between these two attempts
    // is exactly the delay after the second failure.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(attempts[2] - attempts[1]).count(), k.next_gap_ms);
  }
}

TEST(FailoverOutage, CloudAllowedAgainRetriesAtOnceFromTheInitialDelay) {
  HandClock time;
  Tier only = std::make_shared<ScriptedProvider>(false, time.clock);
  only->script_opens({std::nullopt}, kDown);
  auto provider = FailoverTranscriptionProvider::with_backoff({only}, live_backoff(), time.time());
  SessionPtr session = start(provider);
  only->session(0)->emit(Event::error("x"));
  ASSERT_TRUE(next_event(session->events()));
  time.clock->advance(1s);
  ASSERT_TRUE(only->wait_attempts(2));  // failed; the next retry is 2 s away
  // Cloud was not switched off earlier in this test: the call alone, made during an outage, brings
  // the retry forward.
  session->set_cloud_allowed(true);
  ASSERT_TRUE(only->wait_attempts(3));  // at once, without the clock moving
  // The supervisor reads the clock for the next delay just after the failed
  // open returns; it must do so before the clock moves, or the delay counts
  // from the moved clock and the retry never comes.
  ASSERT_TRUE(time.wait_for_a_sleep());
  // On the hand clock the attempts fall at 0, 1, 1 and 2 s. Had the switch left the delay to go on
  // doubling, a retry would not be due after just one more second and the wait for the fourth
  // attempt would fail.
  time.clock->advance(1s);
  ASSERT_TRUE(only->wait_attempts(4));  // then after the initial delay
  ASSERT_TRUE(finish_session(std::move(session)));
  const auto attempts = only->attempts();
  ASSERT_GE(attempts.size(), 4u);
  EXPECT_EQ(attempts[2], attempts[1]);
  EXPECT_EQ(attempts[3] - attempts[2], std::chrono::steady_clock::duration(1s));
}

TEST(FailoverOutage, ALocalTierOpenedByTheCloudSwitchDuringAnOutageStaysInUse) {
  HandClock time;
  Tier cloud = std::make_shared<ScriptedProvider>(false, time.clock);
  Tier local = std::make_shared<ScriptedProvider>(true, time.clock);
  cloud->script_opens({std::nullopt}, kDown);
  local->script_opens({TranscriptionError::model_load("busy")});  // fails once, then opens
  auto provider = FailoverTranscriptionProvider::with_backoff({cloud, local}, live_backoff(), time.time());
  SessionPtr session = start(provider);
  cloud->session(0)->emit(Event::error("x"));
  auto unavailable = next_event(session->events());
  ASSERT_TRUE(unavailable);
  // The last error is the local tier's, since it was the last one tried after the cloud session
  // failed.
  EXPECT_EQ(*unavailable,
            Event::unavailable("provider error: x; last error: could not load local transcription model: busy"));

  // The clock has not moved since the failure, so no timed retry is due; the switch itself makes
  // the supervisor try the local tier again.
  session->set_cloud_allowed(false);
  auto announced = next_event(session->events());
  ASSERT_TRUE(announced);
  EXPECT_EQ(*announced, Event::tier_changed(true, kAgain));
  // Index 0 although this was the second attempt: a failed open is recorded as an attempt but
  // makes no session.
  SharedScript working = local->session(0);
  ASSERT_TRUE(working);

  // Long past any retry that was pending: the working tier stays, and its
  // text still comes through.
  time.clock->advance(60s);
  // The terms travel through the supervisor and are sent after the clock moved. Their arrival at
  // the tier shows that the supervisor has run at the new time, so a leftover retry would have had
  // its chance to replace the tier before the checks below.
  ASSERT_TRUE(session->set_key_terms({{"postgres", 1.0f}}));
  ASSERT_TRUE(working->wait_until([](auto& s) { return !s.key_terms.empty(); }));
  const Event text = Event::partial(AudioSource::Mic, 30, "still here");
  working->emit(text);
  auto got = next_event(session->events());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, text);
  EXPECT_FALSE(working->with([](auto& s) { return s.destroyed; }));
  // Cloud was tried only at the start: it ranks before the local tier, so after its failure the
  // search went on from there, and the switch then ruled it out. The local tier has its failed
  // attempt and the one that opened.
  EXPECT_EQ(cloud->attempts().size(), 1u);
  EXPECT_EQ(local->attempts().size(), 2u);
  ASSERT_TRUE(finish_session(std::move(session)));
  EXPECT_TRUE(working->with([](auto& s) { return s.finished; }));
}

TEST(FailoverCloudSwitch, OffMovesToTheLocalTierAndOnReturnsWithoutOldAudio) {
  Tier cloud = std::make_shared<ScriptedProvider>(false), local = std::make_shared<ScriptedProvider>(true);
  FailoverTranscriptionProvider provider({cloud, local});
  SessionPtr session = start(provider);
  SharedScript first_cloud = cloud->session(0);
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, chunk_samples(1.0f), 0));
  // The chunk has to be with the supervisor before the switch, or it would reach the local tier as
  // live audio instead of as the replay checked below.
  ASSERT_TRUE(first_cloud->wait_until([](auto& s) { return s.pushes.size() == 1; }));
  first_cloud->with([](auto& s) { return s.cloud_seconds = 2.0; });
  ASSERT_TRUE(eventually([&] { return session->cloud_seconds() == 2.0; }));

  session->set_cloud_allowed(false);
  auto off = next_event(session->events());
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, Event::tier_changed(true, "cloud transcription is switched off"));
  // Checked without waiting: the old tier must already be finished when the caller sees the
  // change. The same holds for the replay, which is counted a few lines down.
  EXPECT_TRUE(first_cloud->with([](auto& s) { return s.finished; }));
  SharedScript on_device = local->session(0);
  EXPECT_EQ(on_device->pushed().size(), 1u);  // the replay
  on_device->with([](auto& s) { return s.cloud_seconds = 50.0; });  // never counted: not a cloud tier
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, chunk_samples(2.0f), 20'000));
  // Once the local tier has this chunk, the supervisor has two chunks that it could replay, so the
  // empty list after the switch back proves something.
  ASSERT_TRUE(on_device->wait_until([](auto& s) { return s.pushes.size() == 2; }));

  session->set_cloud_allowed(true);
  auto on = next_event(session->events());
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, Event::tier_changed(false, "cloud transcription is available again"));
  EXPECT_TRUE(on_device->with([](auto& s) { return s.finished; }));
  SharedScript second_cloud = cloud->session(1);
  ASSERT_TRUE(second_cloud);
  EXPECT_TRUE(second_cloud->pushed().empty());  // no replay on the way back
  second_cloud->with([](auto& s) { return s.cloud_seconds = 0.5; });
  // 2.0 s kept from the closed cloud session plus 0.5 s from the open one; the local tier's 50 s
  // stay out.
  ASSERT_TRUE(eventually([&] { return session->cloud_seconds() == 2.5; }));

  // The audio from before the switch back was emptied from the replay.
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, chunk_samples(3.0f), 40'000));
  ASSERT_TRUE(second_cloud->wait_until([](auto& s) { return s.pushes.size() == 1; }));
  session->set_cloud_allowed(false);
  ASSERT_TRUE(next_event(session->events()));
  SharedScript second_local = local->session(1);
  ASSERT_TRUE(second_local);
  // Three chunks went through the session, but only the one pushed after the return to cloud is
  // replayed. The first two would show up here if the buffer had merely been skipped, not emptied.
  EXPECT_EQ(second_local->pushed(), (std::vector<Pushed>{{AudioSource::Mic, AudioChunk{chunk_samples(3.0f), 40'000}}}));
  ASSERT_TRUE(finish_session(std::move(session)));
}

TEST(FailoverCloudSwitch, OffWhileOnTheLocalTierSaysNothing) {
  Tier cloud = std::make_shared<ScriptedProvider>(false), local = std::make_shared<ScriptedProvider>(true);
  // The cloud tier fails at the start, so the session is already on the local tier when the switch
  // comes.
  cloud->script_opens({kDown});
  FailoverTranscriptionProvider provider({cloud, local});
  SessionPtr session = start(provider);
  ASSERT_TRUE(next_event(session->events()));  // the first tier could not start
  session->set_cloud_allowed(false);
  // Sent after the switch as a marker: when the terms reach the tier, the supervisor has dealt
  // with the switch too. Without it the check for an empty channel could run too early and pass
  // for no reason.
  ASSERT_TRUE(session->set_key_terms({{"spark", 1.0f}}));
  SharedScript on_device = local->session(0);
  ASSERT_TRUE(on_device->wait_until([](auto& s) { return !s.key_terms.empty(); }));
  EXPECT_EQ(session->events().try_recv().error(), RecvError::Empty);
  EXPECT_EQ(cloud->attempts().size(), 1u);
  EXPECT_FALSE(on_device->with([](auto& s) { return s.finished; }));
  ASSERT_TRUE(finish_session(std::move(session)));
}

TEST(FailoverCloudSeconds, BanksClosedCloudTiersAndAddsTheOpenOne) {
  Tier a = std::make_shared<ScriptedProvider>(false), b = std::make_shared<ScriptedProvider>(false);
  Tier local = std::make_shared<ScriptedProvider>(true);
  FailoverTranscriptionProvider provider({a, b, local});
  SessionPtr session = start(provider);
  a->session(0)->with([](auto& s) { return s.cloud_seconds = 3.0; });
  ASSERT_TRUE(eventually([&] { return session->cloud_seconds() == 3.0; }));
  a->session(0)->emit(Event::error("x"));
  ASSERT_TRUE(next_event(session->events()));
  b->session(0)->with([](auto& s) { return s.cloud_seconds = 1.25; });
  ASSERT_TRUE(eventually([&] { return session->cloud_seconds() == 4.25; }));
  // Raised from 1.25 to 1.5 right before the error, with no wait in between. The later sum of 3.0
  // + 1.5 = 4.5 therefore needs a reading taken as the tier closes, not the last one polled while
  // it ran.
  b->session(0)->with([](auto& s) { return s.cloud_seconds = 1.5; });
  b->session(0)->emit(Event::error("y"));
  ASSERT_TRUE(next_event(session->events()));
  local->session(0)->with([](auto& s) { return s.cloud_seconds = 9.0; });
  // The local tier's 9 s must not count, or the sum would be 13.5.
  ASSERT_TRUE(eventually([&] { return session->cloud_seconds() == 4.5; }));
  session->set_key_terms({});
  // The script keeps one entry for each call, so even an empty list of terms makes key_terms
  // non-empty. Its arrival shows that the supervisor has gone on working with the local tier open,
  // and the total is then read once more.
  ASSERT_TRUE(local->session(0)->wait_until([](auto& s) { return !s.key_terms.empty(); }));
  EXPECT_EQ(session->cloud_seconds(), 4.5);
  ASSERT_TRUE(finish_session(std::move(session)));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription
