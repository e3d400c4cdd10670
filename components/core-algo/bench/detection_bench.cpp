#include <benchmark/benchmark.h>

#include <string>

#include "core-algo/policy/detection/question_verdict.hpp"

namespace {

// Repeats `sentence` (with a space between) up to about 300 characters.
std::string turn_of(const std::string& sentence) {
  std::string s;
  while (s.size() + sentence.size() + 1 <= 300) {
    if (!s.empty()) s += ' ';
    s += sentence;
  }
  return s;
}

// An unpunctuated statement that no early rule settles: every pass runs,
// down to the inversion and own-statement tests.
void BM_DetectQuestionUnpunctuatedStatement(benchmark::State& state) {
  const std::string text = turn_of("so we basically moved the ingest service onto kafka and the team liked it");
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::detect_question(text));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_DetectQuestionUnpunctuatedStatement);

// Several sentences ending in a question mark.
void BM_DetectQuestionPunctuatedQuestion(benchmark::State& state) {
  const std::string text =
      turn_of("Okay, thanks for that. We run Postgres behind a queue.") + " How would you shard the table by user?";
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::detect_question(text));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_DetectQuestionPunctuatedQuestion);

// A question answered in the same turn, with typographic apostrophes.
void BM_DetectQuestionAnsweredInTurn(benchmark::State& state) {
  const std::string text =
      "Why did we pick it? " + turn_of("Because it\u2019s fast, it\u2019s simple and the team already knew it well");
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::detect_question(text));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_DetectQuestionAnsweredInTurn);

void BM_DetectQuestionJapanese(benchmark::State& state) {
  const std::string text = turn_of("昨日はチームで新しいサービスを設計しました") + "説明してください";
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::detect_question(text));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_DetectQuestionJapanese);

}  // namespace
