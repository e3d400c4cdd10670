#pragma once
// Cheap, model-free tests of whether a text is English: by script (Latin
// letters are Alphabetic characters below U+0250) and by function words.
#include <array>
#include <string_view>

namespace bv::core_algo {

// Function words of the English and German tests (lower case).
inline constexpr std::array<std::string_view, 72> ENGLISH_FUNCTION_WORDS = {
    "the",   "is",    "are",   "were",  "be",     "been",   "being",   "does",   "did",   "what",  "which", "who",
    "whom",  "whose", "when",  "where", "why",    "how",    "can",     "could",  "should", "would", "will",  "shall",
    "may",   "might", "must",  "of",    "at",     "to",     "for",     "from",   "with",  "by",    "about", "and",
    "or",    "not",   "if",    "this",  "that",   "these",  "those",   "it",     "its",   "my",    "our",   "your",
    "their", "we",    "i",     "you",   "they",   "he",     "she",     "there",  "many",  "much",  "has",   "have",
    "had",   "after", "before", "than", "any",    "all",    "into",    "over",   "under", "between", "without", "within"};
inline constexpr std::array<std::string_view, 55> GERMAN_FUNCTION_WORDS = {
    "der",   "die",   "das",    "den",     "dem",   "des",   "ein",    "eine",  "einen",   "einem", "einer",
    "ist",   "sind",  "wie",    "viele",   "viel",  "was",   "wann",   "wo",    "warum",   "welche", "welcher",
    "welches", "wer", "und",    "oder",    "mit",   "f\xC3\xBCr", "nicht", "kein", "keine", "von",  "zu",
    "im",    "auf",   "bei",    "nach",    "wird",  "werden", "kann",  "k\xC3\xB6nnen", "mein", "unser", "ihr",
    "bis",   "sich",  "auch",   "nur",     "wenn",  "als",   "dass",   "\xC3\xBC" "ber", "aus", "zwischen", "noch"};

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
