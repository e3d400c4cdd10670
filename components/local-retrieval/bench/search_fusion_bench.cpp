// Fusion and near-duplicate removal at the sizes hybrid search gives them:
// four arms of 40 keys, and the fused pool of three times top_k hits.
#include <benchmark/benchmark.h>

#include <random>

#include "core-algo/text/fusion.hpp"
#include "local-retrieval/search/hybrid.hpp"
#include "local-retrieval/search/near_duplicates.hpp"

namespace {

using namespace bv::local_retrieval;

std::vector<bv::core_algo::FusionArm> four_arms() {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> pick(0, 99);
  std::vector<bv::core_algo::FusionArm> arms;
  for (const char* name : {"lexical", "dense", "symbol", "code_terms"}) {
    bv::core_algo::FusionArm arm{name, {}};
    for (int i = 0; i < 40; ++i) arm.keys.push_back("folder-" + std::to_string(pick(rng) % 3) + ":docs/file-" + std::to_string(pick(rng)) + ".md#" + std::to_string(i));
    arms.push_back(std::move(arm));
  }
  return arms;
}

void BM_ReciprocalRankFusionFourArms(benchmark::State& state) {
  const auto arms = four_arms();
  for (auto _ : state) benchmark::DoNotOptimize(bv::core_algo::reciprocal_rank_fusion(arms, RRF_K));
}
BENCHMARK(BM_ReciprocalRankFusionFourArms)->Unit(benchmark::kMicrosecond);

// 120 passages of about 60 words, one in five a copy of an earlier one from
// another file with its case changed.
std::vector<SearchHit> fused_pool() {
  std::mt19937 rng(9);
  static const char* words[] = {"the", "retry", "policy", "cache", "bound", "index", "keeps", "older", "versions",
                                "for", "a", "conversation", "while", "files", "change", "on", "disk", "and", "search",
                                "reads", "pinned", "rows", "only", "when", "asked"};
  std::uniform_int_distribution<int> pick(0, 24);
  std::vector<SearchHit> hits;
  for (int i = 0; i < 120; ++i) {
    SearchHit h;
    h.id = "c" + std::to_string(i);
    h.source_id = "s";
    h.relative_path = "docs/file-" + std::to_string(i) + ".md";
    if (i % 5 == 4) {
      h.text = hits[static_cast<std::size_t>(i / 2)].text;
      for (auto& c : h.text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      for (int w = 0; w < 60; ++w) h.text += std::string(w ? " " : "") + words[pick(rng)];
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

void BM_DropNearDuplicatesPoolOf120(benchmark::State& state) {
  const auto pool = fused_pool();
  for (auto _ : state) benchmark::DoNotOptimize(drop_near_duplicates(pool, 40, NEAR_DUPLICATE_JACCARD));
}
BENCHMARK(BM_DropNearDuplicatesPoolOf120)->Unit(benchmark::kMicrosecond);

void BM_FuseAndFoldFourArms(benchmark::State& state) {
  const auto arms = four_arms();
  const auto pool = fused_pool();
  for (auto _ : state) {
    auto fused = fuse_search_arms(arms, RRF_K);
    benchmark::DoNotOptimize(fused);
    benchmark::DoNotOptimize(drop_near_duplicates(pool, 40, NEAR_DUPLICATE_JACCARD));
  }
}
BENCHMARK(BM_FuseAndFoldFourArms)->Unit(benchmark::kMicrosecond);

}  // namespace
