#pragma once
// Short answers to a question that compares two things ("what's the
// difference between X and Y", "compare X with Y", "how does X differ from
// Y", "X vs Y"): one sentence of a passage that contrasts the two sides, or
// two nearby sentences, one about each side. Pure functions; the comparison
// patterns are compiled once per process.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

// The answer found in the passage text for a comparison question, or none.
std::optional<std::string> comparison_pair_answer(std::string_view question, std::string_view passage);

// Lower case, apostrophes removed, every character other than a letter,
// digit, '#', '+' or '-' a space, words joined by single spaces.
std::string normalize_comparison_text(std::string_view text);
// The words of one captured side, leading articles off, cut before a later "in".
std::vector<std::string> comparison_side_words(std::string_view side);
// Lower-cased; "es" off words of 5+ bytes not ending in "ses", else "s" off
// words of 4+ bytes not ending in "ss".
std::string stem_comparison_word(std::string_view word);
// The stem of the side's first word whose stem is not a word of the other
// side; none when every stem is.
std::optional<std::string> distinguishing_head(std::span<const std::string> side, std::span<const std::string> other);
// The words open (after one article) with the side's words up to its head,
// and no past-tense cue comes before a present-tense cue within six words.
bool sentence_leads_with_side(std::span<const std::string_view> words, std::span<const std::string> side,
                              std::string_view head);
// sentence_leads_with_side over the words of the normalised sentence.
bool sentence_is_about_side(std::string_view sentence, std::span<const std::string> side, std::string_view head);

}  // namespace bv::core_algo
