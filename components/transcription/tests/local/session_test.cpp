/*
 * Runs local transcription sessions from audio to events on a small test model. Samples go in as
 * 20 ms chunks with microsecond stamps and are decoded either inline in the calling thread or by
 * one worker per source behind a queue; drain() turns the resulting events into text lines. The
 * WorkerGate hook, called for each item a worker takes, lets tests hold the workers and count
 * items, and settle() relies on that count to know when earlier audio is decoded. Other tests
 * drive LocalStream directly or check the helpers for filler words, result JSON, emissions and
 * dither.
 */
#include "transcription/local/session.hpp"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "local/support.hpp"
#include "test-support/poll.hpp"
#include "test-support/threads.hpp"

namespace bv::transcription::local {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

constexpr std::size_t kChunk = 320;        // 20 ms
constexpr std::int64_t kChunkUs = 20'000;  // its duration

// Made on first use and then shared by the tests, so callers that change the length work on a
// copy.
const std::vector<float>& hello() {
  static const std::vector<float> speech = testing::spoken("hello");
  return speech;
}

// The spoken word, then 4 s of silence: the library's 1.2 s rule ends the
// utterance, and its 2.4 s rule for silence without text resets the stream
// once more before the next one. (The library keeps the last word as the
// decoding context across the first reset; with the test model's one-word
// grammar that context alone would keep the next word from being decoded.)
std::vector<float> utterance() {
  std::vector<float> s = hello();
  s.resize(s.size() + 64'000, 0.0f);
  return s;
}

// One line per event: "P Mic 40000 HELLO", "F Loopback 60000 HELLO", "E Mic".
std::string describe(const TranscriptEvent& e) {
  if (const auto* p = e.get_if<TranscriptEvent::Partial>()) {
    return fmt::format("P {} {} {}", audio_source_name(p->source), p->at_us, p->text);
  }
  if (const auto* f = e.get_if<TranscriptEvent::Final>()) {
    return fmt::format("F {} {} {}", audio_source_name(f->source), f->at_us, f->text);
  }
  if (const auto* u = e.get_if<TranscriptEvent::EndOfUtterance>()) {
    return fmt::format("E {}", audio_source_name(u->source));
  }
  // A kind that no test expects still gives a line, so it breaks a comparison instead of
  // vanishing.
  return fmt::format("other kind {}", static_cast<int>(e.kind()));
}

// The stamp of the empty chunk that settle() pushes last.
constexpr std::int64_t kSettleAt = -1;

// The events received so far, without those of settle()'s empty chunk: the
// worker may still be handling it (a Partial while text is held).
std::vector<std::string> drain(EventReceiver& rx) {
  std::vector<std::string> out;
  // try_recv does not wait, so with a worker the caller has to settle() first or it misses events
  // still being made.
  while (auto e = rx.try_recv()) {
    // Events for which source_text() gives null have no stamp to compare, so they are kept.
    const SourceText* t = e->source_text();
    if (t == nullptr || t->at_us != kSettleAt) out.push_back(describe(*e));
  }
  return out;
}

std::vector<std::string> only(const std::vector<std::string>& lines, std::string_view source) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // The space before the name ties the match to the source field, as in "P Mic 40000 HELLO". The
    // order of the lines is kept.
    if (l.find(fmt::format(" {}", source)) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Pushes the samples in 20 ms chunks stamped from `at` on; gives the number
// of chunks and moves `at` past them.
std::size_t push_chunks(TranscriptionSession& s, AudioSource source, const std::vector<float>& samples,
                        std::int64_t& at) {
  std::size_t n = 0;
  // A last chunk shorter than 320 samples still moves the stamp by a full 20 ms, so the stamps
  // stay on an even grid and a following call carries on from it.
  for (std::size_t i = 0; i < samples.size(); i += kChunk, ++n, at += kChunkUs) {
    const std::size_t len = std::min(kChunk, samples.size() - i);
    auto pushed = s.push_audio(source, std::span<const float>(samples).subspan(i, len), at);
    EXPECT_TRUE(pushed) << pushed.error().message();
  }
  return n;
}

// The workers' hook: counts the items each source's worker took, remembers
// its thread, holds it while closed, and can throw instead.
class WorkerGate {
 public:
  LocalTranscriptionProvider::WorkerHook hook() {
    return [this](AudioSource source) {
      std::unique_lock lock(mutex_);
      const std::size_t i = source_index(source);
      // The item is counted and announced before the wait, so wait_taken() also sees an item that
      // is being held. The count therefore means taken, not decoded.
      ++taken_[i];
      threads_[i] = std::this_thread::get_id();
      cv_.notify_all();
      // Workers and the waiting test share one condition variable with different predicates, which
      // is why the notifications go to all waiters.
      cv_.wait(lock, [&] { return open_; });
      // The check comes after the gate opens and runs on the worker's own thread, so the exception
      // ends that worker just as a failing decoder would.
      if (throw_for_[i]) throw std::runtime_error("decoder failure");
    };
  }
  void hold() { set_open(false); }
  void release() { set_open(true); }
  void throw_for(AudioSource source) {
    std::lock_guard lock(mutex_);
    throw_for_[source_index(source)] = true;
  }
  // Waits until the source's worker took n items: then all before the n-th
  // have been handled.
  bool wait_taken(AudioSource source, int n) {
    std::unique_lock lock(mutex_);
    // Gives false after 120 s, so a stuck worker fails the test instead of hanging it. The
    // comparison is "at least" because the worker may already be past item n.
    return cv_.wait_for(lock, 120s, [&] { return taken_[source_index(source)] >= n; });
  }
  int taken(AudioSource source) {
    std::lock_guard lock(mutex_);
    return taken_[source_index(source)];
  }
  std::thread::id thread(AudioSource source) {
    std::lock_guard lock(mutex_);
    return threads_[source_index(source)];
  }

 private:
  void set_open(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    // Sent after the lock is released, so that a woken worker does not run into a mutex that is
    // still held.
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = true;
  // Indexed by source and guarded by mutex_. The counts are never reset, so they run on across the
  // sessions of one test, and a test that settles several sessions has to add the count it started
  // from.
  std::array<int, kSourceCount> taken_{};
  std::array<bool, kSourceCount> throw_for_{};
  std::array<std::thread::id, kSourceCount> threads_{};
};

std::set<int> thread_ids() { return bv::testing::live_thread_ids(); }

// The threads running now that were not among `before`. A detached worker's
// thread ends a moment after the worker reads as ended, so a thread of an
// earlier session may still be among `before` and go at any time: only the
// new ones are counted.
std::size_t threads_since(const std::set<int>& before) {
  std::size_t n = 0;
  for (int id : thread_ids()) n += !before.contains(id);
  return n;
}

// Whether every thread started since `before` has gone, waiting for it.
bool threads_since_end(const std::set<int>& before) {
  // Gives false if some of them are still there after 30 s.
  return bv::testing::poll_until([&] { return threads_since(before) == 0; }, std::chrono::steady_clock::now() + 30s);
}

class LocalSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalEngine::clear_cache();
    testing::install_test_model(folder_.path());
  }
  void TearDown() override { LocalEngine::clear_cache(); }

  // Builds a provider on the fixture's folder, catalogue and gate. Only with a limit does it write
  // to stats_; without one it keeps counters of its own, and stats_ tells nothing about the
  // session.
  LocalTranscriptionProvider provider(bool queued, std::optional<std::chrono::nanoseconds> limit = std::nullopt) {
    LocalTranscriptionProvider p(folder_.path(), catalogue_, system_clock());
    // with_queue_limit() takes the provider over and gives a new one, hence the assignment back to
    // p.
    if (limit) p = LocalTranscriptionProvider::with_queue_limit(std::move(p), *limit, stats_);
    p.set_queued(queued);
    p.set_worker_hook(gate_.hook());
    return p;
  }
  SessionPtr start(LocalTranscriptionProvider p, std::vector<AudioSource> sources,
                   std::vector<KeyTerm> terms = {}) {
    auto s = p.start_session(SessionConfig{std::move(sources), std::move(terms), {}, {}});
    EXPECT_TRUE(s) << s.error().message();
    // A failed start has been reported by the line above and then gives a null session.
    return s ? std::move(*s) : nullptr;
  }
  // Pushes a zero-length chunk after everything and waits until the worker
  // took it: then everything before it has been decoded.
  void settle(TranscriptionSession& s, AudioSource source, int pushed_items) {
    // The worker takes an item only after handling the one before it, so pushed_items + 1 taken
    // means that pushed_items are done. The caller must count hotword and end-of-utterance items
    // too and leave out chunks that the queue dropped; a number too low returns early and one too
    // high runs into the timeout.
    ASSERT_TRUE(s.push_audio(source, {}, kSettleAt));
    ASSERT_TRUE(gate_.wait_taken(source, pushed_items + 1));
  }

  TempDir folder_;
  std::shared_ptr<const ModelCatalogue> catalogue_ = std::make_shared<ModelCatalogue>(testing::offline_catalogue());
  std::shared_ptr<DecodeQueueStats> stats_ = std::make_shared<DecodeQueueStats>();
  WorkerGate gate_;  // outlives every session of a test
};

// Checks one source's events of utterances fed back to back from stamp
// `first` on, each utterance() long: per utterance, a Partial for every chunk
// from the first with text to the one before the endpoint, the Final at the
// endpoint chunk, EndOfUtterance, and nothing in the silence after it.
void expect_utterances(const std::vector<std::string>& lines, AudioSource source, std::int64_t first,
                       const std::vector<std::string>& texts) {
  const std::string name(audio_source_name(source));
  // The number of chunks, rounded up, times 20 ms: exactly how far push_chunks() moves the stamp
  // for one utterance.
  const std::int64_t length_us = static_cast<std::int64_t>((utterance().size() + kChunk - 1) / kChunk) * kChunkUs;
  std::size_t at = 0;
  for (std::size_t u = 0; u < texts.size(); ++u) {
    SCOPED_TRACE(fmt::format("utterance {}", u));
    const std::int64_t start = first + static_cast<std::int64_t>(u) * length_us;
    // Stays -1 until the first Partial is seen, because the chunk that first gives text is not
    // known beforehand. From then on it is the stamp that the next event must carry.
    std::int64_t expected_at = -1;
    std::size_t partials = 0;
    while (at < lines.size() && lines[at].starts_with("P ")) {
      int stamp = 0;
      char text[32] = {};
      char src[16] = {};
      // The widths 15 and 31 leave room for the terminating zero in the two buffers.
      ASSERT_EQ(std::sscanf(lines[at].c_str(), "P %15s %d %31s", src, &stamp, text), 3) << lines[at];
      EXPECT_EQ(src, name);
      EXPECT_EQ(text, texts[u]) << "the text did not change, and every chunk gives its Partial";
      if (expected_at >= 0) {
        EXPECT_EQ(stamp, expected_at) << "one Partial per fed chunk";
      }
      EXPECT_GT(stamp, start) << "the utterance starts from empty text";
      expected_at = stamp + kChunkUs;
      ++partials, ++at;
    }
    // The 1.2 s of silence before the endpoint alone covers 60 chunks, so this is a loose lower
    // bound.
    EXPECT_GT(partials, 10u);
    // Both closing lines have to exist before they are read below.
    ASSERT_LT(at + 1, lines.size());
    // expected_at is one chunk after the last Partial, so the Final takes the place of a Partial
    // for the endpoint chunk and does not come on top of one.
    EXPECT_EQ(lines[at], fmt::format("F {} {} {}", name, expected_at, texts[u]));
    EXPECT_EQ(lines[at + 1], fmt::format("E {}", name));
    EXPECT_LT(expected_at, start + length_us) << "the endpoint comes inside the utterance's silence";
    at += 2;
  }
  EXPECT_EQ(at, lines.size()) << "nothing after the last utterance";
}

TEST_F(LocalSessionTest, SpeechThenSilenceGivesPartialsPerChunkThenFinalAndEndOfUtteranceAndStartsAgainEmpty) {
  auto session = start(provider(true, 10s + 120ms), {AudioSource::Mic});
  ASSERT_TRUE(session);
  // Starting at one second instead of zero shows that the stamps in the events are the caller's
  // and not counted from the start of the session.
  std::int64_t at = 1'000'000;
  int items = 0;
  for (int u = 0; u < 2; ++u) items += static_cast<int>(push_chunks(*session, AudioSource::Mic, utterance(), at));
  settle(*session, AudioSource::Mic, items);
  expect_utterances(drain(session->events()), AudioSource::Mic, 1'000'000, {"HELLO", "HELLO"});
  EXPECT_EQ(stats_->dropped_samples.load(), 0u);
  // Entry 0 belongs to the microphone; it is back at zero once the worker has taken the last
  // chunk.
  EXPECT_EQ(stats_->queued_samples[0].load(), 0u);
}

// The silence that closes a gated source's utterance, handed over at once in
// 100 ms pieces as long as the end rule together, ends the utterance within
// those pieces at every trailing silence the setting allows: the Final never
// waits for more audio, and the pieces after it give nothing.
TEST_F(LocalSessionTest, TheClosingSilenceInShortPiecesEndsTheUtteranceAtEveryEndpointSetting) {
  constexpr std::size_t kPiece = 1'600;  // 100 ms
  for (const auto& [setting, pieces] : {std::pair{"0.3", 3}, std::pair{"1.2", 12}, std::pair{"2.4", 24}}) {
    SCOPED_TRACE(setting);
    LocalEngine::clear_cache();  // the setting is read when the recognizer is made
    const char* old = std::getenv("BRISVANDER_ASR_ENDPOINT_S");
    // The old value is copied because the setenv call below may change or free the string that
    // getenv points to.
    const std::optional<std::string> kept = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("BRISVANDER_ASR_ENDPOINT_S", setting, 1);
    auto session = start(provider(true, 10s + 120ms), {AudioSource::Mic});
    // The recognizer has been made by now, so the variable can go back at once. Doing it before
    // the assertion keeps a failed start from leaving the setting behind for other tests.
    if (kept) {
      ::setenv("BRISVANDER_ASR_ENDPOINT_S", kept->c_str(), 1);
    } else {
      ::unsetenv("BRISVANDER_ASR_ENDPOINT_S");
    }
    ASSERT_TRUE(session);
    // The gate still holds the counts from the earlier settings, so settle() needs them as a base.
    const int base = gate_.taken(AudioSource::Mic);
    std::int64_t at = 1'000'000;
    int items = static_cast<int>(push_chunks(*session, AudioSource::Mic, hello(), at));
    // Each piece has a stamp of its own here, to tell which one ended it.
    const std::int64_t closing_at = at;
    for (int i = 0; i < pieces; ++i, ++items)
      ASSERT_TRUE(session->push_audio(AudioSource::Mic, std::vector<float>(kPiece, 0.0f), closing_at + i));
    settle(*session, AudioSource::Mic, base + items);
    const auto lines = drain(session->events());
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    ASSERT_GE(lines.size(), 2u) << all;
    int stamp = 0;
    // The Final has to be the second last line, directly before the end of the utterance.
    ASSERT_EQ(std::sscanf(lines[lines.size() - 2].c_str(), "F Mic %d HELLO", &stamp), 1) << all;
    // The pieces carry the stamps closing_at to closing_at + pieces - 1. With the setting 0.3 that
    // is three stamps, and a Final on the third piece has closing_at + 2.
    EXPECT_LE(stamp, closing_at + pieces - 1) << "within the pieces" << all;
    EXPECT_EQ(lines.back(), "E Mic") << "and nothing after it";
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("F "); }), 1)
        << all;
    std::printf("end rule %s s: the Final at piece %lld of %d\n", setting,
                static_cast<long long>(stamp - closing_at + 1), pieces);
    session.reset();
  }
}

