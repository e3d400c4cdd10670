#pragma once
// Splits one spoken turn into the questions it holds, in spoken order. All
// or nothing: either every question is a separate trimmed entry, or the
// list holds the caller's text unchanged. Pure; any thread may call it.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

// Never empty.
std::vector<std::string> split_into_questions(std::string_view text);
// After the leading raw words whose key is in `skip_words`, the next word's
// key is a question opener and it and the words after it number at least 3.
bool starts_with_question_opener(std::string_view text, std::span<const std::string_view> skip_words);
// The keys of the raw words, empty keys and leading skip words dropped.
std::vector<std::string> content_word_keys(std::string_view text);
// A raw word trimmed to letters, digits and apostrophes, lowercased and cut
// before its first apostrophe («What's» gives «what»).
std::string opener_key(std::string_view raw_word);

}  // namespace bv::core_algo
