#pragma once
// Follow-up rewrites for the live answer. A spoken question often carries a
// sentence or two of context before the question itself; retrieval does
// better with the question clause alone, or with its pronouns replaced by
// the names the lead mentions. Pure functions over borrowed text.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bv::core_algo {

// The question clause at the end of a long utterance.
struct TrailingQuestionClause {
  // Leading fillers removed, first character upper-cased (full mapping).
  std::string clause;
  // The clause's white-space words trimmed to letters, digits and
  // apostrophes, lowercased, before upper-casing.
  std::vector<std::string> words;
  // The trimmed utterance up to the separator, without it; a view of the
  // utterance handed in.
  std::string_view lead;
  // The separator was ": ", ". " or "! " rather than ", ".
  bool after_sentence_break = false;
};

// Utterances of fewer than this many white-space words keep their lead.
inline constexpr std::size_t kTrailingClauseMinUtteranceWords = 12;
// Clauses of fewer words retrieve too little on their own.
inline constexpr std::size_t kTrailingClauseMinWords = 4;

std::optional<TrailingQuestionClause> trailing_question_clause(std::string_view utterance);
// Capitalised words that do not open a sentence, in order of first
// appearance, possessive "'s" dropped, "I" and its contractions left out.
std::vector<std::string> capitalised_names(std::string_view text);
// The trailing clause when the lead carries nothing it needs.
std::optional<std::string> standalone_trailing_question(std::string_view utterance);
// (clause, rewrite): the clause with "it", "they", "them" replaced by the
// lead's names and "its", "their" by the names plus "'s".
std::optional<std::pair<std::string, std::string>> pronoun_resolved_trailing_question(std::string_view utterance);
// The lead holds a salient word the clause lacks and a reference text has,
// so the clause alone would lose context.
bool lead_overlaps_reference(std::string_view utterance, std::string_view clause,
                             std::span<const std::string_view> references);
// The search text without the first occurrence of the utterance's lead.
std::string strip_lead_from_question(std::string_view search_text, std::string_view utterance,
                                     std::string_view clause);

// What a follow-up variant is answered with.
struct FollowUpQuery {
  std::string search_text;
  std::string asked_text;

  bool operator==(const FollowUpQuery&) const = default;
};
// The lead stripped from the search text; with a rewrite, the clause at the
// end of the search text (or the whole search text) followed by it.
FollowUpQuery follow_up_query(std::string_view search_text, std::string_view utterance, std::string_view clause,
                              const std::optional<std::string>& rewrite);

// Answers a follow-up variant through the live answer, which the live session
// hands in as answer_live_question(context, search text, asked text). Its
// result (failure or answer) is returned unchanged.
template <typename Context, typename AnswerLiveQuestion>
auto answer_rewritten_follow_up(Context& context, AnswerLiveQuestion&& answer_live_question,
                                std::string_view search_text, std::string_view utterance, std::string_view clause,
                                const std::optional<std::string>& rewrite) {
  FollowUpQuery query = follow_up_query(search_text, utterance, clause, rewrite);
  return answer_live_question(context, std::string_view(query.search_text), std::string_view(query.asked_text));
}

}  // namespace bv::core_algo