TEST_F(LocalSessionTest, InlineModeGivesTheSameEventsAsQueuedMode) {
  std::vector<float> audio = utterance();
  const std::vector<float> again = utterance();
  audio.insert(audio.end(), again.begin(), again.end());
  audio.insert(audio.end(), hello().begin(), hello().end());  // an utterance left open
  audio.resize(audio.size() + 8'000, 0.0f);                    // short of the endpoint

  // Without a limit a full queue makes push_chunks() wait instead of dropping, so both modes
  // decode exactly the same samples.
  auto queued = start(provider(true), {AudioSource::Loopback});
  std::int64_t at = 0;
  const int items = static_cast<int>(push_chunks(*queued, AudioSource::Loopback, audio, at));
  settle(*queued, AudioSource::Loopback, items);
  const std::vector<std::string> from_queue = drain(queued->events());

  auto inline_session = start(provider(false), {AudioSource::Loopback});
  at = 0;
  push_chunks(*inline_session, AudioSource::Loopback, audio, at);
  // Inline decoding is done when the push returns, so there is nothing to wait for. The empty
  // chunk is pushed only to give both sessions the same input.
  ASSERT_TRUE(inline_session->push_audio(AudioSource::Loopback, {}, kSettleAt));
  const std::vector<std::string> from_inline = drain(inline_session->events());

  EXPECT_EQ(from_inline, from_queue);
  // Keeps two results that are equal only because both are nearly empty from passing.
  ASSERT_GT(from_inline.size(), 30u);
  EXPECT_TRUE(from_inline.back().starts_with("P Loopback")) << "the open utterance's text is held";
  // Only the loopback source was opened, so no worker may have run for the microphone.
  EXPECT_EQ(gate_.taken(AudioSource::Mic), 0);

  // Finishing discards the open utterance: no Final for it.
  for (TranscriptionSession* s : {queued.get(), inline_session.get()}) {
    ASSERT_TRUE(std::move(*s).finish());
    for (const std::string& line : drain(s->events())) EXPECT_FALSE(line.starts_with("F ")) << line;
  }
}

TEST_F(LocalSessionTest, BothSourcesDecodeOnTheSharedRecognizerFromTheirOwnWorkers) {
  auto session = start(provider(true, 10s + 120ms), {AudioSource::Mic, AudioSource::Loopback});
  const std::vector<float> audio = utterance();
  gate_.hold();  // both workers take their first chunk and wait, so they run side by side after
  std::int64_t mic_at = 0;
  // The offset of 7 µs gives each source stamps of its own, so an event stamped from the other
  // source's chunk would fail the check below.
  std::int64_t loop_at = 7;
  int items = 0;
  for (std::size_t i = 0; i < audio.size(); i += kChunk, ++items, mic_at += kChunkUs, loop_at += kChunkUs) {
    const auto part = std::span<const float>(audio).subspan(i, std::min(kChunk, audio.size() - i));
    ASSERT_TRUE(session->push_audio(AudioSource::Mic, part, mic_at));
    ASSERT_TRUE(session->push_audio(AudioSource::Loopback, part, loop_at));
  }
  // Both workers must have reached the gate before it opens, or one could finish its audio before
  // the other has begun.
  ASSERT_TRUE(gate_.wait_taken(AudioSource::Mic, 1));
  ASSERT_TRUE(gate_.wait_taken(AudioSource::Loopback, 1));
  gate_.release();
  settle(*session, AudioSource::Mic, items);
  settle(*session, AudioSource::Loopback, items);

  const std::vector<std::string> lines = drain(session->events());
  // Events of the two sources may mix in any order in the one channel, so each source is checked
  // by itself.
  expect_utterances(only(lines, "Mic"), AudioSource::Mic, 0, {"HELLO"});
  expect_utterances(only(lines, "Loopback"), AudioSource::Loopback, 7, {"HELLO"});
  EXPECT_NE(gate_.thread(AudioSource::Mic), gate_.thread(AudioSource::Loopback));
  EXPECT_NE(gate_.thread(AudioSource::Mic), std::this_thread::get_id());
}

std::vector<std::string> finals(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    // Takes the text after the last space, which is enough because the test words are single
    // words.
    if (l.starts_with("F ")) out.push_back(l.substr(l.rfind(' ') + 1));
  }
  return out;
}

