/*
 * Exercises the parts that run cloud transcription on worker threads, with worker bodies and
 * credential sources supplied by the tests, so no network is used. Pushed audio goes into a
 * bounded queue, a worker body takes it out, and events travel back through a channel that closes
 * when the last worker has ended. The first tests take the queue and the stamper alone, the next
 * ones the whole session, and the last ones the retry routine called from inside a worker body.
 * Test and worker share data through a mutex, through atomics, or by reading it after
 * finish_session has joined the worker.
 */
#include "transcription/cloud_worker/worker_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace bv::transcription::cloud_worker {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;

std::vector<float> samples(std::size_t n) { return std::vector<float>(n, 0.25f); }

TEST(CloudAudioQueue, KeepsAtMostTwoSecondsAndNeverTheNewestChunk) {
  struct Case {
    const char* name;
    std::vector<std::size_t> pushes;
    std::vector<std::size_t> kept;
    std::uint64_t dropped;
  };
  // The limit is 32000 samples, two seconds at 16 kHz, and whole chunks leave from the front until
  // the rest fits. Pushing 16000, 8000, 8000 and 1 makes 32001, so the first chunk goes and 16001
  // samples stay. The chunk just pushed is kept whatever its size, which is why 40000 samples can
  // stand alone.
  const Case cases[] = {
      {"exactly 32000 samples keep every chunk", {16000, 8000, 8000}, {16000, 8000, 8000}, 0},
      {"one more sample drops from the front", {16000, 8000, 8000, 1}, {8000, 8000, 1}, 1},
      {"one large chunk stays alone", {40000}, {40000}, 0},
      {"a second chunk drops the large one", {40000, 320}, {320}, 1},
      {"three unsent seconds leave two", {16000, 16000, 16000}, {16000, 16000}, 1},
      {"an empty chunk is queued", {0}, {0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloudAudioQueue queue;
    for (std::size_t n : c.pushes) queue.push(samples(n));
    EXPECT_EQ(queue.dropped_chunks(), c.dropped);
    std::uint64_t total = 0;
    for (std::size_t n : c.kept) total += n;
    EXPECT_EQ(queue.queued_samples(), total);
    // Popping empties the queue, so the sample count above has to be read first. A chunk of size
    // zero still comes out as a chunk; the loop ends on the empty optional.
    std::vector<std::size_t> kept;
    while (auto chunk = queue.pop()) kept.push_back(chunk->size());
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(queue.queued_samples(), 0u);
  }
}

TEST(EventStamper, StampsWithTheNewestCaptureAndKeepsStampsIncreasing) {
  auto [tx, rx] = make_event_channel();
  auto newest = std::make_shared<std::atomic<std::int64_t>>(0);
  EventStamper stamper(tx, newest);
  ASSERT_TRUE(stamper.forward(TranscriptEvent::partial(AudioSource::Mic, 0, "a")));
  newest->store(250'000);
  ASSERT_TRUE(stamper.forward(TranscriptEvent::partial(AudioSource::Mic, 0, "b")));
  ASSERT_TRUE(stamper.forward(TranscriptEvent::partial(AudioSource::Mic, 0, "c")));
  // Two Finals of one message without new audio between them.
  ASSERT_TRUE(stamper.forward(TranscriptEvent::final_text(AudioSource::Mic, 0, "d")));
  ASSERT_TRUE(stamper.forward(TranscriptEvent::end_of_utterance(AudioSource::Mic)));
  ASSERT_TRUE(stamper.forward(TranscriptEvent::final_text(AudioSource::Mic, 0, "e")));
  // Each stamp is the larger of the newest capture time and the previous stamp plus one. With
  // capture time 0 the first text gets 1; after 250'000 is stored the next texts get 250'000,
  // 250'001 and 250'002. The -1 marks the end of utterance, which has no stamp and uses none up,
  // so "e" gets 250'003.
  const std::vector<std::int64_t> want{1, 250'000, 250'001, 250'002, -1, 250'003};
  for (std::int64_t at : want) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    if (at < 0) {
      EXPECT_EQ(got->kind(), TranscriptEventKind::EndOfUtterance);
    } else {
      ASSERT_NE(got->source_text(), nullptr);
      EXPECT_EQ(got->source_text()->at_us, at);
    }
  }
  { auto gone = std::move(rx); }
  // With the receiver destroyed, forward reports false, which tells a worker that nobody listens
  // any more.
  EXPECT_FALSE(stamper.forward(TranscriptEvent::partial(AudioSource::Mic, 0, "late")));
}

// A worker of the test: it sends the queued audio only while the test lets
// it, and ends on Finish or a closed channel.
struct Script {
  // Guards the three fields below that both the worker thread and the test thread touch.
  std::mutex mutex;
  std::condition_variable changed;
  bool send_audio = false;
  std::vector<std::size_t> sent;  // chunk sizes, in order
  std::size_t bodies_ended = 0;

  // The returned body keeps a pointer to this Script, so the Script must outlive the session. The
  // tests declare it first, and it is therefore destroyed last.
  WorkerBody body() {
    return [this](WorkerContext& context) {
      for (;;) {
        {
          // The lock ends with this block, before the wait for a command; otherwise the test could
          // hardly get in to set send_audio.
          std::lock_guard l(mutex);
          if (send_audio) {
            for (auto& chunk : context.queue->pop_all()) {
              sent.push_back(chunk.size());
              context.sent_seconds->add_samples(chunk.size());
            }
          }
        }
        changed.notify_all();
        // The 5 ms wait is also the polling interval: setting send_audio wakes nobody, so the loop
        // must come round by itself to see it. A plain timeout is neither Finish nor Disconnected
        // and leads to another pass.
        auto command = context.commands.recv_timeout(5ms);
        if ((command && std::holds_alternative<Finish>(*command)) ||
            (!command && command.error() == RecvError::Disconnected)) {
          break;
        }
      }
      std::lock_guard l(mutex);
      ++bodies_ended;
      changed.notify_all();
    };
  }
  // Gives up silently after 10 seconds; the checks that follow in the test then show what is
  // missing.
  void wait_sent(std::size_t n) {
    std::unique_lock l(mutex);
    changed.wait_for(l, 10s, [&] { return sent.size() >= n; });
  }
};

WorkerSessionSetup setup_of(WorkerBody body, bool uses_key_terms = true) {
  WorkerSessionSetup setup;
  setup.body = std::move(body);
  setup.uses_key_terms = uses_key_terms;
  return setup;
}

// Hands out an empty credential without failing. Session tests never ask for it, but a body that
// calls connect_with_retry does, and then its attempt must ignore the credential.
CredentialSource unused_credentials() {
  return make_credential_source([]() -> std::expected<CloudCredential, std::string> { return CloudCredential{}; });
}

SessionConfig config_for(std::vector<AudioSource> sources) {
  SessionConfig config;
  config.sources = std::move(sources);
  return config;
}

TEST(WorkerSession, PushAudioQueuesForTheSourcesWorkerAndFinishGivesTheTotals) {
  Script script;
  auto session = WorkerSession::start(config_for({AudioSource::Mic}), unused_credentials(), setup_of(script.body()));
  const auto loopback = session->push_audio(AudioSource::Loopback, samples(320), 0);
  ASSERT_FALSE(loopback.has_value());
  EXPECT_EQ(loopback.error().message(), "transcription protocol error: no open worker for Loopback");

  // The worker may not send yet, so all four chunks meet in the queue. The third makes 48000
  // samples and pushes out the first; the empty one adds nothing to the count and stays.
  for (std::size_t n : {16000u, 16000u, 16000u, 0u}) {
    ASSERT_TRUE(session->push_audio(AudioSource::Mic, samples(n), 1000).has_value());
  }
  // Nothing has left: the cloud seconds lag the pushed ones.
  EXPECT_EQ(session->cloud_seconds(), 0.0);
  {
    std::lock_guard l(script.mutex);
    script.send_audio = true;
  }
  script.wait_sent(3);
  {
    std::lock_guard l(script.mutex);
    EXPECT_EQ(script.sent, (std::vector<std::size_t>{16000, 16000, 0}));
  }
  // The body adds the seconds under the same lock as it records the chunk, so once wait_sent has
  // seen three chunks the sum is complete: 32000 / 16000 = 2.0.
  EXPECT_DOUBLE_EQ(session->cloud_seconds(), 2.0);
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals.has_value());
  // The totals count what was pushed, 48000 samples or 3.0 seconds, including the dropped chunk,
  // whereas cloud_seconds counts what was sent.
  EXPECT_EQ(*totals, (SessionTotals{3.0, 1}));
}

TEST(WorkerSession, NoSourcesMeansAClosedChannelAndZeroTotals) {
  Script script;
  auto session = WorkerSession::start(config_for({}), unused_credentials(), setup_of(script.body()));
  // Without a source there is no worker to hold a sender, so the channel is closed from the start
  // and the call does not sit out its second.
  EXPECT_EQ(session->events().recv_timeout(1s).error(), RecvError::Disconnected);
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(*totals, SessionTotals{});
}

TEST(WorkerSession, ASourceListedTwiceClosesTheEarlierWorkerAndFinishJoinsBoth) {
  Script script;
  auto session =
      WorkerSession::start(config_for({AudioSource::Mic, AudioSource::Mic}), unused_credentials(), setup_of(script.body()));
  EXPECT_TRUE(session->set_key_terms({KeyTerm{"x"}}).has_value());
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
  std::lock_guard l(script.mutex);
  // Two ended bodies prove that finish also waited for the worker that the second Mic entry had
  // replaced.
  EXPECT_EQ(script.bodies_ended, 2u);
}

TEST(WorkerSession, AnEndedWorkerClosesItsSourceAndTheLastOneClosesTheChannel) {
  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case c : {Case{"returns", false}, Case{"throws", true}}) {
    SCOPED_TRACE(c.name);
    // The case is captured by value, so the worker thread does not depend on the loop variable.
    WorkerBody body = [c](WorkerContext& context) {
      context.report_failure("connect", TranscriptionError::connection("nobody there"));
      if (c.throws) throw std::runtime_error("worker broke");
    };
    auto session = WorkerSession::start(config_for({AudioSource::Mic}), unused_credentials(), setup_of(body));
    auto first = session->events().recv_timeout(5s);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, TranscriptEvent::error("Mic connect failed: transcription connection error: nobody there"));
    // The throwing body gives the same picture as the returning one: the exception stays inside
    // the worker and adds no second error event. Waiting for the closed channel also makes sure
    // the worker is gone before the pushes below are tried.
    EXPECT_EQ(session->events().recv_timeout(5s).error(), RecvError::Disconnected);
    const auto pushed = session->push_audio(AudioSource::Mic, samples(320), 0);
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error(), TranscriptionError::session_closed());
    EXPECT_EQ(session->set_key_terms({}).error(), TranscriptionError::session_closed());
    EXPECT_TRUE(finish_session(std::move(session)).has_value());
  }
}

