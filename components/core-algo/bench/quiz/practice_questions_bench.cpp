// Practice questions over one note page, and the related questions of one
// answer card over its top three passages.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core-algo/quiz/practice_questions.hpp"
#include "core-algo/quiz/related_questions.hpp"

namespace bv::core_algo {
namespace {

// About 1,500 characters of prose under a heading, with a definition and a
// written question, varied per chunk.
std::string prose_chunk(int i) {
  std::string out = "## Topic " + std::to_string(i) + " of the storage layer\n";
  out += "A lease " + std::to_string(i) + " is a lock with a term that every writer renews before it runs out.\n";
  out += "Q: How does lease " + std::to_string(i) + " renewal work?\n";
  while (out.size() < 1500)
    out += "The replicas keep their copies warm and the leader ships each change to the followers in order. ";
  return out;
}

void BM_BuildPracticeQuestions200Chunks(benchmark::State& state) {
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(prose_chunk(i));
  std::vector<PracticeChunk> chunks;
  for (const auto& t : texts) chunks.push_back({t, "Notes \u203A Storage", false});
  PracticeSource source{"s1", "notes/storage.md", chunks};
  for (auto _ : state) {
    auto qs = build_practice_questions(std::span(&source, 1));
    benchmark::DoNotOptimize(qs);
  }
}
BENCHMARK(BM_BuildPracticeQuestions200Chunks)->Unit(benchmark::kMillisecond);

void BM_RelatedQuestionsTopThree(benchmark::State& state) {
  std::vector<std::string> texts = {prose_chunk(1), prose_chunk(2), prose_chunk(3)};
  std::vector<RelatedPassage> passages;
  for (const auto& t : texts) passages.push_back({"s1", "notes/storage.md", t, "Notes \u203A Storage", false});
  const std::string_view question = "How does the leader renew its lease?";
  for (auto _ : state) {
    auto ranked = rank_related_questions(related_questions(passages, question, {}, std::nullopt), question);
    benchmark::DoNotOptimize(ranked);
  }
}
BENCHMARK(BM_RelatedQuestionsTopThree)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace bv::core_algo