// An utterance ended by the caller is given the rule's silence after the
// audio queued before, but the silence is no audio of the source: with the
// queue nearly full it pushes no queued speech out, and neither the backlog
// nor the seconds heard count it.
TEST_F(LocalSessionTest, AnUtteranceEndedAfterQueuedSpeechTakesNoRoomFromItAndIsNotCountedAsAudio) {
  std::vector<float> speech = hello();
  speech.resize(speech.size() + 4'800, 0.0f);  // 0.3 s of its own trailing silence, under the rule
  // Room for the speech and half a second more: not for the rule's 1.2 s.
  const auto limit = std::chrono::microseconds((speech.size() + 8'000) * 1'000'000 / 16'000);
  auto session = start(provider(true, limit), {AudioSource::Mic});
  // Held so that the speech is still queued when the end arrives, which is the moment it could be
  // pushed out.
  gate_.hold();
  std::int64_t at = 1'000'000;
  int items = static_cast<int>(push_chunks(*session, AudioSource::Mic, speech, at));
  // No chunk has this stamp, so a Final that carries it can only come from end_utterance().
  const std::int64_t ended_at = at + 7;
  ASSERT_TRUE(session->end_utterance(AudioSource::Mic, 1'200'000, ended_at));
  // The end of the utterance is a single item in the queue and settle() has to count it.
  ++items;
  EXPECT_EQ(stats_->dropped_samples.load(), 0u) << "no queued speech pushed out";
  // At most and not equal, because the worker may already have taken the first chunk and be
  // holding it at the gate.
  EXPECT_LE(stats_->queued_samples[0].load(), speech.size()) << "the silence is no backlog";
  gate_.release();
  settle(*session, AudioSource::Mic, items);
  const auto lines = drain(session->events());
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_EQ(finals(lines), std::vector<std::string>{"HELLO"}) << all;
  EXPECT_NE(std::find(lines.begin(), lines.end(), fmt::format("F Mic {} HELLO", ended_at)), lines.end())
      << "ended by the silence it was given" << all;
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals);
  EXPECT_DOUBLE_EQ(totals->audio_seconds, static_cast<double>(speech.size()) / 16000.0) << "only the audio heard";
  EXPECT_EQ(stats_->dropped_samples.load(), 0u);
}

TEST_F(LocalSessionTest, KeyTermsTakeEffectAfterTheAudioQueuedBeforeAndAnEmptyListGoesBackToPlainStreams) {
  // Each utterance is longer than 4 s, so three of them would not fit into the 10.12 s used
  // elsewhere. With 60 s nothing is dropped.
  auto session = start(provider(true, 60s), {AudioSource::Mic});
  // Everything is queued before any of it is decoded, so the change of key terms can only take
  // effect through its place in the queue.
  gate_.hold();
  std::int64_t at = 0;
  int items = static_cast<int>(push_chunks(*session, AudioSource::Mic, utterance(), at));
  ASSERT_TRUE(session->set_key_terms({{"yellow", 1.0f}}));
  // The 1 stands for the hotwords item that set_key_terms() puts into the queue between the
  // chunks; the empty list below adds one as well.
  items += 1 + static_cast<int>(push_chunks(*session, AudioSource::Mic, utterance(), at));
  ASSERT_TRUE(session->set_key_terms({}));
  items += 1 + static_cast<int>(push_chunks(*session, AudioSource::Mic, utterance(), at));
  gate_.release();
  settle(*session, AudioSource::Mic, items);
  // The audio is the same three times over, so the word changes only with the key terms in force
  // at that point.
  EXPECT_EQ(finals(drain(session->events())), (std::vector<std::string>{"HELLO", "YELLOW", "HELLO"}));
  EXPECT_EQ(stats_->dropped_samples.load(), 0u);
}

TEST_F(LocalSessionTest, InitialKeyTermsAndAnInlineRebuildDropTheOpenUtteranceWithoutAFinal) {
  auto session = start(provider(false), {AudioSource::Mic}, {{"yellow", 1.0f}});
  std::int64_t at = 0;
  push_chunks(*session, AudioSource::Mic, hello(), at);
  std::vector<std::string> lines = drain(session->events());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" YELLOW")) << lines.back();

  ASSERT_TRUE(session->set_key_terms({{"!!!", 1.0f}}));  // nothing left of it: a plain stream
  // These 3 s of silence would end the utterance with a Final if its text had survived the
  // rebuild.
  push_chunks(*session, AudioSource::Mic, std::vector<float>(48'000, 0.0f), at);
  EXPECT_EQ(drain(session->events()), std::vector<std::string>{}) << "the open utterance is dropped unspoken";
  push_chunks(*session, AudioSource::Mic, utterance(), at);
  EXPECT_EQ(finals(drain(session->events())), std::vector<std::string>{"HELLO"});
}

TEST_F(LocalSessionTest, AtTheFinishTheTextOfTheOpenUtteranceBecomesTheFinal) {
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "queued" : "inline");
    auto session = start(provider(queued), {AudioSource::Mic, AudioSource::Loopback});
    ASSERT_TRUE(session);
    // The word without the silence that would end it; the other source only silence.
    std::int64_t at = 0;
    push_chunks(*session, AudioSource::Mic, hello(), at);
    // By now the stamp has moved past the last chunk, so one chunk is taken off to get the stamp
    // of the last Partial.
    const std::string held = fmt::format("P Mic {} HELLO", at - kChunkUs);
    push_chunks(*session, AudioSource::Loopback, std::vector<float>(16'000, 0.0f), at);
    bool seen = false;
    // Waiting for this very Partial works in both modes without the gate. It also empties the
    // channel, so whatever is read after the finish was made by the finish.
    while (!seen) {
      auto e = session->events().recv_timeout(60s);
      ASSERT_TRUE(e) << "no Partial for the last chunk";
      seen = describe(*e) == held;
    }
    // Finished but not yet freed: its events hold what the finish delivered.
    ASSERT_TRUE(std::move(*session).finish());
    // Cutting the six characters "P Mic " leaves the stamp and the text, so the Final repeats the
    // last Partial's. The loopback source heard only silence and gives nothing.
    EXPECT_EQ(drain(session->events()), (std::vector<std::string>{"F Mic " + held.substr(6), "E Mic"}));
  }
}

TEST_F(LocalSessionTest, AnOverflowWhileTextIsHeldGivesTheFinalStampedWithTheFirstChunkAfterTheGap) {
  auto session = start(provider(true, 10s + 120ms), {AudioSource::Mic});
  std::int64_t at = 0;
  int items = static_cast<int>(push_chunks(*session, AudioSource::Mic, hello(), at));
  settle(*session, AudioSource::Mic, items);
  // The empty chunk that settle() pushed is an item too.
  ++items;
  std::vector<std::string> before = drain(session->events());
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(before.back().ends_with(" HELLO"));

  // The worker takes the next chunk and stops at the gate. The queue is then empty, and the eleven
  // chunks that follow stay in it untouched.
  gate_.hold();
  const std::vector<float> pause(kChunk, 0.0f);
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, pause, 500'000));  // taken and held
  ASSERT_TRUE(gate_.wait_taken(AudioSource::Mic, items + 1));
  // Eleven one-second chunks: the eleventh drops the six oldest. Each starts
  // with the word, so decoding on from the first kept one gives text at once.
  std::vector<float> second = hello();
  second.resize(16'000, 0.0f);
  for (std::int64_t k = 1; k <= 11; ++k) {
    ASSERT_TRUE(session->push_audio(AudioSource::Mic, second, 1'000'000 * k)) << "a held worker never blocks a push";
  }
  // Eleven seconds are over the 10.12 s budget and the queue is trimmed to at most half of it: six
  // chunks of 16,000 samples go and five stay.
  EXPECT_EQ(stats_->dropped_samples.load(), 96'000u);
  EXPECT_EQ(stats_->queued_samples[0].load(), 80'000u);
  gate_.release();
  // Six more items reach the worker: the pause and the five chunks that were kept. The dropped
  // ones are never taken, so they must not be counted.
  settle(*session, AudioSource::Mic, items + 6);

  const std::vector<std::string> after = drain(session->events());
  ASSERT_GE(after.size(), 4u);
  // The pause was taken before the gap, so it still belongs to the old text and gives an ordinary
  // Partial.
  EXPECT_EQ(after[0], "P Mic 500000 HELLO");
  EXPECT_EQ(after[1], "F Mic 7000000 HELLO") << "stamped with the first chunk after the gap";
  EXPECT_EQ(after[2], "E Mic");
  // The library may end that chunk's utterance at once: either way its word
  // is decoded from the chunk itself, as the stream was just reset.
  EXPECT_TRUE(after[3] == "P Mic 7000000 HELLO" || after[3] == "F Mic 7000000 HELLO") << after[3];
}

TEST_F(LocalSessionTest, AModelWhoseWordIsAFillerGivesNoEventAtAll) {
  TempDir made;
  // Makes a model like the test one, except that the word it knows is "um".
  ASSERT_EQ(testing::run_program({BV_PYTHON, testing::kModelScript.string(), (made / "m").string(), "--word=um"}), 0);
  TempDir other;
  static std::vector<std::string> digests;  // the catalogue's views point into them
  digests.clear();
  for (const SpeechModelFile& f : kSpeechModelFiles) {
    const std::string body = testing::read_bytes(made / "m" / f.name);
    testing::write_bytes(other / kSpeechModelDirName / f.name, body);
    digests.push_back(sha256_hex(body));
  }
  SpeechModelSource source;
  source.files.clear();
  // A second loop, because a growing vector moves its strings: a view taken while digests were
  // still being added could end up pointing to freed memory.
  for (std::size_t i = 0; i < kSpeechModelFiles.size(); ++i) {
    // Names and sizes are those of the built-in list; only the digests are replaced to fit the
    // files made here.
    source.files.push_back({kSpeechModelFiles[i].name, digests[i], kSpeechModelFiles[i].size});
  }
  ModelCatalogue::ensure_bpe_vocab(other / kSpeechModelDirName / "tokens.txt",
                                   testing::read_bytes(made / "m" / "test.vocab"));
  LocalTranscriptionProvider p(other.path(), std::make_shared<ModelCatalogue>(source), system_clock());
  auto session = start(std::move(p), {AudioSource::Mic});
  ASSERT_TRUE(session);

  // The word is "UM": the recognizer holds it (the same audio through the
  // library directly) but the session shows nothing.
  auto direct = LocalEngine::load(other.path(), ModelCatalogue(source), system_clock());
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(testing::decode(*direct, hello(), 2.0).text, "UM");
  std::int64_t at = 0;
  for (int u = 0; u < 2; ++u) push_chunks(*session, AudioSource::Mic, utterance(), at);
  // The provider is not in queued mode, so each push has decoded its chunk on return and nothing
  // can still be on its way.
  EXPECT_EQ(drain(session->events()), std::vector<std::string>{});
}

TEST(LoneFillerWord, Table) {
  const std::vector<std::pair<const char*, bool>> cases{
      {"UM", true},     {"The.", true},   {"...", true},    {"I'm", false},     {"OK", false},
      {"um yes", false}, {"", false},      {" \t\n", false}, {"  hmm  ", true},  {"\"Uh,\"", true},
      {"HMMM", false},  {"a", true},      {"I", true},      {"1", false},       {"but?", true},
      {"\u00bfoh?", true}, {"\u00c9t\u00e9", false}, {"mm\u2026", true}, {"\u3000um\u3000", true},
      {"and-so", false}, {"tHe", true},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_lone_filler_word(text), want) << '"' << text << '"';
}

TEST(ResultText, OnlyTheTopLevelTextStringOfWellFormedJsonCounts) {
  // The whole document has to be well formed, so an error after the text still voids it. Of two
  // "text" keys the last decides: "a" then "b" gives "b", while "a" then 1 gives nothing. Refused
  // as well are lone surrogates, raw control characters and bytes that are not valid UTF-8, such
  // as the overlong C0 AF and the encoded surrogate ED A0 80.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {R"({ "text": "HELLO", "tokens": [" HELLO"], "timestamps": [0.00], "segment": 0, "is_final": false})",
       "HELLO"},
      {R"({"text": ""})", ""},
      {R"({"tokens": ["text"], "words": {"text": "x"}})", std::nullopt},
      {R"({"text": 5})", std::nullopt},
      {R"({"text": {"text": "x"}})", std::nullopt},
      {R"({"text": null})", std::nullopt},
      {R"({"text": "a", "text": "b"})", "b"},
      {R"({"text": "a", "text": 1})", std::nullopt},
      {R"({"text": "Z\u00fcrich \ud83d\ude00 \"q\" \\ \/ \t"})", "Z\xc3\xbcrich \xf0\x9f\x98\x80 \"q\" \\ / \t"},
      {"{\"text\": \"Z\xc3\xbcrich\"}", "Z\xc3\xbcrich"},
      {R"({"text": "HELLO"} trailing)", std::nullopt},
      {R"({"text": "HEL)", std::nullopt},
      {R"({"text": "x\ud800"})", std::nullopt},
      {R"({"text": "x\udc00"})", std::nullopt},
      {R"({"text": "x\q"})", std::nullopt},
      {"{\"text\": \"a\tb\"}", std::nullopt},
      {"{\"text\": \"\xff\"}", std::nullopt},
      {"{\"text\": \"\xc0\xaf\"}", std::nullopt},
      {"{\"text\": \"\xed\xa0\x80\"}", std::nullopt},
      {R"({"text": "x", "n": [01]})", std::nullopt},
      {R"({"text": "x", "n": [1.]})", std::nullopt},
      {R"({"text": "x", "n": [-]})", std::nullopt},
      {R"({"text": "x", "n": [1e]})", std::nullopt},
      {R"({"text": "x", "n": [-0.5e+3, 12, 1E-2, true, false, null, {}, []]})", "x"},
      {R"({"text": "x",})", std::nullopt},
      {R"({"text" "x"})", std::nullopt},
      {R"([1, 2,])", std::nullopt},
      {" \n\t{\"text\":\"x\"}\r\n ", "x"},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"(["text", "HELLO"])", std::nullopt},
      {R"("text")", std::nullopt},
      {std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  for (const auto& [json, want] : cases) {
    EXPECT_EQ(result_text(json), want) << json;
    // The same verdict as a full JSON parser's.
    std::optional<std::string> parsed;
    if (nlohmann::json::accept(json)) {
      // The expected value is worked out again with an independent parser, which also guards the
      // table itself against a wrong entry.
      const auto doc = nlohmann::json::parse(json);
      if (doc.is_object() && doc.contains("text") && doc["text"].is_string()) parsed = doc["text"].get<std::string>();
    }
    if (json.size() < 100) {
      EXPECT_EQ(result_text(json), parsed) << json;
    }
  }
}

TEST(EmissionTable, ResultAndEndpointDecideTheEvents) {
  // A filler is treated like empty text: no event, and a silent reset at the endpoint. An
  // unreadable result is told apart from an empty one only at the endpoint, where it also ends the
  // utterance.
  const std::vector<std::tuple<std::optional<std::string>, bool, Emission>> cases{
      {"HELLO", false, Emission::Partial},  {"HELLO", true, Emission::FinalThenEnd},
      {"", false, Emission::None},          {"", true, Emission::Reset},
      {"Um.", false, Emission::None},       {"Um.", true, Emission::Reset},
      {std::nullopt, false, Emission::None}, {std::nullopt, true, Emission::ResetThenEnd},
  };
  for (const auto& [text, endpoint, want] : cases) {
    EXPECT_EQ(emission_for(text, endpoint), want) << text.value_or("<unreadable>") << " " << endpoint;
  }
}

// The real library, with only the result read replaced by one that gives no
// JSON: decoding and the endpoint rule stay the library's.
sherpa::Api g_unreadable_api;

TEST_F(LocalSessionTest, AnUnreadableResultGivesNoTextAndAtTheEndpointResetsAndEndsTheUtterance) {
  auto real = LocalEngine::load(folder_.path(), *catalogue_, system_clock());
  ASSERT_TRUE(real);
  // A copy of the real function table, so replacing entries does not touch the recognizer that
  // other handles use. It is a global because the handle below is given its address.
  g_unreadable_api = (*real)->api();
  g_unreadable_api.GetOnlineStreamResultAsJson = [](const sherpa::OnlineRecognizer*, const sherpa::OnlineStream*) {
    return static_cast<const char*>("{\"tokens\": []}");
  };
  // The replaced result is a string literal and must not be passed to the library's own release
  // function.
  g_unreadable_api.DestroyOnlineStreamResultJson = [](const char*) {};
  g_unreadable_api.DestroyOnlineRecognizer = [](const sherpa::OnlineRecognizer*) {};  // the real handle frees it
  // Both handles refer to the same native recognizer, so the real one has to outlive this one. The
  // order of declaration sees to that, as locals are destroyed in reverse.
  auto patched = std::make_shared<const RecognizerHandle>(&g_unreadable_api, (*real)->get());

  auto [tx, rx] = make_event_channel();
  AudioSecondsCounter seconds;
  LocalStream stream(patched, "");
  std::int64_t at = 0;
  std::vector<float> audio = hello();
  audio.resize(audio.size() + 32'000, 0.0f);  // past the 1.2 s rule, short of the 2.4 s one
  for (std::size_t i = 0; i < audio.size(); i += kChunk, at += kChunkUs) {
    stream.feed(tx, seconds, AudioSource::Mic, std::span<const float>(audio).subspan(i, std::min(kChunk, audio.size() - i)),
                at);
  }
  // The 2 s of silence reach the endpoint once. The word was decoded, but since its result cannot
  // be read there is neither a Partial nor a Final.
  EXPECT_EQ(drain(rx), std::vector<std::string>{"E Mic"});
  stream.flush_final(tx, AudioSource::Mic, at);
  EXPECT_EQ(drain(rx), std::vector<std::string>{}) << "an unreadable result is never flushed as final";
}

TEST_F(LocalSessionTest, PushErrorsNameTheSource) {
  for (const bool queued : {false, true}) {
    SCOPED_TRACE(queued ? "queued" : "inline");
    auto mic_only = start(provider(queued), {AudioSource::Mic});
    const std::vector<float> audio(kChunk, 0.0f);
    auto pushed = mic_only->push_audio(AudioSource::Loopback, audio, 0);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error().message(), "transcription protocol error: no open stream for Loopback");
    EXPECT_TRUE(mic_only->push_audio(AudioSource::Mic, audio, 0));

    // A session without sources is valid: it starts, accepts key terms and finishes with zero
    // totals, and only its pushes are refused.
    auto none = start(provider(queued), {});
    for (AudioSource source : kAllSources) {
      auto r = none->push_audio(source, audio, 0);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), TranscriptionError::protocol(fmt::format("no open stream for {}", audio_source_name(source))));
    }
    EXPECT_TRUE(none->set_key_terms({{"Kubernetes", 1.0f}}));
    EXPECT_EQ(finish_session(std::move(none)), (SessionTotals{0.0, 0}));

    // After finish nothing is open any more.
    ASSERT_TRUE(std::move(*mic_only).finish());
    auto late = mic_only->push_audio(AudioSource::Mic, audio, 0);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "transcription protocol error: no open stream for Mic");
  }
}