TEST(WorkerSession, TiersWithoutKeyTermsAcceptAndDropThem) {
  WorkerBody body = [](WorkerContext& context) {
    EXPECT_TRUE(context.key_terms.empty());
    context.report_failure("connect", TranscriptionError::connection("x"));
  };
  SessionConfig config = config_for({AudioSource::Mic});
  config.key_terms = {KeyTerm{"lambda"}};
  auto session = WorkerSession::start(config, unused_credentials(), setup_of(body, false));
  ASSERT_TRUE(session->events().recv_timeout(5s).has_value());
  EXPECT_EQ(session->events().recv_timeout(5s).error(), RecvError::Disconnected);
  // This succeeds although the worker has ended, unlike in the test above, because a tier that
  // does not use key terms has nobody to pass them to.
  EXPECT_TRUE(session->set_key_terms({KeyTerm{"x"}}).has_value());
  EXPECT_TRUE(finish_session(std::move(session)).has_value());
}

// The connection routine with an attempt of the test.
struct Attempts {
  // Counted on the worker thread and read on the test thread, hence atomic.
  std::atomic<int> credentials{0};
  std::atomic<int> made{0};
  std::vector<std::vector<std::string>> key_terms;  // as each attempt saw them
};

TEST(ConnectWithRetry, ThreeAttemptsEachWithAFreshCredential) {
  Attempts attempts;
  auto source = make_credential_source([&]() -> std::expected<CloudCredential, std::string> {
    const int n = ++attempts.credentials;
    // The number in the address ties each attempt to its own credential call: three different URLs
    // in order mean that no credential was used twice.
    return CloudCredential{"wss://x/" + std::to_string(n), std::nullopt};
  });
  std::vector<std::string> urls;
  WorkerBody body = [&](WorkerContext& context) {
    auto outcome = connect_with_retry(context, [&](const CloudCredential& credential, const WorkerContext&)
                                                   -> TranscriptionResult<cloud_stream::CloudStream> {
      urls.push_back(credential.socket_url);
      return std::unexpected(TranscriptionError::connection("refused " + std::to_string(++attempts.made)));
    });
    ASSERT_TRUE(std::holds_alternative<TranscriptionError>(outcome));
    context.report_failure("connect", std::get<TranscriptionError>(outcome));
  };
  auto session = WorkerSession::start(config_for({AudioSource::Loopback}), source, setup_of(body));
  auto event = session->events().recv_timeout(10s);
  ASSERT_TRUE(event.has_value());
  // The attempts fail as "refused 1" to "refused 3", and the outcome carries the last error.
  EXPECT_EQ(*event, TranscriptEvent::error("Loopback connect failed: transcription connection error: refused 3"));
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
  EXPECT_EQ(urls, (std::vector<std::string>{"wss://x/1", "wss://x/2", "wss://x/3"}));
}

