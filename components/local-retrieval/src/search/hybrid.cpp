#include "local-retrieval/search/hybrid.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/panic.hpp"
#include "core-algo/extract/code_query_symbol.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/fusion.hpp"
#include "local-retrieval/dense_index/dense_index.hpp"
#include "local-retrieval/search/arms.hpp"
#include "local-retrieval/search/near_duplicates.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store/sqlite.hpp"

namespace bv::local_retrieval {
namespace {

std::size_t saturating_triple(std::size_t n) {
  constexpr std::size_t max = std::numeric_limits<std::size_t>::max();
  return n > max / 3 ? max : n * 3;
}

// Code hits of the lexical, then the dense list whose passage declares a
// symbol the query names; each key once.
std::vector<std::string> symbol_keys(std::string_view query, const std::vector<SearchHit>& lexical,
                                     const std::vector<SearchHit>& dense) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const auto* list : {&lexical, &dense}) {
    for (const auto& hit : *list) {
      if (!hit.code) continue;
      std::string key = hit_key(hit);
      if (seen.contains(key)) continue;
      if (!core_algo::passage_declares_query_symbol(query, hit.text)) continue;
      seen.insert(key);
      keys.push_back(std::move(key));
    }
  }
  return keys;
}

// The keyword arm finds a passage by any word of the query, "the" and "is"
// too: it holds the query's words only where it shares one that is not that
// common, as it stands or in its base form ("herons" for "heron").
class QueryWords {
 public:
  explicit QueryWords(std::string_view query) : stems_(core_algo::coverage_token_set(query)) {
    for (auto& w : core_algo::lowercase_word_set(query)) {
      if (std::ranges::find(core_algo::COVERAGE_STOP_WORDS, w) == core_algo::COVERAGE_STOP_WORDS.end())
        plain_.insert(std::move(w));
    }
  }

  bool held_by(std::string_view text) const {
    if (plain_.empty()) return false;
    for (const auto& w : core_algo::lowercase_word_set(text))
      if (plain_.contains(w)) return true;
    for (const auto& w : core_algo::coverage_token_set(text))
      if (stems_.contains(w)) return true;
    return false;
  }

 private:
  core_algo::WordSet stems_;
  core_algo::WordSet plain_;
};

}  // namespace

std::vector<core_algo::FusedKey> fuse_search_arms(const std::vector<core_algo::FusionArm>& arms, double k) {
  auto fused = core_algo::reciprocal_rank_fusion(arms, k);
  if (!fused) panic("RRF_K is a positive constant, never user input");
  return std::move(*fused);
}

DbResult<std::vector<SearchHit>> hybrid_search(RetrievalStore& store, std::string_view query,
                                               std::span<const float> query_vector, std::size_t top_k,
                                               const Pins& pins) {
  return hybrid_search(store, nullptr, query, query_vector, top_k, pins);
}

DbResult<SearchArms> search_arms(RetrievalStore& store, DenseCache* dense_cache, std::string_view query,
                                 std::span<const float> query_vector, const Pins& pins) {
  SearchArms out;
  // Read before the arms, which leave it out as they read: filtered after an
  // arm's limit, a drive that is away with more matching passages than the
  // limit would take every place, and the passages that are there were never
  // found.
  LR_TRY_ASSIGN(const Unreachable away, unreachable_now(store));
  std::vector<SearchHit>& lexical = out.lexical;
  if (const auto terms = search_query_terms(query); !terms.empty()) {
    LR_TRY_ASSIGN(lexical, search_fts_arm(store, FtsTable::Chunks, fts5_any_of(terms), pins, away));
    const QueryWords words(query);
    for (auto& hit : lexical) hit.holds_words = words.held_by(hit.text);
  }
  std::vector<SearchHit>& dense = out.dense;
  DenseSnapshot snapshot;
  if (dense_cache != nullptr) {
    LR_TRY_ASSIGN(snapshot, dense_refresh(*dense_cache, store));
  }
  if (snapshot.index) {
    // The exact arm's copy is of no use while the resident index serves.
    dense_cache->drop_vector_copy();
    LR_TRY_ASSIGN(dense, dense_rescore(store, *snapshot.index, query_vector, ARM_LIMIT, pins, snapshot.shortlist,
                                       snapshot.rescore, snapshot.scan_threads, away));
  } else if (dense_cache != nullptr) {
    LR_TRY_ASSIGN(dense, search_resident_vector_hits(store, *dense_cache, query_vector, ARM_LIMIT, pins, away));
  } else {
    LR_TRY_ASSIGN(dense, search_load_vector_hits(store, query_vector, ARM_LIMIT, pins, away));
  }

  std::vector<core_algo::FusionArm> arms;
  arms.push_back({"lexical", hit_keys(lexical)});
  arms.push_back({"dense", hit_keys(dense)});
  if (auto symbols = symbol_keys(query, lexical, dense); !symbols.empty()) {
    arms.push_back({"symbol", std::move(symbols)});
  }
  LR_TRY_ASSIGN(out.code_terms, search_code_terms_arm(store, query, pins, away));
  // The code terms arm matches the identifiers the query names.
  for (auto& hit : out.code_terms) hit.holds_words = true;
  if (!out.code_terms.empty()) arms.push_back({"code_terms", hit_keys(out.code_terms)});

  out.fused = fuse_search_arms(arms, RRF_K);
  return out;
}

std::vector<SearchHit> search_arms_hits(const SearchArms& arms, std::size_t top_k) {
  // The first hit read for a key stands for it.
  std::unordered_map<std::string, const SearchHit*> by_key;
  for (const auto* list : {&arms.lexical, &arms.dense, &arms.code_terms}) {
    for (const auto& hit : *list) by_key.try_emplace(hit_key(hit), &hit);
  }
  std::unordered_set<std::string> worded;
  for (const auto* list : {&arms.lexical, &arms.code_terms}) {
    for (const auto& hit : *list)
      if (hit.holds_words) worded.insert(hit_key(hit));
  }

  const std::size_t pool_size = saturating_triple(top_k);
  std::vector<SearchHit> pool;
  for (const auto& f : arms.fused) {
    if (pool.size() >= pool_size) break;
    auto it = by_key.find(f.key);
    if (it == by_key.end()) continue;
    SearchHit hit = *it->second;
    hit.score = f.score;
    hit.holds_words = worded.contains(f.key);
    hit.duplicate_paths.clear();
    pool.push_back(std::move(hit));
  }
  return drop_near_duplicates(std::move(pool), top_k, NEAR_DUPLICATE_JACCARD);
}

DbResult<std::vector<SearchHit>> hybrid_search(RetrievalStore& store, DenseCache* dense_cache, std::string_view query,
                                               std::span<const float> query_vector, std::size_t top_k,
                                               const Pins& pins) {
  LR_TRY_ASSIGN(auto arms, search_arms(store, dense_cache, query, query_vector, pins));
  return search_arms_hits(arms, top_k);
}

DbResult<std::vector<SearchHit>> search_passages(RetrievalStore& store, std::string_view query,
                                                 std::span<const float> query_vector, std::size_t top_k,
                                                 const Pins& pins) {
  return hybrid_search(store, nullptr, query, query_vector, top_k, pins);
}

DbResult<std::vector<SearchHit>> search_passages(RetrievalStore& store, DenseCache* dense, std::string_view query,
                                                 std::span<const float> query_vector, std::size_t top_k,
                                                 const Pins& pins) {
  return hybrid_search(store, dense, query, query_vector, top_k, pins);
}

}  // namespace bv::local_retrieval