TEST_F(LocalSessionTest, AWorkerThatEndsByAnExceptionClosesItsQueueAndItsSourceStopsTakingAudio) {
  auto session = start(provider(true, 10s + 120ms), {AudioSource::Mic, AudioSource::Loopback});
  gate_.throw_for(AudioSource::Mic);
  const std::vector<float> audio(kChunk, 0.0f);
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, audio, 0));
  // The hook counts the item before it throws, so this returns although the worker is only about
  // to end.
  ASSERT_TRUE(gate_.wait_taken(AudioSource::Mic, 1));
  TranscriptionResult<void> pushed;
  // The queue is closed a moment after the exception, and until then pushes may still succeed. The
  // loop tries every millisecond until one is refused and gives up after 10,000 tries.
  for (int i = 0; i < 10'000 && pushed; ++i) {
    std::this_thread::sleep_for(1ms);
    pushed = session->push_audio(AudioSource::Mic, audio, 20'000);
  }
  ASSERT_FALSE(pushed) << "the dead worker's queue is closed";
  EXPECT_EQ(pushed.error().message(), "transcription protocol error: the decoder for Mic stopped");
  auto ended = session->end_utterance(AudioSource::Mic, 1'200'000, 40'000);
  ASSERT_FALSE(ended) << "an end is refused as a push is";
  EXPECT_EQ(ended.error().message(), "transcription protocol error: the decoder for Mic stopped");
  // Chunks accepted while the worker was ending are discarded when the queue closes, so they do
  // not stay behind as backlog.
  EXPECT_EQ(stats_->queued_samples[0].load(), 0u);

  std::int64_t at = 0;
  const int items = static_cast<int>(push_chunks(*session, AudioSource::Loopback, utterance(), at));
  settle(*session, AudioSource::Loopback, items);
  EXPECT_EQ(finals(drain(session->events())), std::vector<std::string>{"HELLO"}) << "the other source decodes on";
  EXPECT_TRUE(finish_session(std::move(session)));
}

TEST_F(LocalSessionTest, AZeroSamplePushAddsNoSecondsButGivesAPartialWhileTextIsHeld) {
  auto session = start(provider(false), {AudioSource::Mic});
  std::int64_t at = 0;
  push_chunks(*session, AudioSource::Mic, hello(), at);
  // Throws away the Partials of the word, so that the next drain shows only what the empty push
  // gave.
  drain(session->events());
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, {}, 123'456'789));
  EXPECT_EQ(drain(session->events()), std::vector<std::string>{"P Mic 123456789 HELLO"});
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals);
  // The empty chunk gave an event but adds no time, so the total is exactly the length of the
  // word.
  EXPECT_DOUBLE_EQ(totals->audio_seconds, static_cast<double>(hello().size()) / 16000.0);
}