TEST(ConnectWithRetry, AFailingSourceEndsAtOnce) {
  Attempts attempts;
  auto source = make_credential_source([&]() -> std::expected<CloudCredential, std::string> {
    ++attempts.credentials;
    return std::unexpected(std::string("no speech-to-text credential arrived in time"));
  });
  WorkerBody body = [&](WorkerContext& context) {
    auto outcome = connect_with_retry(context, [&](const CloudCredential&, const WorkerContext&)
                                                   -> TranscriptionResult<cloud_stream::CloudStream> {
      ++attempts.made;
      return std::unexpected(TranscriptionError::connection("unreached"));
    });
    ASSERT_TRUE(std::holds_alternative<TranscriptionError>(outcome));
    context.report_failure("connect", std::get<TranscriptionError>(outcome));
  };
  auto session = WorkerSession::start(config_for({AudioSource::Mic}), source, setup_of(body));
  auto event = session->events().recv_timeout(10s);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, TranscriptEvent::error(
                        "Mic connect failed: transcription connection error: no speech-to-text credential arrived in time"));
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
  // A source that reports an error is not asked again, and no connection is attempted without a
  // credential. Only failed attempts are repeated.
  EXPECT_EQ(attempts.credentials, 1);
  EXPECT_EQ(attempts.made, 0);
}

