#pragma once
// Whether a candidate answer sentence sits directly under a Markdown heading
// that matches the spoken question («## How do I reset my password?» over
// «Open settings and press reset.»). Pure functions over borrowed text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

struct HeadingWords {
  std::vector<std::string> words;  // distinct lowercase content words, in order
  bool negated = false;
};

// The question from its first question word on, when only lead-in fillers
// stand before it; otherwise the whole question.
std::string_view heading_lookup_key(std::string_view question);
HeadingWords heading_section_words(std::string_view text);
// The text of the heading directly above the line where the sentence begins.
std::optional<std::string_view> find_matching_heading_line(std::string_view passage, std::string_view sentence);
// Equal, or one is the other plus a common English suffix («cache», «caching»).
bool words_match_modulo_suffix(std::string_view a, std::string_view b);
// A plain statement under a heading whose words cover the question's words.
bool answer_from_heading_section(std::string_view question, std::string_view passage, std::string_view sentence);
// As above, for a question heading whose words all occur in the question.
bool answer_heading_question(std::string_view question, std::string_view passage, std::string_view sentence);

// Alphanumeric words of at least two characters outside the stop list, each
// once, in order of first appearance.
std::vector<std::string> sufficiency_content_words(std::string_view text);

}  // namespace bv::core_algo
