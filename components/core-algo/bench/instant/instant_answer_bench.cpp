#include <benchmark/benchmark.h>

#include <random>
#include <sstream>
#include <string_view>
#include <string>
#include <vector>

#include "core-algo/instant/answer_variants.hpp"
#include "core-algo/instant/candidate_sentences.hpp"
#include "core-algo/instant/instant_answer.hpp"

namespace {

// Eight passages of about 1,500 characters of mixed prose, bullets and numbers.
const std::vector<std::string>& passage_texts() {
  static const std::vector<std::string> texts = [] {
    const char* sentences[] = {
        "The deploy pipeline runs every night at two and pushes images to the registry.",
        "Atlas is maintained by the platform team under Maria Lopez.",
        "- Rotate the signing key every 90 days.\n- Keep the backup in config/keys.yaml.\n",
        "## Release Calendar\nThe next release ships in May with 12 fixes.",
        "Requests are limited to 300 per minute for each client.",
        "The staging cluster has 3 replicas while production runs 5.",
    };
    std::mt19937 rng(5);
    std::vector<std::string> out;
    for (int p = 0; p < 8; ++p) {
      // Appended as a stream: g++ 12 warns of a write past a short string's
      // inline buffer for `+=` of these literals, which never happens.
      std::ostringstream t;
      for (std::size_t size = 0; size < 1500;) {
        const std::string_view sentence = sentences[rng() % 6];
        t << sentence << ' ';
        size += sentence.size() + 1;
      }
      out.push_back(t.str());
    }
    return out;
  }();
  return texts;
}

std::vector<bv::core_algo::InstantAnswerPassage> bench_passages() {
  static const std::vector<std::string> labels = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7"};
  static const std::vector<std::string> paths = {"docs/a.md", "docs/b.md", "docs/c.md", "docs/d.md",
                                                 "docs/e.md", "docs/f.md", "docs/g.md", "docs/h.md"};
  std::vector<bv::core_algo::InstantAnswerPassage> passages;
  for (std::size_t i = 0; i < 8; ++i)
    passages.push_back({labels[i], paths[i], passage_texts()[i], std::nullopt, std::nullopt});
  return passages;
}

constexpr std::string_view kQuestion = "How many replicas does the staging cluster run?";
constexpr std::string_view kOwnerQuestion = "Who leads the billing service?";

// The same eight documents, of which the first three name who runs the
// billing service and where those names are explained.
std::vector<bv::core_algo::InstantAnswerPassage> owner_passages() {
  static const std::vector<std::string> texts = [] {
    const char* facts[] = {"The billing service is run by Orion and monitored by Vega. ", "Orion is led by Mara Quist. ",
                           "Vega pages the on-call engineer within five minutes. "};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < 8; ++i)
      out.push_back((i < 3 ? std::string(facts[i]) : std::string()) + passage_texts()[i]);
    return out;
  }();
  std::vector<bv::core_algo::InstantAnswerPassage> passages = bench_passages();
  for (std::size_t i = 0; i < passages.size(); ++i) passages[i].text = texts[i];
  return passages;
}

// A trivial scorer (text length modulo 97) that counts its calls.
bv::core_algo::SentenceScorer trivial_scorer(std::size_t& calls) {
  return [&calls](std::string_view, std::span<const std::string> texts) -> bv::Result<std::vector<double>> {
    ++calls;
    std::vector<double> out;
    for (const std::string& t : texts) out.push_back(static_cast<double>(t.size() % 97) / 97.0);
    return out;
  };
}

void run_builder(benchmark::State& state, std::string_view question,
                 const std::vector<bv::core_algo::InstantAnswerPassage>& passages) {
  std::size_t calls = 0;
  const bv::core_algo::SentenceScorer scorer = trivial_scorer(calls);
  for (auto _ : state) {
    auto got = bv::core_algo::build_instant_answer(question, passages, 8, false, scorer);
    benchmark::DoNotOptimize(got);
  }
  state.counters["scorer_calls"] = benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kAvgIterations);
}

void BM_BuildInstantAnswer(benchmark::State& state) { run_builder(state, kQuestion, bench_passages()); }
BENCHMARK(BM_BuildInstantAnswer)->Unit(benchmark::kMicrosecond);

// A question whose answer the two-sentence variants take part in.
void BM_BuildInstantAnswerWithVariants(benchmark::State& state) {
  run_builder(state, kOwnerQuestion, owner_passages());
}
BENCHMARK(BM_BuildInstantAnswerWithVariants)->Unit(benchmark::kMicrosecond);

// The two-sentence variants alone, for the candidates in their own order.
void BM_AnswerVariants(benchmark::State& state) {
  const std::vector<bv::core_algo::InstantAnswerPassage> passages = bench_passages();
  const auto candidates = bv::core_algo::candidate_sentences(std::span(passages).first(3), kQuestion, 8);
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < candidates.size(); ++i) order.push_back(i);
  for (auto _ : state) {
    auto got = bv::core_algo::answer_variants(passages, passages.size(), kQuestion, candidates, order);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_AnswerVariants)->Unit(benchmark::kMicrosecond);

}  // namespace
