#pragma once
// The last stage of the subject check: where the answer sentence stands in
// its passage (under which heading, in which list, what comes before and
// after it) and which entities the question, the sentence and the passages
// name. Pure functions over borrowed text; byte positions index the passage.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core-algo/checks/subject_check.hpp"

namespace bv::core_algo {

// The question is the one without its leading number (strip_question_number).
std::optional<SubjectMismatch> check_subject_placement(std::string_view question, std::string_view sentence,
                                                       std::string_view passage,
                                                       std::span<const std::string_view> others);

// The nearest heading above `position` is a "##" (or deeper) title-case
// heading with a word of four or more characters that the question uses.
bool heading_above_matches_question(std::string_view passage, std::size_t position, std::string_view question);
// A name of the question that only other passages hold, where the sentence
// names something else those passages never mention with it.
std::optional<std::string> other_named_entity(std::string_view question, std::string_view sentence,
                                              std::string_view passage, std::span<const std::string_view> others);
// The sentence is one bullet item and another item of its list (up to the
// nearest headings) holds the candidate.
bool name_in_sibling_bullet(std::string_view sentence, std::string_view passage, std::size_t position,
                            std::string_view candidate);
// A plain prose line around the sentence states the code token (not
// negated), and the sentence states no sibling value of the same shape.
bool code_token_in_prose(std::string_view sentence, std::string_view passage, std::size_t position,
                         std::string_view token);

// The heading lines ('#' after leading white space) of a text, or all the
// others (empty lines included), joined with line feeds.
std::string heading_lines(std::string_view text);
std::string non_heading_lines(std::string_view text);
// Lower-cased, every run of ASCII digits as one "#".
std::string digit_run_shape(std::string_view text);

}  // namespace bv::core_algo
