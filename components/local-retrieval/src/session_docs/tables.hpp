#pragma once
// The word and heading tables of the session documents, built once on first
// use into process-wide read-only tables.
#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bv::local_retrieval::session_tables {

// The words content_words drops, compared exactly.
bool is_stopword(std::string_view lower_word);
// The base form of one of the irregular verb forms; none for other words.
std::optional<std::string_view> irregular_base(std::string_view lower_word);
// Phrases of a profile question, each with one space before and after.
std::span<const std::string_view> profile_question_phrases();
// The words by which a text addresses the listener.
bool is_listener_word(std::string_view lower_word);

inline constexpr std::size_t SECTION_HEADING_COUNT = 37;
// The recognised headings in lower case, and each one's title form at the
// same position.
std::span<const std::string_view> section_headings();
std::span<const std::string> section_heading_titles();
// The position of a lower-case heading in section_headings(); none for other text.
std::optional<std::size_t> section_heading_index(std::string_view lower_heading);

// Headings whose sections describe the user as a whole.
std::span<const std::string_view> profile_headings();

struct HintGroup {
  std::span<const std::string_view> keywords;  // as written; callers take base_verb of each
  std::span<const std::string_view> headings;  // target headings in lower case
};
// The topic groups, in the order a question is checked against them.
std::span<const HintGroup> section_hint_groups();

}  // namespace bv::local_retrieval::session_tables
