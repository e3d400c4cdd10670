#pragma once
// Passage retrieval over the retrieval state: the hybrid search of the local
// index as of the live session's pins, widened and reranked for code-looking
// results, blended with the session documents during a session; and the
// cross-encoder scoring behind it (reranking, answer checks, the repeat and
// multilingual pair models) through the score caches.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "records/results.hpp"
#include "retrieval/retrieval.hpp"

namespace bv::retrieval {

inline constexpr std::string_view kRerankerShedText = "the reranker is shed while this computer is low on memory";

// (query, passage) pairs the reranker and the answer check actually scored,
// cache hits left out. Only grows.
extern std::atomic<std::uint64_t> cross_encoder_pairs_scored;

// One score per passage, in order; `each` scores pair by pair under kind
// "rerank-each", otherwise the whole list in one run under "rerank". A
// reranker not on this computer fails at once and is downloaded beside the
// caller; so is the answer check below.
Result<std::vector<double>> rerank_passages(RetrievalState& state, const AppHandle& app, std::string_view query,
                                            std::span<const std::string> passages, bool each);
// One score per candidate, each cached on its own; the first scoring error
// ends the call and the entries stored before it stay.
Result<std::vector<double>> check_answers(RetrievalState& state, const AppHandle& app, std::string_view question,
                                          std::span<const std::string> candidates);
// None while shed, without the installed model, or when scoring fails.
std::optional<double> check_repeat_pair(RetrievalState& state, const AppHandle& app, std::string_view first,
                                        std::string_view second);
// The installed multilingual pair model; none while shed or when it does not
// load ("[RT-01] <error>" with diagnostics on).
std::optional<PairModelHandle> load_multilingual_pair_model(RetrievalState& state, const AppHandle& app);

// Up to k passages for the query. Widening reranks code-looking results;
// the session documents and recent folders count only while a session pin is
// set. Reranking failures are never returned. Without the embedder on this
// computer only the keyword arms answer, and its download is asked for beside.
Result<std::vector<records::PassageHit>> retrieve_passages(RetrievalState& state, const AppHandle& app,
                                                           std::string_view query, std::uint32_t k,
                                                           bool allow_code_widening);
// The same with the query's embedding already made.
Result<std::vector<records::PassageHit>> retrieve_passages_for_vector(RetrievalState& state, const AppHandle& app,
                                                                      std::string_view query,
                                                                      std::span<const float> vector, std::uint32_t k,
                                                                      bool allow_code_widening);
// The longest query the search commands take, in characters: a page's
// question is at most a few hundred, and every word of a longer one would
// become a term of the keyword search, run under the index lock.
inline constexpr std::size_t kMaxSearchQueryChars = 4000;
inline constexpr std::string_view kQueryTooLongText = "the search query is longer than 4000 characters";
// kQueryTooLongText for a query over kMaxSearchQueryChars characters
// (an ill-formed byte counts as one), before anything is searched.
Result<void> check_search_query(std::string_view query);

// The body of local_retrieval_search: the widened retrieval of topK
// passages; a query over kMaxSearchQueryChars is refused.
Result<std::vector<records::PassageHit>> search_local_retrieval(const AppHandle& app, RetrievalState& state,
                                                                std::string_view query, std::uint32_t top_k);

}  // namespace bv::retrieval
