#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core-algo/instant/candidate_sentences.hpp"
#include "core-algo/instant/section_sentences.hpp"

namespace {

using bv::core_algo::InstantAnswerPassage;

// Three top passages of a practice-sized shape: prose with a heading, a
// bullet list and a table, each about 2 KB.
const std::vector<std::string>& passage_texts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int p = 0; p < 3; ++p) {
      std::string t = "# Release notes " + std::to_string(p) + "\n\n";
      for (int i = 0; i < 12; ++i)
        t += "The release train " + std::to_string(i) + " ships on Friday after the review. They tag builds first. ";
      t += "\n\n- first item\n- second item\n- third item\n\n| Name | Value |\n|---|---|\n";
      for (int i = 0; i < 15; ++i) t += "| row" + std::to_string(i) + " | " + std::to_string(i) + " |\n";
      out.push_back(std::move(t));
    }
    return out;
  }();
  return texts;
}

std::vector<InstantAnswerPassage> passages() {
  std::vector<InstantAnswerPassage> out;
  const auto& texts = passage_texts();
  static const std::string labels[] = {"a", "b", "c"};
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back({labels[i], "docs/notes.md", texts[i], std::nullopt, std::nullopt});
  return out;
}

void BM_CandidateSentences(benchmark::State& state) {
  const auto ps = passages();
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::candidate_sentences(ps, "when does the release train ship", 8));
}
BENCHMARK(BM_CandidateSentences);

void BM_AnswerSentencesOfPassage(benchmark::State& state) {
  const auto ps = passages();
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::answer_sentences_of_passage(ps[0]));
}
BENCHMARK(BM_AnswerSentencesOfPassage);

}  // namespace
