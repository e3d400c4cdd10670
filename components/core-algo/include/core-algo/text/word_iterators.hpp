#pragma once
// Word operations that lowercase, filter by length or content, skip spoken
// connectors, or look for an acronym or an uncovered word. Each keeps its
// own exact rule; two that look alike are not interchangeable. Sequences are
// returned eagerly, in text order.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace bv::core_algo {

// Content tokens of a passage or question: pieces between characters that
// are neither letters, digits nor '.', stripped of leading and trailing '.',
// lowercased, kept when longer than 3 characters or holding an ASCII digit.
std::vector<std::string> collect_trimmed_split_pieces(std::string_view text);

// What lowercase_trimmed_words keeps at word ends besides letters and digits.
enum class KeepSet { None, Apostrophe, Ampersand, HyphenApostrophe };
// White-space words trimmed to letters, digits and the keep set,
// lowercased, empty results dropped.
std::vector<std::string> lowercase_trimmed_words(std::string_view text, KeepSet keep);

// The first white-space word that, trimmed to letters and digits, is 2 to 5
// ASCII capitals; a view of the text.
std::optional<std::string_view> first_acronym_word(std::string_view text);

// The word trimmed to letters, digits, ' and U+2019, lowercased and cut
// before its first ' or U+2019 ("What's" gives "what").
std::string lowercase_word_before_apostrophe(std::string_view word);
// The normalised words of the text after its leading spoken connectors
// ("so", "okay", "well", ...); later connectors stay.
std::vector<std::string> words_after_leading_connectors(std::string_view text);
// The words after the leading acknowledgements ("ok", "so", "great", ...);
// exact comparison, so callers pass lowercase words.
std::span<const std::string> skip_leading_acknowledgements(std::span<const std::string> words);

// The first question word (5+ letters, not capitalised, not a stop word)
// whose first five characters begin no known word; lowercased.
std::optional<std::string> first_uncovered_subject_word(std::span<const std::string_view> words,
                                                        std::span<const std::string> known);

// The pieces between occurrences of `separator`, trimmed of white space,
// empty ones skipped.
std::vector<std::string_view> nonempty_trimmed_pieces(std::string_view text, char32_t separator);

// Hands every piece between characters that are not letters or digits,
// empty ones included, to the collector.
void feed_alphanumeric_pieces(std::string_view text, const std::function<void(std::string_view)>& collector);
// Collectors for feed_alphanumeric_pieces: a piece of more than 4 bytes of
// lower-case letters; a piece of 2 to 6 bytes of "A" to "Z".
void insert_lowercase_long_word(std::unordered_set<std::string_view>& words, std::string_view piece);
void insert_uppercase_acronym(std::unordered_set<std::string_view>& words, std::string_view piece);

// The non-empty lines of a code passage as display text: comment and marker
// lines cleaned of their markers and HTML tags, other lines trimmed.
std::vector<std::string> cleaned_nonempty_lines(std::string_view text);

}  // namespace bv::core_algo