TEST_F(LocalSessionTest, TotalsCloudSecondsAndTheCloudSwitch) {
  LocalTranscriptionProvider p = provider(true);
  EXPECT_TRUE(p.is_local());
  auto at_once = start(p, {AudioSource::Mic, AudioSource::Loopback});
  // Finished before any audio was pushed, so both totals are zero.
  EXPECT_EQ(finish_session(std::move(at_once)), (SessionTotals{0.0, 0}));

  auto session = start(provider(false), {AudioSource::Mic});
  // Switched off and on around a push to show that a local session takes audio either way and
  // never counts cloud seconds.
  session->set_cloud_allowed(false);
  std::int64_t at = 0;
  ASSERT_TRUE(session->push_audio(AudioSource::Mic, std::vector<float>(48'000, 0.0f), at));
  session->set_cloud_allowed(true);
  EXPECT_EQ(session->cloud_seconds(), 0.0);
  EXPECT_TRUE(session->push_audio(AudioSource::Mic, {}, at)) << "still taking audio";
  auto totals = finish_session(std::move(session));
  ASSERT_TRUE(totals);
  // 48,000 samples at 16 kHz are 3 s; the empty push adds none.
  EXPECT_DOUBLE_EQ(totals->audio_seconds, 3.0);
  EXPECT_EQ(totals->dropped_chunks, 0u);
}

TEST_F(LocalSessionTest, ADroppedSessionDiscardsItsQueuedAudioAndLeavesNoWorker) {
  // A first session loads the recognizer, so the threads the library starts are already part of
  // the list below and only workers count as new.
  finish_session(start(provider(true), {AudioSource::Mic}));  // the recognizer and its threads are up
  const std::set<int> before = thread_ids();
  auto session = start(provider(true, 10s + 120ms), {AudioSource::Mic, AudioSource::Loopback});
  // One worker for each source.
  EXPECT_EQ(threads_since(before), 2u);

  gate_.hold();
  std::int64_t at = 0;
  push_chunks(*session, AudioSource::Mic, utterance(), at);
  ASSERT_TRUE(gate_.wait_taken(AudioSource::Mic, 1));
  ASSERT_GT(stats_->queued_samples[0].load(), 0u);
  // Dropped on another thread, so that this one stays free to open the gate even if the drop waits
  // for the held worker.
  std::thread dropper([&] { session.reset(); });
  while (stats_->queued_samples[0].load() != 0) std::this_thread::yield();  // the drop closed the queue
  // Opened only after the queue was emptied. Opened earlier, the worker could take a second chunk
  // and the count below would no longer be 1.
  gate_.release();
  dropper.join();
  EXPECT_EQ(gate_.taken(AudioSource::Mic), 1) << "the queued audio was discarded, not decoded";
  EXPECT_TRUE(threads_since_end(before));
}

TEST_F(LocalSessionTest, ASourceListedTwiceKeepsOneStreamAndOneWorker) {
  finish_session(start(provider(true), {AudioSource::Mic}));
  const std::set<int> before = thread_ids();
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "queued" : "inline");
    // The second listing replaces the stream of the first, so queued mode ends up with one worker
    // and inline mode with none.
    auto session = start(provider(queued), {AudioSource::Mic, AudioSource::Mic});
    EXPECT_EQ(threads_since(before), queued ? 1u : 0u) << "the earlier worker was joined";
    std::int64_t at = 0;
    const int items = static_cast<int>(push_chunks(*session, AudioSource::Mic, utterance(), at));
    // Only a worker needs waiting for; inline audio is decoded when the push returns.
    if (queued) settle(*session, AudioSource::Mic, items);
    expect_utterances(drain(session->events()), AudioSource::Mic, 0, {"HELLO"});
    EXPECT_TRUE(finish_session(std::move(session)));
    EXPECT_TRUE(threads_since_end(before));
  }
}

TEST_F(LocalSessionTest, AMissingModelThatCannotBeFetchedFailsTheStartWithNoThreads) {
  SpeechModelSource s = testing::test_model().source();
  s.mirrors = {"https://mirror.test"};
  s.upstream_base = "https://hub.test/model";
  // Stands in for the network with a failure that is final, so the start fails with ModelFetch and
  // no request leaves the process.
  s.fetch = [](const egress::FetchRequest&, const egress::FetchProgress&, const egress::FetchCancel&) -> egress::FetchResult {
    return std::unexpected(egress::FetchError{egress::FetchErrorKind::Permanent, "no route"});
  };
  TempDir empty;
  LocalTranscriptionProvider p(empty.path(), std::make_shared<ModelCatalogue>(std::move(s)), system_clock());
  p.set_queued(true);
  const std::set<int> before = thread_ids();
  auto started = p.start_session(SessionConfig{{AudioSource::Mic}, {}, {}, {}});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), TranscriptionError::Kind::ModelFetch) << started.error().message();
  // A start that fails on the model must not leave a worker behind.
  EXPECT_EQ(threads_since(before), 0u);
}

