#pragma once
// Contrast subjects: the names a question mentions only to ask about
// something else ("before Kafka", "what replaced the Legacy Portal", "since
// 2019, ..."), the tests of whether a text mentions them, and the filter of
// candidates that name only the first part of a multi-word name of the
// question. Pure functions.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

struct ContrastSubject {
  std::string phrase;  // capitalised words as written, single spaces
  std::string cue;     // "after", "before", "replaced" or "replacing"

  bool operator==(const ContrastSubject&) const = default;
};

std::vector<ContrastSubject> contrast_subjects(std::string_view question);
std::vector<std::string> since_clause_terms(std::string_view question);
bool mentions_subject_outside_cue(std::span<const ContrastSubject> subjects, std::string_view text);
bool mentions_contrast_subject(std::string_view question, std::string_view text);
// Whole word ignoring case; letters and digits are the word characters.
bool contains_word_ci(std::string_view text, std::string_view word);
// Two or more characters, capitalised, with a lower-case letter, no ASCII
// digit, not a month or day name.
bool is_capitalised_name_word(std::string_view word);

// One flag per text: true for a text that names only the first part of a
// multi-word name of the question while other texts name a later part.
std::vector<bool> partial_name_flags(std::string_view question, std::span<const std::string_view> texts);
bool occurs_as_bounded_word(std::span<const std::string_view> texts, std::string_view word);

}  // namespace bv::core_algo
