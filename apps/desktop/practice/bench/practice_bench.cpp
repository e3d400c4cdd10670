// practice_feedback end to end over a real local index on the real engine
// with generated models (a BERT-shaped embedder, and as reranker and answer
// check a cross-encoder scoring the question's words in a sentence): a
// heading question scored against its
// section, and an asked question scored against the card over retrieved
// passages; each reports the mean milliseconds of its stages t1 to t5.
// And build_note_practice_questions over one page of 200 chunks.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_app.hpp"
#include "core-algo/quiz/practice_questions.hpp"
#include "inference/bench/bench_support.hpp"
#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/sources.hpp"
#include "practice/feedback.hpp"
#include "practice/questions.hpp"

namespace {

namespace fs = std::filesystem;
using namespace bv;
namespace lr = bv::local_retrieval;
namespace rb = bv::retrieval::bench;

// A note of `files` files, each of sections under their own heading.
std::vector<lr::ChunkInput> note_chunks(const std::string& source, int file, int sections) {
  std::vector<lr::ChunkInput> chunks;
  for (int s = 0; s < sections; ++s) {
    lr::ChunkInput c;
    c.id = fmt::format("{}-{}-{}", source, file, s);
    c.source_id = source;
    c.relative_path = fmt::format("notes/topic{}.md", file);
    c.context_header = fmt::format("Release topic {} \u203A Step {} of the rollout", file, s);
    // One section tells of the canary servers; the others of other things.
    c.text = file == 0 && s == 0
                 ? std::string("## Step 0 of the rollout\nThe release team ships to the canary servers every night "
                               "at two. Alerts page the on-call engineer when error rates pass two percent for five "
                               "minutes. A rollback restores the previous build after a failed check.")
                 : fmt::format("## Step {} of the rollout\nThe design review of feature {} meets on Tuesdays with "
                               "the product managers. Notes of the review go to the shared folder of area {}. "
                               "Open questions wait for the next planning meeting of the quarter.",
                               s, file * 100 + s, file);
    c.embedding = {0.5f, -1.0f};
    c.ordinal = s;
    chunks.push_back(std::move(c));
  }
  return chunks;
}

struct Setup {
  std::unique_ptr<rb::BenchApp> bench;
  std::shared_ptr<retrieval::RetrievalState> state;
  std::shared_ptr<private_stores::PrivateSessionsDb> sessions;
  std::string error;

