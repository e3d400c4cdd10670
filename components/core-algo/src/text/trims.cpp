#include "core-algo/text/trims.hpp"

#include <array>
#include <string_view>

#include "core-algo/text/unicode.hpp"
#include "pieces.hpp"

namespace bv::core_algo {

namespace {

// The start of the first character for which stays() holds; s.size() if none.
template <typename Stays>
std::size_t first_staying(std::string_view s, Stays stays) {
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = decode_utf8(s, i);
    if (stays(c.cp)) return i;
    i += c.len;
  }
  return s.size();
}

// Just past the last character for which stays() holds; 0 if none.
template <typename Stays>
std::size_t last_staying_end(std::string_view s, Stays stays) {
  for (std::size_t end = s.size(); end > 0;) {
    Utf8Char c = decode_utf8_before(s, end);
    if (stays(c.cp)) return end;
    end -= c.len;
  }
  return 0;
}

template <typename Stays>
std::string_view trim_both(std::string_view s, Stays stays) {
  std::size_t start = first_staying(s, stays);
  if (start == s.size()) return s.substr(0, 0);
  return s.substr(start, last_staying_end(s, stays) - start);
}

template <typename Stays>
std::string_view trim_start(std::string_view s, Stays stays) {
  return s.substr(first_staying(s, stays));
}

template <typename Stays>
std::string_view trim_end(std::string_view s, Stays stays) {
  return s.substr(0, last_staying_end(s, stays));
}

// Keep class: letters and digits plus the characters of `extra`.
struct Keep {
  std::u32string_view extra;
  bool letters_only = false;
  bool operator()(char32_t c) const {
    if (letters_only ? is_alphabetic(c) : is_letter_or_digit(c)) return true;
    return extra.find(c) != std::u32string_view::npos;
  }
};

// Set trim: a character stays when it is outside the set.
struct OutsideSet {
  std::u32string_view set;
  bool white_space = false;
  bool operator()(char32_t c) const {
    if (white_space && is_white_space(c)) return false;
    return set.find(c) == std::u32string_view::npos;
  }
};

}  // namespace

std::string_view trim_to_alnum(std::string_view s) { return trim_both(s, Keep{U""}); }
std::string_view trim_to_alnum_apostrophe(std::string_view s) { return trim_both(s, Keep{U"'"}); }
std::string_view trim_to_alnum_hyphen(std::string_view s) { return trim_both(s, Keep{U"-"}); }
std::string_view trim_to_alnum_ampersand(std::string_view s) { return trim_both(s, Keep{U"&"}); }
std::string_view trim_to_alnum_hyphen_apostrophe(std::string_view s) { return trim_both(s, Keep{U"-'"}); }
std::string_view trim_to_alnum_percent(std::string_view s) { return trim_both(s, Keep{U"%"}); }
std::string_view trim_to_alnum_quotes(std::string_view s) { return trim_both(s, Keep{U"'\u2019"}); }
std::string_view trim_to_alnum_underscore_hash(std::string_view s) { return trim_both(s, Keep{U"_#"}); }
std::string_view trim_to_letters(std::string_view s) { return trim_both(s, Keep{U"", true}); }

std::string_view trim_semicolons_commas(std::string_view s) { return trim_both(s, OutsideSet{U";,"}); }
std::string_view trim_clause_punctuation(std::string_view s) { return trim_both(s, OutsideSet{U"!\"'(),.:;?`"}); }
std::string_view trim_quote_bracket_punctuation(std::string_view s) { return trim_both(s, OutsideSet{U"\"(),:;"}); }

std::string_view trim_end_to_alnum(std::string_view s) { return trim_end(s, Keep{U""}); }
std::string_view trim_end_space_comma_hyphen(std::string_view s) { return trim_end(s, OutsideSet{U",-", true}); }
std::string_view trim_start_to_alnum(std::string_view s) { return trim_start(s, Keep{U""}); }
std::string_view trim_start_to_alnum_backtick_hash(std::string_view s) { return trim_start(s, Keep{U"`#"}); }
std::string_view trim_start_bullet_marks(std::string_view s) { return trim_start(s, OutsideSet{U"*-", true}); }
std::string_view trim_start_list_marks(std::string_view s) { return trim_start(s, OutsideSet{U"*+-", true}); }
std::string_view trim_start_space_comma_hyphen_colon(std::string_view s) {
  return trim_start(s, OutsideSet{U",-:", true});
}

bool is_not_count_word(std::string_view word) {
  static constexpr std::array<std::string_view, 11> kCountWords = {
      "one", "two", "three", "four", "five", "many", "much", "long", "often", "limit", "number"};
  return !detail::in_table(kCountWords, word);
}

}  // namespace bv::core_algo