TEST(LocalProvider, QueueLimitAndCountersOfTheLiveSetup) {
  // The folder does not have to exist, since making a provider does not load the model.
  LocalTranscriptionProvider p("/nonexistent");
  EXPECT_FALSE(p.queued());
  EXPECT_FALSE(p.queue_limit());
  ASSERT_TRUE(p.stats());
  p.set_queued(true);
  auto live = std::make_shared<DecodeQueueStats>();
  // Keeps the queued mode set on p while adding the limit and the shared counters. p has been
  // moved from and is not used again.
  LocalTranscriptionProvider q = LocalTranscriptionProvider::with_queue_limit(std::move(p), 10s + 120ms, live);
  EXPECT_TRUE(q.queued());
  EXPECT_EQ(q.queue_limit(), std::chrono::nanoseconds(10s + 120ms));
  EXPECT_EQ(q.stats(), live);
  EXPECT_EQ(DecodeQueue::budget_samples_for(*q.queue_limit()), 161'920u);
}

TEST(Dither, TheGeneratorStartsFromTheSeedAndAdvancesBeforeTheFirstSample) {
  std::uint32_t state = kDitherSeed;
  const std::array<float, 1> in{0.5f};
  std::array<float, 1> out{};
  apply_dither(state, in, out);
  EXPECT_EQ(state, 0x510C4619u) << "one xorshift step (13, 17, 5) from 0x9E3779B9";
  // The state is scaled by 2^-32 to a fraction and then spread over -1 to 1. 0x510C4619 is about
  // 0.3166 of 2^32, so the noise is (0.6332 - 1) * 0.00003, or about -0.000011. The comparison is
  // exact, so the implementation has to compute in float in the same way.
  const float noise = (static_cast<float>(0x510C4619u) * 0x1p-32f * 2.0f - 1.0f) * 0.00003f;
  EXPECT_EQ(out[0], noise + 0.5f);
}

TEST(Dither, NoiseStaysWithinTheAmplitudeAndNonFiniteSamplesCountAsSilence) {
  std::uint32_t state = kDitherSeed;
  std::vector<float> zeros(1'000'000, 0.0f);
  std::vector<float> noise(zeros.size());
  apply_dither(state, zeros, noise);
  float lo = 0, hi = 0;
  double sum = 0;
  for (float v : noise) {
    lo = std::min(lo, v), hi = std::max(hi, v), sum += v;
  }
  EXPECT_GE(lo, -kDitherAmplitude);
  // Inclusive on both sides, because states close to either end round to exactly -1 or 1 in float.
  EXPECT_LE(hi, kDitherAmplitude);
  EXPECT_LT(hi - lo, 2 * kDitherAmplitude);
  EXPECT_GT(hi - lo, 1.9f * kDitherAmplitude) << "the noise spans its range";
  // The limit is a thirtieth of the amplitude, so a lasting offset in the noise would show. The
  // seed is fixed, so the figures are the same on each run.
  EXPECT_LT(std::abs(sum / zeros.size()), 1e-6);

  const std::vector<float> bad{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), 0.0f};
  // Both runs start from the same seed and add the same noise, so a difference can only come from
  // the input. A NaN left in the output would fail as well, as it does not even equal itself.
  std::uint32_t a = kDitherSeed, b = kDitherSeed;
  std::vector<float> from_bad(4), from_zero(4);
  apply_dither(a, bad, from_bad);
  apply_dither(b, std::vector<float>(4, 0.0f), from_zero);
  EXPECT_EQ(from_bad, from_zero);
}

