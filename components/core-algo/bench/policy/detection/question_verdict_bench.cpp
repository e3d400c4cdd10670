#include <benchmark/benchmark.h>

#include <string>

#include "core-algo/policy/detection/question_verdict.hpp"

namespace {

// `head`, then `sentence` repeated (with a space between), then `tail`: a
// turn of at most 300 bytes.
std::string turn_of(const std::string& sentence, const std::string& head = "", const std::string& tail = "") {
  std::string s = head;
  while (s.size() + sentence.size() + 1 + tail.size() <= 300) {
    if (!s.empty()) s += ' ';
    s += sentence;
  }
  return s + tail;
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
      turn_of("Okay, thanks for that. We run Postgres behind a queue.", "", " How would you shard the table by user?");
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::detect_question(text));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_DetectQuestionPunctuatedQuestion);

// A question answered in the same turn, with typographic apostrophes.
void BM_DetectQuestionAnsweredInTurn(benchmark::State& state) {
  const std::string text =
      turn_of("because it\u2019s fast, it\u2019s simple and the team already knew it well", "Why did we pick it?");
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::detect_question(text));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_DetectQuestionAnsweredInTurn);

void BM_DetectQuestionJapanese(benchmark::State& state) {
  const std::string text = turn_of("昨日はチームで新しいサービスを設計しました", "", "説明してください");
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::detect_question(text));
  state.SetLabel(std::to_string(text.size()) + " bytes");
}
BENCHMARK(BM_DetectQuestionJapanese);

}  // namespace
