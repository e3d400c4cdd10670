/*
 * Drives a RoutedSession over scripted inner sessions and checks how calls go down to them and how
 * events come back. Audio and utterance ends go to one carrier per source, while key terms, the
 * cloud flag and finishing go to every route. In the other direction a forwarder merges the inner
 * event streams into one, which ends after the finish or when the forwarder stops. Each test keeps
 * a shared handle to its scripts, so it can still inspect an inner session after the routed
 * session that owned it is gone.
 */
#include "transcription/routed/routed.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/panic.hpp"
#include "failover/scripted_tier.hpp"

namespace bv::transcription {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using testing::eventually;
using testing::next_event;
using testing::Pushed;
using testing::scripted_session;
using testing::SessionScript;
using testing::SharedScript;

using Event = TranscriptEvent;
using S = AudioSource;

// 320 samples are 20 ms at 16,000 a second, which is where the audio totals below come from.
const std::vector<float> kChunk(320, 0.5f);

SharedScript script() { return std::make_shared<SessionScript>(); }

// The script stays shared with the test while the session built on it moves into the route, so the
// test can steer and inspect the session after handing it over.
Route route(std::vector<AudioSource> sources, const SharedScript& inner) {
  return Route{std::move(sources), scripted_session(inner)};
}

std::unique_ptr<RoutedSession> start(std::vector<Route> routes) { return RoutedSession::start(std::move(routes)); }

TEST(RoutedSession, TheFirstRouteListingASourceCarriesIt) {
  SharedScript a = script(), b = script(), idle = script();
  std::vector<Route> routes;
  routes.push_back(route({S::Mic, S::Loopback}, a));
  routes.push_back(route({S::Loopback}, b));
  routes.push_back(route({}, idle));
  auto session = start(std::move(routes));
  ASSERT_TRUE(session->push_audio(S::Loopback, kChunk, 100));
  ASSERT_TRUE(session->push_audio(S::Mic, kChunk, 200));
  // Both routes list Loopback, yet only the earlier one receives it. The chunks keep the order in
  // which they were pushed, along with their stamps.
  EXPECT_EQ(a->pushed(), (std::vector<Pushed>{{S::Loopback, AudioChunk{kChunk, 100}}, {S::Mic, AudioChunk{kChunk, 200}}}));
  EXPECT_TRUE(b->pushed().empty());

  // Every route takes part in the rest, a route without sources too.
  ASSERT_TRUE(session->set_key_terms({{"kotlin", 1.0f}}));
  session->set_cloud_allowed(false);
  for (const SharedScript& s : {a, b, idle}) {
    EXPECT_EQ(s->with([](auto& x) { return x.key_terms; }), (std::vector<std::vector<KeyTerm>>{{{"kotlin", 1.0f}}}));
    EXPECT_EQ(s->with([](auto& x) { return x.cloud_flags; }), std::vector<bool>{false});
  }
  a->with([](auto& x) { return x.cloud_seconds = 1.5; });
  idle->with([](auto& x) { return x.cloud_seconds = 0.25; });
  // The sum covers all routes: 1.5 + 0.25, and nothing from b. These values are exact in binary,
  // so plain equality is enough.
  EXPECT_EQ(session->cloud_seconds(), 1.75);

  b->with([](auto& x) { return x.dropped_chunks = 3; });
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals);
  // Two chunks of 320 samples make 640 / 16,000 = 0.04 s. The three dropped chunks come from b,
  // which was never given audio, so the totals are summed over routes and not just over carriers.
  EXPECT_DOUBLE_EQ(totals->audio_seconds, 0.04);
  EXPECT_EQ(totals->dropped_chunks, 3u);
  for (const SharedScript& s : {a, b, idle}) EXPECT_TRUE(s->with([](auto& x) { return x.finished; }));
}