TEST(ConnectWithRetry, FinishDuringACredentialWaitReturnsWhenThatAttemptEnds) {
  Attempts attempts;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto source = make_credential_source([&, released]() -> std::expected<CloudCredential, std::string> {
    // Blocks the first credential call until the test sets the promise, which keeps the worker
    // inside connect_with_retry while finish is requested.
    if (++attempts.credentials == 1) released.wait();
    return CloudCredential{"wss://x", std::nullopt};
  });
  std::atomic<bool> stopped{false};
  WorkerBody body = [&](WorkerContext& context) {
    auto outcome = connect_with_retry(context, [&](const CloudCredential&, const WorkerContext&)
                                                   -> TranscriptionResult<cloud_stream::CloudStream> {
      ++attempts.made;
      return std::unexpected(TranscriptionError::connection("refused"));
    });
    stopped = std::holds_alternative<ConnectStopped>(outcome);
  };
  auto session = WorkerSession::start(config_for({AudioSource::Mic}), source, setup_of(body));
  while (attempts.credentials == 0) std::this_thread::sleep_for(1ms);
  // Runs on another thread because finish cannot return while the worker is held; the test thread
  // has to stay free to release it.
  auto finished = std::async(std::launch::async, [&] { return finish_session(std::move(session)); });
  // Still waiting after 200 ms shows that finish does not cut a credential call short.
  EXPECT_EQ(finished.wait_for(200ms), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(finished.get().has_value());
  EXPECT_TRUE(stopped);
  EXPECT_EQ(attempts.credentials, 1);
  // After the release, the attempt already under way still runs once with its credential. The stop
  // is noticed before a second credential is fetched, so both counts stay at 1.
  EXPECT_EQ(attempts.made, 1);
}

TEST(ConnectWithRetry, NewKeyTermsBetweenAttemptsReachTheNextAttempt) {
  std::vector<std::vector<std::string>> seen;
  std::atomic<int> made{0};
  WorkerBody body = [&](WorkerContext& context) {
    (void)connect_with_retry(context, [&](const CloudCredential&, const WorkerContext& worker)
                                          -> TranscriptionResult<cloud_stream::CloudStream> {
      // Recorded before the counter goes up, so the first entry is in place with the old terms by
      // the time the test sees made change and sends the new ones.
      seen.push_back(worker.key_terms);
      ++made;
      return std::unexpected(TranscriptionError::connection("refused"));
    });
  };
  SessionConfig config = config_for({AudioSource::Mic});
  config.key_terms = {KeyTerm{"old"}};
  auto session = WorkerSession::start(config, unused_credentials(), setup_of(body));
  while (made == 0) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(session->set_key_terms({KeyTerm{"new"}}).has_value());
  EXPECT_EQ(session->events().recv_timeout(10s).error(), RecvError::Disconnected);
  ASSERT_TRUE(finish_session(std::move(session)).has_value());
  // New terms do not restart the count; there are still three attempts. The second entry is left
  // unchecked because the update races with it: it may hold the old or the new terms.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::vector<std::string>{"old"});
  EXPECT_EQ(seen[2], std::vector<std::string>{"new"});
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::cloud_worker
