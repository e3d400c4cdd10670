#pragma once
// Japanese turns, decided by their sentence endings and courtesy phrases.
#include <cstdint>
#include <string_view>

namespace bv::core_algo {

// What detect_japanese_question answers for text without kana.
inline constexpr std::uint8_t kNotJapanese = 255;

// True when the text holds a hiragana (U+3041..U+309F) or katakana
// (U+30A1..U+30FA) character.
bool contains_kana(std::string_view text);
// A question verdict value (0 likely question, 1 likely not, 2 uncertain),
// or kNotJapanese when the text holds no kana. Allocates nothing.
std::uint8_t detect_japanese_question(std::string_view text);

}  // namespace bv::core_algo