TEST(RoutedSession, ASourceNoRouteCarriesIsRefused) {
  SharedScript mic = script();
  std::vector<Route> routes;
  routes.push_back(route({S::Mic}, mic));
  auto session = start(std::move(routes));
  auto refused = session->push_audio(S::Loopback, kChunk, 0);
  ASSERT_FALSE(refused);
  // The refusal names the source, and it is a protocol error rather than a connection error
  // because no inner session was involved.
  EXPECT_EQ(refused.error(), TranscriptionError::protocol("no session carries Loopback"));
  EXPECT_EQ(refused.error().message(), "transcription protocol error: no session carries Loopback");
  EXPECT_TRUE(mic->pushed().empty());
  // The inner session's own failure comes back unchanged.
  mic->with([](auto& x) { return x.push_error = TranscriptionError::connection("closed"); });
  EXPECT_EQ(session->push_audio(S::Mic, kChunk, 0).error(), TranscriptionError::connection("closed"));
  // Neither a refused push nor a failed one spoils the session: the finish still succeeds.
  EXPECT_TRUE(finish_session(std::move(session)));
}

// An utterance's end reaches the carrier's own session as an end, never as
// audio, so an on-device session behind the route is told it; a source no
// route carries is refused as a push is.
TEST(RoutedSession, AnUtterancesEndReachesTheCarriersSessionAsAnEnd) {
  SharedScript a = script(), b = script();
  std::vector<Route> routes;
  routes.push_back(route({S::Mic}, a));
  routes.push_back(route({S::Loopback}, b));
  auto session = start(std::move(routes));
  // The silence length and the stamp are passed on as given. They must not be swapped, as both are
  // plain integers and the compiler would not notice.
  ASSERT_TRUE(session->end_utterance(S::Loopback, 1'200'000, 300));
  EXPECT_EQ(b->with([](auto& x) { return x.ends; }), (std::vector<testing::Ended>{{S::Loopback, 1'200'000, 300}}));
  EXPECT_TRUE(b->pushed().empty()) << "no silence pushed as audio";
  // The other route sees neither an end nor audio, so an end goes to the carrier alone.
  EXPECT_TRUE(a->with([](auto& x) { return x.ends.empty() && x.pushes.empty(); }));
  // The inner session's own failure comes back unchanged.
  b->with([](auto& x) { return x.push_error = TranscriptionError::connection("closed"); });
  auto failed = session->end_utterance(S::Loopback, 1'200'000, 400);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), TranscriptionError::connection("closed"));

  std::vector<Route> mic_only;
  mic_only.push_back(route({S::Mic}, script()));
  auto other = start(std::move(mic_only));
  auto refused = other->end_utterance(S::Loopback, 1'200'000, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TranscriptionError::protocol("no session carries Loopback"));
}

TEST(RoutedSession, WithoutRoutesNothingIsCarriedAndTheTotalsAreZero) {
  // An empty route list is accepted. Each source is then refused on push, while the calls that go
  // to every route have nobody to ask and succeed.
  auto session = start({});
  for (S source : kAllSources) {
    auto refused = session->push_audio(source, kChunk, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TranscriptionError::Kind::Protocol);
  }
  EXPECT_TRUE(session->set_key_terms({{"rust", 1.0f}}));
  EXPECT_EQ(session->cloud_seconds(), 0.0);
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals);
  EXPECT_EQ(*totals, (SessionTotals{0.0, 0}));
}

TEST(RoutedSession, KeyTermsReachEverySessionAndTheLastFailureIsReturned) {
  SharedScript a = script(), b = script(), c = script();
  // The errors are set directly, without the script's locked access, which is fine only because no
  // session shares the scripts yet.
  a->key_terms_error = TranscriptionError::protocol("first");
  b->key_terms_error = TranscriptionError::protocol("second");
  std::vector<Route> routes;
  routes.push_back(route({S::Mic}, a));
  routes.push_back(route({S::Loopback}, b));
  routes.push_back(route({}, c));
  auto session = start(std::move(routes));
  auto set = session->set_key_terms({{"java", 1.0f}});
  ASSERT_FALSE(set);
  // A later failure replaces an earlier one, the opposite of what finish does.
  EXPECT_EQ(set.error(), TranscriptionError::protocol("second"));
  // Both failures come before c in the order, so c having its terms shows that the loop carries on
  // after an error.
  for (const SharedScript& s : {a, b, c}) EXPECT_EQ(s->with([](auto& x) { return x.key_terms.size(); }), 1u);
  EXPECT_TRUE(finish_session(std::move(session)));
}

