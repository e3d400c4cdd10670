#include "live/best_passage.hpp"

#include <algorithm>
#include <iterator>

#include "base/utf8.hpp"
#include "core-algo/policy/questions/question_class.hpp"
#include "core-algo/policy/questions/question_normalize.hpp"
#include "core-algo/repair/repair_gate.hpp"
#include "retrieval/passages.hpp"
#include "steps/answer.hpp"

namespace bv::live {

namespace {

using records::BestPassageResult;
using records::PassageHit;

}  // namespace

BestPassageQuery normalize_best_passage_query(std::string_view query, std::optional<std::string_view> recent_question) {
  if (recent_question) {
    std::string with_recent = core_algo::contextualize_follow_up(query, recent_question);
    if (with_recent != core_algo::contextualize_follow_up(query, std::nullopt))
      return {std::move(with_recent), core_algo::normalize_question(query, recent_question)};
  }
  return {std::string(query), std::string(query)};
}

std::vector<PassageHit> best_passage_candidates(std::span<const PassageHit> passages, std::string_view question_text,
                                                const PassageSearch& search) {
  return heading_search_passages(passages, question_text, search);
}

std::optional<BestPassageResult> best_passage_answer(std::vector<PassageHit> passages, std::size_t main_count,
                                                     std::string_view question_text, const SentenceScorers& scorers) {
  if (passages.empty()) return std::nullopt;
  const std::size_t total = passages.size();
  const AnswerAttempt attempt =
      answer_from_passages(std::move(passages), main_count, std::string(question_text), scorers);
  return best_passage_from_attempt(attempt, total, main_count, question_text);
}

std::optional<BestPassageResult> best_passage_from_attempt(const AnswerAttempt& attempt, std::size_t total,
                                                           std::size_t main_count, std::string_view question_text) {
  const std::span<const PassageHit> all = std::span<const PassageHit>(attempt.passages).first(
      std::min(total, attempt.passages.size()));
  if (all.empty()) return std::nullopt;

  BestPassageResult result;
  result.reasoning_heavy = core_algo::is_reasoning_heavy(question_text);
  result.match_bands = steps::label_texts_by_kind(attempt.match_bands);
  result.evidence = collect_evidence_passages(all, total, main_count, attempt, question_text);

  if (attempt.card) {
    result.card = *attempt.card;
    result.closest_only = attempt.flags.closest_only;
    result.closest_only_in_private = attempt.flags.not_confident;
    result.cloud_would_refine =
        attempt.flags.answer_path != records::AnswerPath::InstantOnly || result.reasoning_heavy;
    result.relevant = attempt.flags.relevant;
    if (!attempt.flags.closest_only) result.related_questions = related_questions_for_card(all, total, question_text);
    return result;
  }

  // No card: the top passage itself, shown as the closest one.
  const std::string_view top_text = trim_unicode_white_space(all.front().text);
  if (top_text.empty()) return std::nullopt;
  result.card = card_from_passage(all.front(), top_text);
  result.card.passage = std::string(top_text);
  result.closest_only = true;
  result.closest_only_in_private = true;
  result.cloud_would_refine = true;
  result.relevant = false;
  return result;
}

Result<std::optional<BestPassageResult>> best_local_passage(const PassageSearch& search,
                                                            const SentenceScorers& scorers, std::string_view query,
                                                            std::optional<std::string_view> recent_question) {
  const BestPassageQuery q = normalize_best_passage_query(query, recent_question);
  auto main = search(q.search_text, kMainSearchPassages);
  if (!main) return fail(main.error());
  std::vector<PassageHit> passages = std::move(*main);
  const std::size_t main_count = passages.size();
  std::vector<PassageHit> extra = best_passage_candidates(passages, q.question_text, search);
  std::ranges::move(extra, std::back_inserter(passages));
  return best_passage_answer(std::move(passages), main_count, q.question_text, scorers);
}

Result<std::optional<BestPassageResult>> best_local_passage(RetrievalState& state, const AppHandle& app,
                                                            std::string_view query,
                                                            std::optional<std::string_view> recent_question) {
  if (auto ok = retrieval::check_search_query(query); !ok) return fail(ok.error());
  return best_local_passage(retrieval_search(state, app), local_scorers(state, app, multilingual_model_of(state, app)),
                            query, recent_question);
}

records::TranscriptRepairVerdict gate_transcript_repair_check(std::string original, std::string proposed,
                                                              std::optional<std::vector<std::string>> notes_terms) {
  const std::vector<std::string> terms = notes_terms ? std::move(*notes_terms) : std::vector<std::string>{};
  core_algo::TranscriptRepairVerdict verdict = core_algo::gate_repair_proposal(original, proposed, terms);
  switch (verdict.kind) {
    case core_algo::TranscriptRepairVerdict::Kind::Accepted:
      return records::RepairAccepted{std::move(verdict.repaired)};
    case core_algo::TranscriptRepairVerdict::Kind::Rejected:
      return records::RepairRejectedHallucination{std::move(verdict.reason)};
    case core_algo::TranscriptRepairVerdict::Kind::Unchanged:
      break;
  }
  return records::RepairUnchanged{};
}

}  // namespace bv::live
