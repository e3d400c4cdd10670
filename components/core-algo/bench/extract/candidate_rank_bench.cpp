#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "core-algo/extract/candidate_rank.hpp"
#include "core-algo/text/sentences.hpp"

namespace {

// Eight passages of about 1.5 KB, as the instant answer ranks them.
const std::vector<std::string>& passages() {
  static const std::vector<std::string> texts = [] {
    const char* sentences[] = {
        "## Retention\n\nKafka keeps messages for seven days by default.",
        "The Payments team moved from RabbitMQ to Kafka in 2021.",
        "What is the refund window?\nRefunds are issued within 30 days.",
        "It supports SAML and OIDC through the Gateway Auth service.",
        "- Install the agent\non every host before the rollout.",
        "Alice leads Payments, Bob leads Search and Carol leads Growth.",
        "Since then, the cluster has grown to twelve brokers.",
    };
    std::mt19937 rng(5);
    std::vector<std::string> out;
    for (int p = 0; p < 8; ++p) {
      std::string text;
      while (text.size() < 1500) {
        text += sentences[rng() % 7];
        text += (rng() % 3 == 0) ? "\n\n" : " ";
      }
      out.push_back(text);
    }
    return out;
  }();
  return texts;
}

void BM_RankAnswerCandidates(benchmark::State& state) {
  std::vector<bv::core_algo::SentenceSpan> sentences;
  for (std::size_t i = 0; i < passages().size(); ++i) {
    auto s = bv::core_algo::split_sentences("p" + std::to_string(i), passages()[i]);
    sentences.insert(sentences.end(), s.begin(), s.end());
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        bv::core_algo::rank_answer_candidates("How long does Kafka keep messages before they expire?", sentences, {}, 8));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * sentences.size()));
}
BENCHMARK(BM_RankAnswerCandidates);

}  // namespace