  explicit Setup(bool models) {
    std::vector<rb::InstalledModel> installed;
    if (models) {
      if (!inference::bench::setup().ok) {
        error = "the engine or the generated models could not be made";
        return;
      }
      const fs::path dir = inference::bench::setup().dir;
      // The reranker and answer check score a sentence by the question's
      // words in it (the live tests' generator), so the card is shown.
      std::vector<std::string> command = {BV_PYTHON, BV_OVERLAP_RERANKER, (dir / "overlap.onnx").string(),
                                          (dir / "overlap_vocab.txt").string()};
      for (const char* word : {"when", "does", "the", "release", "team", "ship", "ships", "to", "canary", "servers",
                               "every", "night", "at", "two", "alerts", "page", "on", "call", "engineer", "error",
                               "rates", "pass", "percent", "for", "five", "minutes", "rollback", "build", "step"})
        command.emplace_back(word);
      if (!inference::bench::run_program(command)) {
        error = "the overlap reranker could not be made";
        return;
      }
      installed = {{retrieval::ModelId::Embedder, dir / "bert384.onnx", inference::bench::fixture_vocab()},
                   {retrieval::ModelId::Reranker, dir / "overlap.onnx", dir / "overlap_vocab.txt"},
                   {retrieval::ModelId::AnswerCheck, dir / "overlap.onnx", dir / "overlap_vocab.txt"}};
    }
    bench = std::make_unique<rb::BenchApp>("bv-practice-bench", installed);
    if (!bench->ok()) {
      error = "the benchmark's application folder could not be made";
      return;
    }
    auto store = lr::store_open(bench->root() / std::string(lr::STORE_FILE_NAME));
    if (!store) {
      error = "the local index could not be opened";
      return;
    }
    state = std::make_shared<retrieval::RetrievalState>(std::move(*store));
    auto opened = private_stores::open_private_sessions_db(bench->root() / "private-sessions.sqlite3");
    if (!opened) {
      error = opened.error();
      return;
    }
    sessions = *opened;
    auto index = state->local_index.lock();
    if (!index || !lr::store_upsert_source(**index, "kept", "/kept", "local_only")) {
      error = "the source could not be written";
      return;
    }
    for (int f = 0; f < 20; ++f) {
      if (!lr::store_write_file_chunks(**index, "kept", fmt::format("notes/topic{}.md", f), note_chunks("kept", f, 10),
                                       std::nullopt)) {
        error = "the chunks could not be written";
        return;
      }
    }
  }
};

Setup& setup(bool models) {
  static std::unique_ptr<Setup> with, without;
  auto& slot = models ? with : without;
  if (!slot) slot = std::make_unique<Setup>(models);
  return *slot;
}

double ms(unsigned __int128 v) { return static_cast<double>(static_cast<std::uint64_t>(v)); }

void practice_feedback(benchmark::State& state, bool heading) {
  Setup& s = setup(true);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  records::PracticeFeedbackArgs args;
  if (heading) {
    args.question = {std::string(64, 'a'), "Walk me through step 0 of the rollout.", "heading", std::string("kept"),
                     std::string("notes/topic0.md"), std::string("Step 0 of the rollout")};
  } else {
    const std::string text = "When does the release team ship to the canary servers?";
    args.question = {core_algo::asked_question_id(text), text, "asked", {}, {}, {}};
  }
  args.answer = "The release team ships every night at two. Alerts page the on-call engineer when errors rise.";
  // One untimed call loads the models.
  if (auto warm = practice::record_practice_feedback(s.bench->app(), *s.state, *s.sessions, args); !warm) {
    state.SkipWithError(warm.error().c_str());
    return;
  }
  practice::PracticeTimings sum;
  std::uint64_t checked = 0, calls = 0;
  for (auto _ : state) {
    practice::PracticeTimings t;
    auto result = practice::record_practice_feedback(s.bench->app(), *s.state, *s.sessions, args, &t);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    checked += result->no_answer ? 0 : 1;
    ++calls;
    sum.t1 += t.t1, sum.t2 += t.t2, sum.t3 += t.t3, sum.t4 += t.t4, sum.t5 += t.t5, sum.n += t.n;
  }
  const double n = static_cast<double>(std::max<std::uint64_t>(calls, 1));
  state.counters["t1_ms"] = ms(sum.t1) / n;
  state.counters["t2_ms"] = ms(sum.t2) / n;
  state.counters["t3_ms"] = ms(sum.t3) / n;
  state.counters["t4_ms"] = ms(sum.t4) / n;
  state.counters["t5_ms"] = ms(sum.t5) / n;
  state.counters["texts_embedded"] = static_cast<double>(sum.n) / n;
  state.counters["checked_share"] = static_cast<double>(checked) / n;
}

void BM_PracticeFeedbackHeading(benchmark::State& state) { practice_feedback(state, true); }
void BM_PracticeFeedbackAsked(benchmark::State& state) { practice_feedback(state, false); }
BENCHMARK(BM_PracticeFeedbackHeading)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PracticeFeedbackAsked)->Unit(benchmark::kMillisecond)->UseRealTime();

// The target is 20 ms for a full page of 200 chunks.
void BM_NotePracticeQuestions200(benchmark::State& state) {
  Setup& s = setup(false);
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  records::PracticeNoteQuestionsArgs args;
  std::size_t questions = 0;
  for (auto _ : state) {
    auto page = practice::build_note_practice_questions(*s.state, *s.sessions, args);
    if (!page) {
      state.SkipWithError(page.error().c_str());
      return;
    }
    questions = page->questions.size();
    benchmark::DoNotOptimize(page);
  }
  state.counters["questions"] = static_cast<double>(questions);
}
BENCHMARK(BM_NotePracticeQuestions200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
