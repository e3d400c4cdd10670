#pragma once
// The candidate sentences of a question's top passages (code units, large
// table rows, pronoun lead-ins, lexical selection, table-row and code
// displays) and the answer text of a chosen candidate. Pure functions over
// borrowed text; nothing is cached between calls.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-algo/text/instant_answer_records.hpp"

namespace bv::core_algo {

// Per passage: "{text}\n\n{next_text}" for the first `top_count` passages
// whose next chunk is not the text of a top passage; otherwise none.
std::vector<std::optional<std::string>> next_chunk_extensions(std::span<const InstantAnswerPassage> passages,
                                                              std::size_t top_count);

// At most `limit` candidates, best lexical score first.
std::vector<CandidateSentence> candidate_sentences(std::span<const InstantAnswerPassage> passages,
                                                   std::string_view question, std::size_t limit);

// The answer cut around the candidate in its passage; none when no passage
// carries its label or nothing is left after injected sentences are removed.
std::optional<AnswerText> answer_text_of_candidate(std::span<const InstantAnswerPassage> passages,
                                                   const CandidateSentence& candidate, std::string_view question);

// As answer_text_of_candidate, with the text replaced by the cleaned override.
std::optional<AnswerText> answer_text_with_override(std::span<const InstantAnswerPassage> passages,
                                                    const CandidateSentence& candidate, std::string_view question,
                                                    std::optional<std::string_view> override_text);

// "{leading part}\n{text}", or the text alone.
std::string joined_answer_text(const AnswerText& answer);

}  // namespace bv::core_algo
