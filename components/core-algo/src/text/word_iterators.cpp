#include "core-algo/text/word_iterators.hpp"

#include <algorithm>
#include <array>

#include "core-algo/extract/code_passage.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "core-algo/extract/answer_span.hpp"
#include "pieces.hpp"

namespace bv::core_algo {

namespace {

using detail::in_table;

using detail::has_ascii_digit;

}  // namespace

std::vector<std::string> collect_trimmed_split_pieces(std::string_view text) {
  std::vector<std::string> out;
  detail::for_each_piece(
      text, [](char32_t c) { return !(is_letter_or_digit(c) || c == U'.'); },
      [&](std::string_view p) {
        while (!p.empty() && p.front() == '.') p.remove_prefix(1);
        while (!p.empty() && p.back() == '.') p.remove_suffix(1);
        if (p.empty()) return;
        std::string lower = to_lowercase(p);
        if (utf8_char_count(lower) > 3 || has_ascii_digit(lower)) out.push_back(std::move(lower));
      });
  return out;
}

std::vector<std::string> lowercase_trimmed_words(std::string_view text, KeepSet keep) {
  std::string_view (*trim)(std::string_view) = trim_to_alnum;
  switch (keep) {
    case KeepSet::None: trim = trim_to_alnum; break;
    case KeepSet::Apostrophe: trim = trim_to_alnum_apostrophe; break;
    case KeepSet::Ampersand: trim = trim_to_alnum_ampersand; break;
    case KeepSet::HyphenApostrophe: trim = trim_to_alnum_hyphen_apostrophe; break;
  }
  std::vector<std::string> out;
  detail::for_each_white_space_word(text, [&](std::string_view w) {
    std::string_view t = trim(w);
    if (!t.empty()) out.push_back(to_lowercase(t));
  });
  return out;
}

std::optional<std::string_view> first_acronym_word(std::string_view text) {
  std::optional<std::string_view> found;
  detail::for_each_white_space_word(text, [&](std::string_view w) {
    if (found) return;
    std::string_view t = trim_to_alnum(w);
    if (t.size() >= 2 && t.size() <= 5 && detail::is_all_ascii_capitals(t)) found = t;
  });
  return found;
}

std::string lowercase_word_before_apostrophe(std::string_view word) {
  std::string lower = to_lowercase(trim_to_alnum_quotes(word));
  std::size_t cut = std::min(lower.find('\''), lower.find("\xE2\x80\x99"));
  if (cut != std::string::npos) lower.resize(cut);
  return lower;
}

std::vector<std::string> words_after_leading_connectors(std::string_view text) {
  static constexpr std::array<std::string_view, 17> kConnectors = {
      "ok",   "so",    "oh",     "and",     "now",      "but",       "okay",  "well", "also",
      "plus", "then",  "next",   "right",   "second",   "alright",   "secondly", "separately"};
  std::vector<std::string> out;
  detail::for_each_white_space_word(text, [&](std::string_view w) {
    std::string n = lowercase_word_before_apostrophe(w);
    if (n.empty()) return;
    if (out.empty() && in_table(kConnectors, n)) return;
    out.push_back(std::move(n));
  });
  return out;
}

std::span<const std::string> skip_leading_acknowledgements(std::span<const std::string> words) {
  static constexpr std::array<std::string_view, 9> kAcknowledgements = {"ok",   "so",    "now",   "and",    "okay",
                                                                        "good", "right", "great", "alright"};
  std::size_t i = 0;
  while (i < words.size() && in_table(kAcknowledgements, words[i])) ++i;
  return words.subspan(i);
}

std::optional<std::string> first_uncovered_subject_word(std::span<const std::string_view> words,
                                                        std::span<const std::string> known) {
  static constexpr std::array<std::string_view, 10> kSkipped = {"should", "where", "which", "whose", "about",
                                                                "there",  "their", "would", "could", "often"};
  for (std::string_view raw : words) {
    std::string_view w = trim_to_alnum(raw);
    if (w.empty() || utf8_char_count(w) < 5) continue;
    bool all_letters = true;
    for_each_char(w, [&](char32_t c, std::size_t, std::size_t) { all_letters = all_letters && is_alphabetic(c); });
    if (!all_letters || is_upper_case_letter(decode_utf8(w, 0).cp)) continue;
    std::string lower = to_lowercase(w);
    if (in_table(kSkipped, lower)) continue;
    std::string_view prefix = std::string_view(lower).substr(0, utf8_prefix_bytes(lower, 5));
    bool covered = std::any_of(known.begin(), known.end(), [&](const std::string& k) { return k.starts_with(prefix); });
    if (!covered) return lower;
  }
  return std::nullopt;
}

std::vector<std::string_view> nonempty_trimmed_pieces(std::string_view text, char32_t separator) {
  std::vector<std::string_view> out;
  detail::for_each_piece(
      text, [&](char32_t c) { return c == separator; },
      [&](std::string_view p) {
        std::string_view t = trim_white_space(p);
        if (!t.empty()) out.push_back(t);
      });
  return out;
}

void feed_alphanumeric_pieces(std::string_view text, const std::function<void(std::string_view)>& collector) {
  detail::for_each_piece(text, detail::not_letter_or_digit, collector);
}

void insert_lowercase_long_word(std::unordered_set<std::string_view>& words, std::string_view piece) {
  if (piece.size() <= 4) return;
  bool all_lower = true;
  for_each_char(piece, [&](char32_t c, std::size_t, std::size_t) {
    all_lower = all_lower && ((c >= U'a' && c <= U'z') || (is_alphabetic(c) && is_lowercase(c)));
  });
  if (all_lower) words.insert(piece);
}

void insert_uppercase_acronym(std::unordered_set<std::string_view>& words, std::string_view piece) {
  if (piece.size() >= 2 && piece.size() <= 6 && detail::is_all_ascii_capitals(piece)) words.insert(piece);
}

std::vector<std::string> cleaned_nonempty_lines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view line : text_lines(text)) {
    std::string cleaned = is_comment_or_marker_line(line) ? clean_doc_comment_line(line)
                                                                       : std::string(trim_white_space(line));
    if (!cleaned.empty()) out.push_back(std::move(cleaned));
  }
  return out;
}

}  // namespace bv::core_algo
