/*
 * Drives a failover session from both ends: scripted tiers fail, talk or block on cue, while the
 * test pushes audio and reads the caller's events. A supervisor works between the two on its own,
 * so the tests wait for a push count, a key term or an event before they check what a tier
 * received. When a tier fails, the supervisor finishes it, opens the next one, replays the
 * buffered audio into it and only then announces the change, and several checks without a wait
 * rely on that order.
 */
#include "base/testing/scoped_env.hpp"
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/panic.hpp"
#include "failover/scripted_tier.hpp"
#include "transcription/failover/failover.hpp"

namespace bv::transcription {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using namespace testing;

// Copies the shared pointers, so the test can go on scripting and inspecting a tier that the
// provider holds.
std::vector<ProviderPtr> list(std::initializer_list<Tier> tiers) { return {tiers.begin(), tiers.end()}; }

// The key term is there so that comparing a tier's config with this one covers more than the
// sources.
SessionConfig two_sources() { return SessionConfig{{AudioSource::Mic, AudioSource::Loopback}, {{"kafka", 1.0f}}, {}, {}}; }

Pushed pushed(AudioSource source, std::int64_t at_us, std::vector<float> samples) {
  return Pushed{source, AudioChunk{std::move(samples), at_us}};
}

// For tests in which the session must start; a test that expects a refusal calls start_session
// itself.
SessionPtr start(TranscriptionProvider& provider, SessionConfig config = two_sources()) {
  auto session = provider.start_session(std::move(config));
  if (!session) ADD_FAILURE() << session.error().message();
  return session ? std::move(*session) : nullptr;
}

// Sets an environment variable for the life of the object.
using ScopedEnv = bv::testing::ScopedEnv;

TEST(FailoverProvider, AnEmptyTierListIsAProgrammingError) {
  // Caught by hand, not with EXPECT_THROW, so that the message can be compared too.
  try {
    FailoverTranscriptionProvider provider({});
    FAIL() << "built without tiers";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "FailoverTranscriptionProvider needs at least one provider");
  }
}

TEST(FailoverOpenTier, TriesTheRangeInOrderSkippingCloudTiersWhileCloudIsForbidden) {
  Tier a = cloud_tier(), b = cloud_tier(), c = local_tier(), d = local_tier();
  // A scripted result is used up by one open, after which the tier opens normally. That is why c
  // gets its error a second time before the table below.
  a->script_opens({kDown});
  c->script_opens({TranscriptionError::model_load("missing encoder")});
  const auto tiers = list({a, b, c, d});
  const SessionConfig config = two_sources();

  auto first = failover_open_tier(tiers, 0, 4, config, true);  // a fails, b opens
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, 1u);
  EXPECT_EQ(b->session(0)->config, config);

  auto local_only = failover_open_tier(tiers, 0, 4, config, false);  // c fails, d opens
  ASSERT_TRUE(local_only);
  // The index is the position in the complete list: the two skipped cloud tiers still count, so d
  // is 3.
  EXPECT_EQ(local_only->second, 3u);
  // Still one attempt each, from the first call: a forbidden cloud tier is passed over without
  // being tried.
  EXPECT_EQ(a->attempts().size(), 1u);
  EXPECT_EQ(b->attempts().size(), 1u);

  struct Case {
    std::size_t from, to;
    bool cloud;
    std::string error;
  };
  c->script_opens({TranscriptionError::model_load("missing encoder")});
  // The first case tries only c and returns its own error. In the others no tier is tried at all:
  // both are forbidden cloud tiers, the range is empty, or it begins past the end of the four
  // tiers. The last one also shows that an upper bound beyond the list is accepted.
  for (const Case& k : {Case{2, 3, true, "could not load local transcription model: missing encoder"},
                        Case{0, 2, false, kNoneLeft}, Case{2, 2, true, kNoneLeft}, Case{4, 9, true, kNoneLeft}}) {
    auto opened = failover_open_tier(tiers, k.from, k.to, config, k.cloud);
    ASSERT_FALSE(opened) << k.from << ".." << k.to;
    EXPECT_EQ(opened.error().message(), k.error) << k.from << ".." << k.to;
  }
}

TEST(FailoverStart, ATierAfterTheFirstAnnouncesItselfFirst) {
  Tier a = cloud_tier(), b = local_tier();
  a->script_opens({kDown});
  FailoverTranscriptionProvider provider(list({a, b}));
  SessionPtr session = start(provider);
  ASSERT_TRUE(session);
  auto first = next_event(session->events());
  ASSERT_TRUE(first);
  // The flag says that the tier now in use is local. The caller gets this even though the start
  // itself succeeded, as it would otherwise not learn that the first tier was passed over.
  EXPECT_EQ(*first, Event::tier_changed(true, "the first transcription tier could not start"));
  EXPECT_EQ(b->session(0)->config, two_sources());
  EXPECT_TRUE(finish_session(std::move(session)));
  EXPECT_TRUE(b->session(0)->with([](auto& s) { return s.finished; }));
}

TEST(FailoverStart, NoTierOpeningGivesTheLastTiersError) {
  Tier a = cloud_tier(), b = local_tier();
  a->script_opens({kDown});
  b->script_opens({TranscriptionError::model_fetch("offline")});
  FailoverTranscriptionProvider provider(list({a, b}));
  auto session = provider.start_session(two_sources());
  ASSERT_FALSE(session);
  // The caller gets the last error as it is, neither the first tier's nor a summary of both.
  EXPECT_EQ(session.error(), TranscriptionError::model_fetch("offline"));
}

struct SwitchCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*fail)(SessionScript&);
  std::string reason;
};

TEST(FailoverSwitch, EachTierFailureMovesToTheNextTierWithItsReason) {
  // A push that returns an error, an Error event, and an event channel that closes although nobody
  // asked the session to finish. Each has its own wording for the reason.
  const std::vector<SwitchCase> cases = {
      {"push", [](SessionScript& s) { s.push_error = TranscriptionError::connection("socket closed"); },
       "push failed: transcription connection error: socket closed"},
      {"error event", [](SessionScript& s) { (void)s.sender->send(Event::error("quota exceeded")); },
       "provider error: quota exceeded"},
      {"closed channel", [](SessionScript& s) { s.sender.reset(); },
       "session's own event channel closed unexpectedly"},
  };
  for (const SwitchCase& k : cases) {
    SCOPED_TRACE(k.name);
    Tier a = cloud_tier(), b = local_tier();
    FailoverTranscriptionProvider provider(list({a, b}));
    SessionPtr session = start(provider);
    SharedScript first = a->session(0);
    ASSERT_TRUE(session->push_audio(AudioSource::Mic, chunk_samples(0.1f), 0));
    ASSERT_TRUE(first->wait_until([](auto& s) { return s.pushes.size() == 1; }));
    first->with([&](auto& s) { k.fail(s); });
    // This push is what brings the push error to light. In the other two cases the failure may be
    // noticed before or after the chunk is handled, so it can reach the next tier live or in the
    // replay; the check below waits for two chunks and accepts both ways.
    ASSERT_TRUE(session->push_audio(AudioSource::Loopback, chunk_samples(0.2f), 20'000));

    auto changed = next_event(session->events());
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, Event::tier_changed(true, k.reason));
    EXPECT_TRUE(first->with([](auto& s) { return s.finished; }));
    SharedScript second = b->session(0);
    ASSERT_TRUE(second);
    // The chunk a failed push could not deliver reaches the next tier in the replay.
    ASSERT_TRUE(second->wait_until([](auto& s) { return s.pushes.size() == 2; }));
    EXPECT_EQ(second->pushed(), (std::vector<Pushed>{pushed(AudioSource::Mic, 0, chunk_samples(0.1f)),
                                                     pushed(AudioSource::Loopback, 20'000, chunk_samples(0.2f))}));
    EXPECT_TRUE(finish_session(std::move(session)));
  }
}

TEST(FailoverSwitch, TheDiagnosticLineFollowsTheVariableAtEachSwitch) {
  struct Case {
    const char* value;
    std::string line;
  };
  for (const Case& k : {Case{"1", "[TR-01] provider error: x\n"}, Case{"0", ""}, Case{"", ""}, Case{nullptr, ""}}) {
    SCOPED_TRACE(k.value ? k.value : "unset");
    Tier a = cloud_tier(), b = local_tier();
    FailoverTranscriptionProvider provider(list({a, b}));
    SessionPtr session = start(provider);
    // Set after the session has started, so the line can only appear if the variable is read at
    // the switch and not once at the start.
    ScopedEnv env("BRISVANDER_DIAGNOSTICS", k.value);
    ::testing::internal::CaptureStderr();
    a->session(0)->emit(Event::error("x"));
    // Capturing ends right after this event, so the line must have been written before the change
    // is announced.
    auto changed = next_event(session->events());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, Event::tier_changed(true, "provider error: x"));  // the Error itself is never passed on
    EXPECT_EQ(err, k.line);
    EXPECT_TRUE(finish_session(std::move(session)));
  }
}

// One second of a source's audio, its samples naming its stamp.
Pushed second_of(AudioSource source, std::int64_t at_us) {
  // 16000 samples are one second at 16 kHz. The stamp in seconds is the sample value, for example
  // 9'500'000 gives 9.5, so a chunk with the wrong samples for its stamp fails the comparison.
  return pushed(source, at_us, std::vector<float>(16000, static_cast<float>(at_us) / 1e6f));
}

TEST(FailoverReplay, TheNextTierHearsEachSourceSinceItsLastFinalInCaptureOrder) {
  using S = AudioSource;
  struct Case {
    const char* name;
    bool second_is_local;
  };
  for (const Case& k : {Case{"local next", true}, Case{"cloud next, then local", false}}) {
    SCOPED_TRACE(k.name);
    Tier a = cloud_tier(), second = k.second_is_local ? local_tier() : cloud_tier(), last = local_tier();
    FailoverTranscriptionProvider provider(k.second_is_local ? list({a, second}) : list({a, second, last}));
    SessionPtr session = start(provider);
    SharedScript first = a->session(0);

    // Mic speaks for 15 s, Loopback plays for 35 s; the Mic's first ten
    // seconds are settled by a Final before the failure.
    std::vector<Pushed> before, after;
    // Loopback's stamps lie half a second after the Mic's, so no two chunks share a stamp and the
    // merged order is fixed. The first part holds 20 chunks, ten for each source; the second holds
    // 30, five from the Mic and 25 from Loopback.
    for (int s = 0; s < 35; ++s) {
      const std::int64_t t = s * 1'000'000;
      if (s < 15) (s < 10 ? before : after).push_back(second_of(S::Mic, t));
      (s < 10 ? before : after).push_back(second_of(S::Loopback, t + 500'000));
    }
    auto push_all = [&](const std::vector<Pushed>& all) {
      for (const Pushed& p : all) ASSERT_TRUE(session->push_audio(p.source, p.chunk.samples, p.chunk.captured_at_us));
    };
    push_all(before);
    // The first ten seconds must have gone through the supervisor before the Final does, so that
    // there is buffered audio for it to settle.
    ASSERT_TRUE(first->wait_until([&](auto& s) { return s.pushes.size() == before.size(); }));
    // At 9.9 s the stamp covers the Mic chunks of seconds 0 to 9, the last of which starts at 9.0
    // s. It settles nothing for Loopback, whose audio stays in the buffer.
    const Event settled = Event::final_text(S::Mic, 9'900'000, "first answer");
    first->emit(settled);
    auto got = next_event(session->events());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, settled);
    push_all(after);
    // With all 50 chunks delivered before the error, none is left to arrive live at the next tier,
    // and what that tier holds is the replay alone.
    ASSERT_TRUE(first->wait_until([&](auto& s) { return s.pushes.size() == before.size() + after.size(); }));
    first->emit(Event::error("x"));

    auto changed = next_event(session->events());
    ASSERT_TRUE(changed);
    EXPECT_EQ(*changed, Event::tier_changed(k.second_is_local, "provider error: x"));

    // Per source the newest 30 s for a local tier, 8 s for a cloud tier.
    auto expected_replay = [&](int loopback_from) {
      std::vector<Pushed> out;
      for (int s = 10; s < 35; ++s) {
        if (s < 15) out.push_back(second_of(S::Mic, s * 1'000'000));
        if (s >= loopback_from) out.push_back(second_of(S::Loopback, s * 1'000'000 + 500'000));
      }
      // Loopback seconds before the Mic's replay start come first.
      std::vector<Pushed> early;
      // Runs only for the local tier, where it adds seconds 5 to 9; starting from 27 it adds
      // nothing.
      for (int s = loopback_from; s < 10; ++s) early.push_back(second_of(S::Loopback, s * 1'000'000 + 500'000));
      early.insert(early.end(), out.begin(), out.end());
      return early;
    };
    SharedScript next = second->session(0);
    ASSERT_TRUE(next);
    if (k.second_is_local) {
      EXPECT_EQ(next->pushed(), expected_replay(5));
    } else {
      EXPECT_EQ(next->pushed(), expected_replay(27));
      // The supervisor's own buffer still holds 30 s: the local tier gets it all.
      next->emit(Event::error("y"));
      auto to_local = next_event(session->events());
      ASSERT_TRUE(to_local);
      EXPECT_EQ(*to_local, Event::tier_changed(true, "provider error: y"));
      // The cloud tier in between heard Loopback only from second 27, so this replay cannot have
      // been built from what that tier was given.
      EXPECT_EQ(last->session(0)->pushed(), expected_replay(5));
    }
    EXPECT_TRUE(finish_session(std::move(session)));
  }
}

TEST(FailoverExhaustion, WithoutBackoffTheLastFailureEndsTheSession) {
  Tier only = local_tier();
  FailoverTranscriptionProvider provider(list({only}));
  SessionPtr session = start(provider);
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, chunk_samples(0.1f), 0));
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, chunk_samples(0.1f), 20'000));
  only->session(0)->emit(Event::error("x"));

  auto last = next_event(session->events());
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, Event::error("all transcription tiers exhausted (provider error: x); last error: " + kNoneLeft));
  // The Error is the last event: after it the caller finds the channel disconnected instead of
  // waiting on it.
  auto after = next_event(session->events());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), RecvError::Disconnected);
  EXPECT_TRUE(only->session(0)->with([](auto& s) { return s.finished; }));

  auto refused = session->push_audio(AudioSource::Mic, chunk_samples(0.1f), 40'000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "session already closed");
  EXPECT_EQ(session->set_key_terms({{"redis", 1.0f}}).error(), TranscriptionError::session_closed());
  // Returns nothing to compare; the call shows that the switch can still be used on an ended
  // session.
  session->set_cloud_allowed(false);
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals);
  // Two accepted chunks of 20 ms each. The refused third one is not counted, and finishing still
  // returns totals although the session ended by itself.
  EXPECT_DOUBLE_EQ(totals->audio_seconds, 0.04);
  EXPECT_EQ(totals->dropped_chunks, 0u);
}

TEST(FailoverSession, ADroppedSessionFinishesItsTierByItself) {
  Tier only = local_tier();
  FailoverTranscriptionProvider provider(list({only}));
  SessionPtr session = start(provider);
  SharedScript tier = only->session(0);
  session.reset();
  // Waits for both flags because nothing is left to call finish on: dropping the session must be
  // enough to have the tier finished and then released.
  EXPECT_TRUE(tier->wait_until([](auto& s) { return s.finished && s.destroyed; }));
}

TEST(FailoverSession, FinishPassesOnWhatTheTierDeliversWhileFinishingButNotItsError) {
  Tier only = cloud_tier();
  // Built with a backoff on purpose: outside a finish, an error from the only tier would start an
  // outage and retries.
  auto provider = FailoverTranscriptionProvider::with_backoff(list({only}), live_backoff());
  SessionPtr session = start(provider);
  SharedScript tier = only->session(0);
  tier->emit(Event::partial(AudioSource::Mic, 10, "when do"));
  tier->with([](SessionScript& s) {
    // The script sends these while the tier is being finished. The Error comes last, so the two
    // events before it have to get through and it alone is held back.
    s.finish_words = {Event::final_text(AudioSource::Mic, 20, "when do deploys run"),
                      Event::end_of_utterance(AudioSource::Mic), Event::error("Mic read failed: gone")};
    return 0;
  });
  // Finished in place and not through finish_session, because the events are read from the same
  // object afterwards; std::move is only a cast and leaves the session alive here.
  ASSERT_TRUE(std::move(*session).finish());
  std::vector<Event> got;
  while (auto e = session->events().try_recv()) got.push_back(std::move(*e));
  EXPECT_EQ(got, (std::vector<Event>{Event::partial(AudioSource::Mic, 10, "when do"),
                                     Event::final_text(AudioSource::Mic, 20, "when do deploys run"),
                                     Event::end_of_utterance(AudioSource::Mic)}));
  EXPECT_EQ(only->sessions().size(), 1u) << "an error while finishing opens no other tier";
}

TEST(FailoverSession, KeyTermsReachTheTierAndEveryTierOpenedLater) {
  Tier a = cloud_tier(), b = local_tier();
  FailoverTranscriptionProvider provider(list({a, b}));
  SessionPtr session = start(provider);
  const std::vector<KeyTerm> terms{{"terraform", 1.0f}, {"helm", 1.0f}};
  ASSERT_TRUE(session->set_key_terms(terms));
  ASSERT_TRUE(a->session(0)->wait_until([](auto& s) { return !s.key_terms.empty(); }));
  // Exactly one list arrived: the change is passed to the running tier once.
  EXPECT_EQ(a->session(0)->with([](auto& s) { return s.key_terms; }), std::vector<std::vector<KeyTerm>>{terms});
  a->session(0)->emit(Event::error("x"));
  ASSERT_TRUE(next_event(session->events()));
  // The later tier gets the new terms in the config it is opened with, in place of the "kafka" the
  // session started with.
  EXPECT_EQ(b->session(0)->config.key_terms, terms);
  EXPECT_TRUE(finish_session(std::move(session)));
}

TEST(FailoverEvents, PassesEventsOnUnchangedAndInOrderEvenWithStampsGoingBackwards) {
  Tier only = local_tier();
  FailoverTranscriptionProvider provider(list({only}));
  SessionPtr session = start(provider);
  std::vector<Event> flood;
  for (int i = 0; i < 2000; ++i) {
    // Odd numbers give partials with stamps falling from 999'999 to 998'001. The session itself
    // must not drop stale texts, or the comparison at the end would come up short.
    flood.push_back(i % 2 ? Event::partial(AudioSource::Loopback, 1'000'000 - i, "down " + std::to_string(i))
                          : Event::end_of_utterance(AudioSource::Mic));
  }
  // These two kinds are also made by the failover itself. Coming from a tier they are passed on
  // like other events and are not taken for its own state.
  flood.push_back(Event::tier_changed(false, "from an inner failover"));
  flood.push_back(Event::unavailable("inner outage"));
  // All 2002 events are sent before the test reads the first, so they have to wait unread without
  // loss.
  for (const Event& e : flood) only->session(0)->emit(e);
  // The caller's pushes go through while the tier floods.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(session->push_audio(AudioSource::Mic, chunk_samples(0.1f), i * 20'000));
  std::vector<Event> seen;
  while (seen.size() < flood.size()) {
    auto got = next_event(session->events());
    ASSERT_TRUE(got);
    seen.push_back(std::move(*got));
  }
  EXPECT_EQ(seen, flood);
  EXPECT_TRUE(finish_session(std::move(session)));
}

TEST(FailoverEvents, AFloodOfAudioStillLetsEventsThroughWithinARound) {
  Tier only = local_tier();
  FailoverTranscriptionProvider provider(list({only}));
  SessionPtr session = start(provider);
  SharedScript tier = only->session(0);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The tier answers the first chunk at once and then blocks well before it
  // has taken the flood: the answer can only come out if the supervisor looks
  // at events between batches of commands.
  tier->with([&](auto& s) {
    s.on_push = [&s, released](std::size_t so_far) {
      if (so_far == 0) s.emit(Event::partial(AudioSource::Mic, 0, "first"));
      // The argument is the number of chunks taken earlier, so the tier takes 600 and then holds
      // the supervisor inside the next push until the test releases it.
      if (so_far == 600) released.wait();
    };
    return 0;
  });
  constexpr int kChunks = 4096;
  for (int i = 0; i < kChunks; ++i) {
    // Accepted even while the tier is stuck: a push by the caller hands the chunk over and does
    // not wait for the tier.
    ASSERT_TRUE(session->push_audio(AudioSource::Mic, chunk_samples(0.1f), i * 20'000));
  }
  // Read before the release. If the supervisor worked through all waiting commands before looking
  // at events, it would be stuck in the push and this read would time out.
  auto answer = next_event(session->events());
  // Comes before the assertions, so a failed one cannot leave the supervisor blocked while the
  // session is torn down.
  release.set_value();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, Event::partial(AudioSource::Mic, 0, "first"));
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals);
  // 4096 chunks of 20 ms make 81.92 s.
  EXPECT_NEAR(totals->audio_seconds, kChunks * 0.02, 1e-9);
  // No wait is needed after the finish, which hands over the chunks still queued before it ends
  // the tier.
  EXPECT_EQ(tier->pushed().size(), static_cast<std::size_t>(kChunks));
}

TEST(FailoverSwitch, ASlowTierOpeningHoldsOnlyTheSupervisorAndLosesNothing) {
  Tier a = cloud_tier(), b = local_tier();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> opening{false};
  FailoverTranscriptionProvider provider(list({a, b}));
  SessionPtr session = start(provider);
  // Set after the start, which opened only the first tier, so the block hits the opening during
  // the switch.
  b->on_open([&, released] {
    opening = true;
    released.wait();
  });
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, chunk_samples(0.0f), 0));
  a->session(0)->emit(Event::error("x"));
  // From here the supervisor is known to be inside the open, so the pushes and the terms below all
  // happen while it is held.
  ASSERT_TRUE(eventually([&] { return opening.load(); }));
  std::vector<Pushed> expected{pushed(AudioSource::Mic, 0, chunk_samples(0.0f))};
  for (int i = 1; i <= 50; ++i) {
    ASSERT_TRUE(session->push_audio(AudioSource::Loopback, chunk_samples(static_cast<float>(i)), i * 20'000));
    expected.push_back(pushed(AudioSource::Loopback, i * 20'000, chunk_samples(static_cast<float>(i))));
  }
  // Sent after the 50 chunks and handled after them, so once the next tier has the terms it also
  // has all the audio, and the list can be compared without another wait.
  ASSERT_TRUE(session->set_key_terms({{"grpc", 1.0f}}));
  release.set_value();

  auto changed = next_event(session->events());
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, Event::tier_changed(true, "provider error: x"));
  SharedScript next = b->session(0);
  ASSERT_TRUE(next->wait_until([](auto& s) { return !s.key_terms.empty(); }));
  // 51 chunks in order, none twice: the first comes from the replay, and the ones pushed during
  // the opening follow it.
  EXPECT_EQ(next->pushed(), expected);
  EXPECT_TRUE(finish_session(std::move(session)));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription
