#include "core-algo/text/language.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core-algo/text/unicode.hpp"
#include "pieces.hpp"

namespace bv::core_algo {

namespace {

using detail::in_table;

constexpr const auto& kEnglish = ENGLISH_FUNCTION_WORDS;

constexpr std::array<std::string_view, 49> kFrench = {
    "le",    "la",     "les",    "des",    "du",      "de",       "est",  "sont", "une",  "un",    "et",  "pour", "dans",
    "avec",  "sans",   "quel",   "quelle", "quels",   "quelles",  "combien", "comment", "pourquoi", "quand", "ou",
    "o\xC3\xB9", "qui", "que",   "qu",     "ce",      "cette",    "il",   "elle", "nous", "vous",  "ils", "mon",  "ma",
    "mes",   "notre",  "votre",  "leur",   "au",      "aux",      "sur",  "par",  "pas",  "ne",    "l",   "d"};

constexpr std::array<std::string_view, 46> kSpanish = {
    "el",      "los",          "las",     "es",           "cual",    "cu\xC3\xA1l",  "cuales",  "cu\xC3\xA1les",
    "cuando",  "cu\xC3\xA1ndo", "cuanto", "cu\xC3\xA1nto", "cuantos", "cu\xC3\xA1ntos", "cuantas", "cu\xC3\xA1ntas",
    "como",    "c\xC3\xB3mo",  "qu\xC3\xA9", "quien",     "qui\xC3\xA9n", "donde",    "d\xC3\xB3nde", "por",
    "para",    "del",          "al",      "una",          "unos",    "unas",         "y",       "en",
    "con",     "sin",          "se",      "lo",           "mi",      "mis",          "su",      "sus",
    "nuestro", "nuestra",      "est\xC3\xA1", "esta",     "hay",     "tiene"};

constexpr std::array<std::string_view, 42> kPortugueseItalian = {
    "o",    "os",     "da",      "um",     "\xC3\xA9", "em",     "na",     "di",     "\xC3\xA8", "dos",   "das",
    "uma",  "com",    "sem",     "nos",    "meu",      "seu",    "sua",    "gli",    "dei",      "uno",   "che",
    "nel",  "s\xC3\xA3o", "qual", "onde",  "sono",     "come",   "dove",   "alla",   "quais",    "minha", "della",
    "delle", "quale", "quali",   "nella",  "quanto",   "quanti", "quantos", "quantas", "perch\xC3\xA9"};

constexpr const auto& kGerman = GERMAN_FUNCTION_WORDS;

constexpr std::array<std::string_view, 42> kHindi = {
    "ka",    "ki",    "ke",    "kya",   "kyu",   "kyun",  "kyon",  "hai",   "hain",  "tha",   "thi",
    "mein",  "ko",    "kitne", "kitna", "kitni", "kis",   "kaun",  "kab",   "kaise", "kahan", "karta",
    "karti", "karte", "karna", "karein", "hota", "hoti",  "hote",  "aur",   "nahi",  "nahin", "bhi",
    "toh",   "wala",  "wali",  "liye",  "raha",  "rahi",  "sakta", "sakte", "tak"};

bool is_foreign_function_word(std::string_view w) {
  return in_table(kFrench, w) || in_table(kSpanish, w) || in_table(kPortugueseItalian, w) || in_table(kGerman, w) ||
         in_table(kHindi, w);
}

constexpr char32_t kFirstNonLatin = 0x250;

bool non_latin_outnumbers_latin(std::string_view text) {
  std::size_t latin = 0, other = 0;
  for_each_char(text, [&](char32_t c, std::size_t, std::size_t) {
    if (!is_alphabetic(c)) return;
    (c < kFirstNonLatin ? latin : other)++;
  });
  return other > latin;
}

// Calls f(word) for every maximal run of letters.
template <typename F>
void for_each_letter_run(std::string_view s, F&& f) {
  std::size_t start = 0;
  bool in_word = false;
  for_each_char(s, [&](char32_t c, std::size_t at, std::size_t) {
    bool letter = is_alphabetic(c);
    if (letter && !in_word) start = at;
    if (!letter && in_word) f(s.substr(start, at - start));
    in_word = letter;
  });
  if (in_word) f(s.substr(start));
}

}  // namespace

bool mostly_non_latin_letters(std::string_view text) { return non_latin_outnumbers_latin(text); }

bool sentence_looks_non_english(std::string_view sentence) {
  if (!sentence.empty() && non_latin_outnumbers_latin(sentence)) return true;
  std::string lower = to_lowercase(sentence);
  std::size_t english = 0, foreign = 0;
  for_each_letter_run(lower, [&](std::string_view w) {
    if (in_table(kEnglish, w)) {
      ++english;
    } else if (is_foreign_function_word(w)) {
      ++foreign;
    }
  });
  return english == 0 && foreign >= 2;
}

bool text_looks_non_english(std::string_view text) {
  std::string_view prefix = text.substr(0, utf8_prefix_bytes(text, 4000));
  if (!prefix.empty() && non_latin_outnumbers_latin(prefix)) return true;
  std::size_t tested = 0, non_english = 0;
  std::size_t start = 0;
  auto judge = [&](std::string_view piece) {
    std::size_t words = 0;
    for_each_letter_run(piece, [&](std::string_view) { ++words; });
    if (words < 4) return;
    ++tested;
    if (sentence_looks_non_english(piece)) ++non_english;
  };
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char b = prefix[i];
    if (b == '\n' || b == '!' || b == '.' || b == '?') {
      judge(prefix.substr(start, i - start));
      start = i + 1;
    }
  }
  judge(prefix.substr(start));
  return 2 * non_english > tested;
}

}  // namespace bv::core_algo
