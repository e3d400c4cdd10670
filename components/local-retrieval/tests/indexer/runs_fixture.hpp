#pragma once
// Shared set-up of the index run and catch-up tests: the index pass fixture
// with a manual clock, a sink that records what a run tells it, an embedder
// stand-in whose every call takes a set time, and the model as a provider.
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "test-support/as_nobody.hpp"
#include "base/clock.hpp"
#include "indexer_fixture.hpp"
#include "local-retrieval/indexer/catch_up.hpp"
#include "local-retrieval/indexer/index_runs.hpp"

namespace bv::local_retrieval::testing {

class RecordingSink final : public IndexProgressSink {
 public:
  void on_progress(const IndexProgress& p) override {
    progress.push_back(p);
    if (clock) times.push_back(clock->now());
  }
  bool should_pause() override { return pauses_left > 0 && pauses_left-- > 0; }
  void on_paused(bool paused) override { paused_calls.push_back(paused); }
  std::chrono::nanoseconds pause_poll_interval() override { return poll; }
  std::uint64_t batch_file_cap() override { return cap; }

  // Files in each batch, from the cumulative counts.
  std::vector<std::uint64_t> batch_sizes() const {
    std::vector<std::uint64_t> out;
    std::uint64_t before = 0;
    for (const auto& p : progress) {
      out.push_back(p.files_done - before);
      before = p.files_done;
    }
    return out;
  }

  std::vector<IndexProgress> progress;
  const Clock* clock = nullptr;  // set: the time of each progress, in `times`
  std::vector<Instant> times;
  std::vector<bool> paused_calls;
  std::uint64_t pauses_left = 0;  // should_pause answers true this many times
  std::chrono::nanoseconds poll = std::chrono::milliseconds(200);
  std::uint64_t cap = 500;
};

// Records every sleep and moves the clock by it.
class RecordingSleeper final : public Sleeper {
 public:
  explicit RecordingSleeper(ManualClock& clock) : clock_(clock) {}
  void sleep_for(std::chrono::nanoseconds d) override {
    sleeps.push_back(d);
    clock_.advance(d);
  }
  std::vector<std::chrono::nanoseconds> sleeps;

 private:
  ManualClock& clock_;
};

// Each text takes `per_call` of the manual clock and gets a vector of its own.
class TimedEmbedder final : public ChunkEmbedder {
 public:
  TimedEmbedder(ManualClock& clock, std::chrono::nanoseconds per_call) : clock_(clock), per_call_(per_call) {}
  std::expected<inference::Embedding, inference::EmbedError> embed(std::string_view text) const override {
    clock_.advance(per_call_);
    inference::Embedding v(384, 0.0f);
    v[text.size() % 384] = 1.0f;
    return v;
  }

 private:
  ManualClock& clock_;
  std::chrono::nanoseconds per_call_;
};

class RunsTest : public IndexerTest {
 public:
  // A small English text of its own for file n.
  static std::string text_of(int n) { return kEnglish + " This is note number " + std::to_string(n) + "."; }

 protected:
  void SetUp() override {
    IndexerTest::SetUp();
    env_.clock = &clock_;
    env_.sleeper = &sleeper_;
    env_.limits = limits_;
  }

  const ChunkEmbedder& model() {
    model_.emplace(*models().embedder);
    return *model_;
  }

  // The generated model, shared without ownership; counts its hand-outs.
  EmbedderProvider provider() {
    return [this]() -> std::expected<SharedEmbedder, std::string> {
      ++provider_calls_;
      return SharedEmbedder(&*models().embedder, [](const inference::Embedder*) {});
    };
  }
  static EmbedderProvider failing_provider(std::string why) {
    return [why]() -> std::expected<SharedEmbedder, std::string> { return std::unexpected(why); };
  }

  std::int64_t count(const std::string& sql) { return std::stoll(q(sql)); }
  std::int64_t all_live_chunks() { return count("SELECT COUNT(*) FROM chunks WHERE version_removed IS NULL"); }

  ManualClock clock_;
  RecordingSleeper sleeper_{clock_};
  IndexRunEnv env_;
  RecordingSink sink_;
  int provider_calls_ = 0;
  std::optional<ModelChunkEmbedder> model_;
};

using bv::testing::as_nobody;

}  // namespace bv::local_retrieval::testing
