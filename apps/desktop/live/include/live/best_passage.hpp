#pragma once
// The best passage of the user's material for a typed or spoken query, in
// the light of the question asked just before; and the gate that a proposed
// repair of a heard transcript passes before it replaces the text.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "live/live_answer.hpp"
#include "records/results.hpp"

namespace bv::live {

struct BestPassageQuery {
  std::string search_text;
  std::string question_text;
};

// A query that leans on the recent question is searched in its context and
// answered as the normalised question; any other is searched and answered as
// it is.
BestPassageQuery normalize_best_passage_query(std::string_view query, std::optional<std::string_view> recent_question);

// The passages that heading searches add to the given ones (no heard-question
// normalisation here).
std::vector<records::PassageHit> best_passage_candidates(std::span<const records::PassageHit> passages,
                                                         std::string_view question_text, const PassageSearch& search);

// The answer over all passages (the first `main_count` from the main
// search), or none without passages or when nothing but white space could be
// shown. `main_count` beyond the passages is a fault of the caller and panics.
std::optional<records::BestPassageResult> best_passage_answer(std::vector<records::PassageHit> passages,
                                                              std::size_t main_count, std::string_view question_text,
                                                              const SentenceScorers& scorers);

// The result of one attempt over `total` passages: its card with the
// confidence flags, or the top passage as the closest one when it has no
// card; none when that passage is only white space.
std::optional<records::BestPassageResult> best_passage_from_attempt(const AnswerAttempt& attempt, std::size_t total,
                                                                    std::size_t main_count,
                                                                    std::string_view question_text);

// The body of local_best_passage: the error text of a failed main search
// (or of a query the search commands refuse as too long), else the answer
// or none.
Result<std::optional<records::BestPassageResult>> best_local_passage(RetrievalState& state, const AppHandle& app,
                                                                     std::string_view query,
                                                                     std::optional<std::string_view> recent_question);
// The same through a given search and scorers.
Result<std::optional<records::BestPassageResult>> best_local_passage(const PassageSearch& search,
                                                                     const SentenceScorers& scorers,
                                                                     std::string_view query,
                                                                     std::optional<std::string_view> recent_question);

// The body of gate_transcript_repair; absent notes terms count as none.
records::TranscriptRepairVerdict gate_transcript_repair_check(std::string original, std::string proposed,
                                                              std::optional<std::vector<std::string>> notes_terms);

}  // namespace bv::live