TEST_F(LocalSessionTest, TwoStreamsOpenedAlikeAddTheSameNoiseAndLeaveTheCallersSamplesAlone) {
  auto r = LocalEngine::load(folder_.path(), *catalogue_, system_clock());
  ASSERT_TRUE(r);
  auto [tx, rx] = make_event_channel();
  AudioSecondsCounter seconds;
  LocalStream one(*r, "");
  // Opened with hotwords, unlike the first, to show that they have no influence on the noise.
  LocalStream two(*r, "YELLOW");
  EXPECT_EQ(one.dither_state(), kDitherSeed);
  const std::vector<float> audio = hello();
  const std::vector<float> copy = audio;
  one.feed(tx, seconds, AudioSource::Mic, audio, 0);
  two.feed(tx, seconds, AudioSource::Loopback, audio, 0);
  EXPECT_EQ(audio, copy);
  EXPECT_EQ(one.dither_state(), two.dither_state());
  // Replays the generator over the same samples in one call, to get the state that feeding them
  // must end in.
  std::uint32_t expected = kDitherSeed;
  std::vector<float> scratch(audio.size());
  apply_dither(expected, audio, scratch);
  EXPECT_EQ(one.dither_state(), expected) << "one step per sample, across the blocks handed over";
  two.rebuild("");
  EXPECT_EQ(two.dither_state(), expected) << "a rebuild keeps the generator";
  // Each of the two feeds counts the word once, and the rebuild adds nothing.
  EXPECT_DOUBLE_EQ(seconds.seconds(), 2.0 * static_cast<double>(audio.size()) / 16000.0);
}

