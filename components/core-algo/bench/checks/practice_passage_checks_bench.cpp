#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "core-algo/checks/comparison_pairs.hpp"
#include "core-algo/checks/derived_values.hpp"
#include "core-algo/checks/numeric_facts.hpp"
#include "core-algo/checks/sentence_support.hpp"

namespace {

using namespace bv::core_algo;

// Three source passages of a practice question, about 2 KB each, with
// numbers, dates, lists, names and identifiers for the checks to read.
const std::vector<std::string>& practice_passages() {
  static const std::vector<std::string> passages = [] {
    const char* lines[] = {
        "The Atlas team grew from 1,200 users to 1,800 users between Jan 2019 and Mar 2021. ",
        "Worked there 2018 \xE2\x80\x93 2021 on the billing_service and the report.pdf exports. ",
        "Skills: design, testing, hiring and sales. ",
        "- onboarding\n- migration\n- support\n",
        "Latency fell 30% after the API gateway moved to Kubernetes; timeout = 30 seconds. ",
        "The application programming interface replaces the old SOAP endpoints (rev2.1). ",
    };
    std::vector<std::string> out(3);
    for (std::size_t p = 0; p < out.size(); ++p)
      while (out[p].size() < 2000) out[p] += lines[(out[p].size() + p) % 6];
    return out;
  }();
  return passages;
}

std::vector<std::string_view> passage_views() {
  std::vector<std::string_view> views;
  for (const std::string& p : practice_passages()) views.push_back(p);
  return views;
}

void BM_SentenceSupport(benchmark::State& state) {
  std::vector<std::string_view> passages = passage_views();
  const bool derived = state.range(0) != 0;
  const std::string_view answer = "In all 3000 users joined Atlas over 3 years, and latency fell 30 percent via the API.";
  for (auto _ : state)
    benchmark::DoNotOptimize(check_sentence_support(answer, passages, "How did Atlas grow?", true, derived));
}
BENCHMARK(BM_SentenceSupport)->Arg(0)->Arg(1);

void BM_DeriveValues(benchmark::State& state) {
  const std::string& text = practice_passages().front();
  for (auto _ : state) benchmark::DoNotOptimize(derive_values(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DeriveValues);

void BM_ValueConflicts(benchmark::State& state) {
  const auto& texts = practice_passages();
  std::vector<KeyedPassage> passages = {{"a", texts[0]}, {"b", texts[1]}, {"c", texts[2]}};
  for (auto _ : state) {
    benchmark::DoNotOptimize(passages_disagree_on_values(passages));
    benchmark::DoNotOptimize(answer_value_conflicts(passages[0], passages));
  }
}
BENCHMARK(BM_ValueConflicts);

void BM_ComparisonPairAnswer(benchmark::State& state) {
  const std::string& text = practice_passages()[1];
  for (auto _ : state)
    benchmark::DoNotOptimize(comparison_pair_answer("What's the difference between Atlas and Kubernetes?", text));
}
BENCHMARK(BM_ComparisonPairAnswer);

}  // namespace
