#pragma once
// Cheap, model-free tests of whether a text is English: by script (Latin
// letters are Alphabetic characters below U+0250) and by function words.
#include <string_view>

namespace bv::core_algo {

// Non-Latin letters strictly outnumber Latin letters.
bool mostly_non_latin_letters(std::string_view text);
// One sentence: mostly non-Latin, or no English function word and at least
// two words of the French, Spanish, Portuguese/Italian, German or
// romanized Hindi tables.
bool sentence_looks_non_english(std::string_view sentence);
// A longer text, judged on its first 4000 characters: mostly non-Latin, or
// more than half of its pieces of 4+ words look non-English.
bool text_looks_non_english(std::string_view text);

}  // namespace bv::core_algo