TEST_F(LocalSessionTest, NonFiniteAndOutOfRangeSamplesLeaveTheNextUtterancesIntact) {
  auto session = start(provider(false), {AudioSource::Mic});
  std::vector<float> spoiled = utterance();
  // 97 leaves 1 when divided by 3, so the spoiled samples take turns: i = 0 is NaN, 97 is plus
  // infinity, 194 is minus infinity, and so on.
  for (std::size_t i = 0; i < spoiled.size(); i += 97) {
    spoiled[i] = i % 3 == 0 ? std::numeric_limits<float>::quiet_NaN()
                            : (i % 3 == 1 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
  }
  std::int64_t at = 0;
  push_chunks(*session, AudioSource::Mic, spoiled, at);
  push_chunks(*session, AudioSource::Mic, utterance(), at);
  // Close to the largest float, about 3.4e38, but finite, so the rule that turns non-finite
  // samples into silence does not apply.
  std::vector<float> loud(16'000, 3.0e38f);
  loud.resize(16'000 + 48'000, 0.0f);
  push_chunks(*session, AudioSource::Mic, loud, at);
  push_chunks(*session, AudioSource::Mic, utterance(), at);
  const std::vector<std::string> got = finals(drain(session->events()));
  // Four utterances go in, and the loud second may or may not give a word of its own. Only the
  // first and the last text are therefore fixed.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got.front(), "HELLO");
  EXPECT_EQ(got.back(), "HELLO") << "decoding after the loud second is as before";
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::transcription::local