TEST(RoutedSession, FinishFinishesEverySessionAndReturnsTheFirstFailure) {
  struct Case {
    const char* name;
    bool first_fails, second_fails;
    std::optional<TranscriptionError> error;
  };
  // With both failing, "one" must win, so a later error may not overwrite the first. With only the
  // second failing, the earlier success may not hide it.
  for (const Case& k : {Case{"both", true, true, TranscriptionError::protocol("one")},
                        Case{"second only", false, true, TranscriptionError::protocol("two")}}) {
    SCOPED_TRACE(k.name);
    SharedScript a = script(), b = script();
    if (k.first_fails) a->finish_error = TranscriptionError::protocol("one");
    if (k.second_fails) b->finish_error = TranscriptionError::protocol("two");
    std::vector<Route> routes;
    routes.push_back(route({S::Mic}, a));
    routes.push_back(route({S::Loopback}, b));
    auto session = start(std::move(routes));
    ASSERT_TRUE(session->push_audio(S::Mic, kChunk, 0));
    auto finished = finish_session(std::move(session));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error(), *k.error);
    // Both sessions are finished even when the first one fails; returning early would leave the
    // second unfinished.
    EXPECT_TRUE(a->with([](auto& x) { return x.finished; }));
    EXPECT_TRUE(b->with([](auto& x) { return x.finished; }));
  }
}

TEST(RoutedSession, FinishForwardsWhatEachSessionDeliveredWhileFinishingInRouteOrderThenTheStreamEnds) {
  SharedScript a = script(), b = script();
  // These words are given out only during the finish, so they reach the reader only if the inner
  // streams are drained once more after each session has finished.
  a->finish_words = {Event::final_text(S::Mic, 20, "last words"), Event::end_of_utterance(S::Mic)};
  b->finish_words = {Event::final_text(S::Loopback, 30, "and theirs")};
  std::vector<Route> routes;
  routes.push_back(route({S::Mic}, a));
  routes.push_back(route({S::Loopback}, b));
  auto session = start(std::move(routes));
  // Finished but not yet freed: its events hold what the finish delivered.
  ASSERT_TRUE(std::move(*session).finish());
  std::vector<Event> got;
  // The starting value is overwritten by the first read. Keeping the result outside the loop
  // preserves the error that ended it, which is checked last.
  std::expected<Event, RecvError> e = std::unexpected(RecvError::Empty);
  while ((e = session->events().try_recv())) got.push_back(std::move(*e));
  EXPECT_EQ(got, (std::vector<Event>{Event::final_text(S::Mic, 20, "last words"), Event::end_of_utterance(S::Mic),
                                     Event::final_text(S::Loopback, 30, "and theirs")}));
  // Disconnected, not Empty: after the finish nothing more can arrive, and a reader can tell that
  // from a pause.
  EXPECT_EQ(e.error(), RecvError::Disconnected);
}

TEST(RoutedSession, MergesEveryInnerStreamAndOutlivesOneThatEnds) {
  SharedScript a = script(), b = script();
  std::vector<Route> routes;
  routes.push_back(route({S::Mic}, a));
  routes.push_back(route({S::Loopback}, b));
  auto session = start(std::move(routes));
  const std::vector<Event> from_a{Event::partial(S::Mic, 10, "how"), Event::final_text(S::Mic, 20, "how so")};
  for (const Event& e : from_a) a->emit(e);
  // The stream closes with its events possibly still unread. The forwarder must deliver those
  // first, then drop this stream without closing the merged one.
  a->disconnect();
  for (const Event& e : from_a) {
    auto got = next_event(session->events());
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, e);
  }
  const Event from_b = Event::end_of_utterance(S::Loopback);
  b->emit(from_b);
  auto got = next_event(session->events());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, from_b);
  // A timeout means the merged stream is quiet but open. Disconnected here would mean that the end
  // of one inner stream had ended them all.
  EXPECT_EQ(session->events().recv_timeout(50ms).error(), RecvError::Timeout);
  EXPECT_TRUE(finish_session(std::move(session)));
}

TEST(RoutedSession, DroppedWithoutFinishItStopsItsForwarderAndReleasesTheSessions) {
  SharedScript a = script(), b = script();
  std::vector<Route> routes;
  routes.push_back(route({S::Mic}, a));
  routes.push_back(route({S::Loopback}, b));
  auto session = start(std::move(routes));
  // Left unread on purpose: an event nobody takes must not keep the forwarder from stopping.
  a->emit(Event::partial(S::Mic, 1, "unread"));
  session.reset();
  // The forwarder held the slots: that they are gone at once means it was joined.
  for (const SharedScript& s : {a, b}) {
    // Dropping destroys the inner sessions without finishing them, so whatever they would deliver
    // at a finish is given up.
    EXPECT_TRUE(s->with([](auto& x) { return x.destroyed && !x.finished; }));
  }
}

// An inner session whose push raises a panic inside the slot lock.
class ThrowingSession final : public TranscriptionSession {
 public:
  ThrowingSession() {
    auto [sender, receiver] = make_event_channel();
    // The sender is kept as a member so that this session's own stream stays open. The merged
    // stream closing in the test below is then due to the poisoned lock and not to this stream
    // ending.
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  TranscriptionResult<void> push_audio(AudioSource, std::span<const float>, std::int64_t) override {
    bv::panic("decoder state broken");
  }
  TranscriptionResult<void> set_key_terms(std::vector<KeyTerm>) override { return {}; }
  EventReceiver& events() override { return *receiver_; }
  TranscriptionResult<SessionTotals> finish() && override { return SessionTotals{}; }
  void set_cloud_allowed(bool) override {}
  double cloud_seconds() const override { return 0.0; }

 private:
  std::optional<EventSender> sender_;
  std::optional<EventReceiver> receiver_;
};

TEST(RoutedSession, ASlotLeftPoisonedMakesLaterCallsPanicWithoutTouchingOtherSlots) {
  // Declared before the session, so it is destroyed after it. The earlier recorder comes back only
  // once the forwarder is gone, even if an ASSERT leaves the test early.
  struct Quiet {  // the forwarder's panic is recorded, not printed
    CrashRecorder previous = set_crash_recorder([](const PanicInfo&) {});
    ~Quiet() { set_crash_recorder(previous); }
  } quiet;
  SharedScript loop = script();
  std::vector<Route> routes;
  routes.push_back(Route{{S::Mic}, std::make_unique<ThrowingSession>()});
  routes.push_back(route({S::Loopback}, loop));
  auto session = start(std::move(routes));
  // Gives the panic's message, or an empty string if the call returned normally, so a missing
  // panic fails the comparison.
  auto message_of = [&](auto&& call) -> std::string {
    try {
      call();
    } catch (const Panic& p) {
      return p.message();
    }
    return "";
  };
  // The first push shows the inner panic itself, which passes through while the slot is locked.
  // The second never reaches the inner session and reports the poisoned lock instead.
  EXPECT_EQ(message_of([&] { (void)session->push_audio(S::Mic, kChunk, 0); }), "decoder state broken");
  EXPECT_EQ(message_of([&] { (void)session->push_audio(S::Mic, kChunk, 0); }),
            "route slot lock poisoned by a prior panic");
  // Adding up the cloud seconds visits every slot, so one poisoned slot is enough to make it
  // panic. The Loopback push below needs only its own slot and still works.
  EXPECT_EQ(message_of([&] { (void)session->cloud_seconds(); }), "route slot lock poisoned by a prior panic");
  EXPECT_TRUE(session->push_audio(S::Loopback, kChunk, 0));
  EXPECT_EQ(loop->pushed().size(), 1u);
  // The forwarder meets the poisoned lock too and ends; the merged stream closes.
  auto end = session->events().recv_timeout(5s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), RecvError::Disconnected);
  session.reset();
  // Destruction has to get past the poisoned slot and still release the healthy session beside it.
  EXPECT_TRUE(loop->with([](auto& x) { return x.destroyed; }));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription
