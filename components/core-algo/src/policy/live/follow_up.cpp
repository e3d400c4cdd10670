#include "core-algo/policy/live/follow_up.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core-algo/extract/answer_check_words.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_iterators.hpp"
#include "policy/live/clause_tokens.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {

namespace {

constexpr std::array<std::string_view, 4> kSeparators = {", ", ": ", ". ", "! "};
constexpr std::array<std::string_view, 11> kLeadingFillers = {"okay", "then", "well", "like", "and", "now",
                                                              "but",  "so",   "um",   "uh",   "ok"};
constexpr std::array<std::string_view, 23> kQuestionOpeners = {
    "is",   "do",   "how",  "who",  "why",  "are",  "was",   "did",   "can",   "has",   "what",  "when",
    "whom", "were", "does", "will", "have", "which", "where", "whose", "could", "would", "should"};
constexpr std::array<std::string_view, 12> kPrepositions = {"on", "in",   "at",    "for",    "from",  "to",
                                                            "by", "with", "until", "during", "since", "of"};
constexpr std::array<std::string_view, 9> kQuestionWordsAfterPreposition = {"who",   "how",  "why",  "which", "whose",
                                                                            "where", "what", "whom", "when"};
constexpr std::array<std::string_view, 13> kContextPronouns = {"it",   "he",   "its",  "she",   "his",   "her",  "they",
                                                               "them", "that", "this", "their", "those", "these"};
constexpr std::array<std::string_view, 3> kNamePronouns = {"it", "they", "them"};
constexpr std::array<std::string_view, 2> kPossessivePronouns = {"its", "their"};
constexpr std::array<std::string_view, 5> kNeverNames = {"I", "I'm", "I'd", "I'll", "I've"};

std::size_t white_space_word_count(std::string_view s) {
  std::size_t n = 0;
  detail::for_each_white_space_word(s, [&](std::string_view) { ++n; });
  return n;
}

std::string_view first_white_space_word(std::string_view s) {
  std::string_view first;
  bool found = false;
  detail::for_each_white_space_word(s, [&](std::string_view w) {
    if (!found) first = w;
    found = true;
  });
  return first;
}

// A question clause opens with an ASCII opener, or with punctuation before
// one, which has no case: upper-casing the first byte is the full mapping.
std::string upper_case_first(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

// Offsets of every separator in the text, ascending.
std::vector<std::size_t> separator_offsets(std::string_view text) {
  std::vector<std::size_t> out;
  for (std::string_view sep : kSeparators) {
    for (std::size_t at = text.find(sep); at != std::string_view::npos; at = text.find(sep, at + sep.size())) {
      out.push_back(at);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string_view strip_leading_fillers(std::string_view clause) {
  for (;;) {
    clause = trim_white_space_start(clause);
    std::string_view word = first_white_space_word(clause);
    if (word.empty() || !detail::in_table(kLeadingFillers, to_lowercase(trim_to_alnum(word)))) return clause;
    clause.remove_prefix(word.size());
    while (!clause.empty() && (clause.front() == ',' || clause.front() == ' ')) clause.remove_prefix(1);
  }
}

bool opens_question(std::span<const std::string> words) {
  if (words.empty()) return false;
  if (detail::in_table(kQuestionOpeners, words[0])) return true;
  return words.size() >= 2 && detail::in_table(kPrepositions, words[0]) &&
         detail::in_table(kQuestionWordsAfterPreposition, words[1]);
}

using detail::has_ascii_digit;

bool on_char_boundary(std::string_view s, std::size_t at) {
  return at == 0 || at >= s.size() || (static_cast<unsigned char>(s[at]) & 0xC0) != 0x80;
}

// The trimmed utterance without as many trailing bytes as the trimmed clause
// has; `inside_char` when that cut would split a character.
std::string_view lead_part(std::string_view utterance, std::string_view clause, std::string_view inside_char) {
  std::string_view u = trim_white_space(utterance);
  std::size_t n = trim_white_space(clause).size();
  if (n >= u.size()) return {};
  std::size_t cut = u.size() - n;
  return on_char_boundary(u, cut) ? u.substr(0, cut) : inside_char;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
           return fold(x) == fold(y);
         });
}

}  // namespace

std::optional<TrailingQuestionClause> trailing_question_clause(std::string_view utterance) {
  std::string_view text = trim_white_space(utterance);
  if (text.empty() || text.back() != '?') return std::nullopt;
  if (white_space_word_count(text) < kTrailingClauseMinUtteranceWords) return std::nullopt;
  std::vector<std::size_t> offsets = separator_offsets(text);
  for (auto it = offsets.rbegin(); it != offsets.rend(); ++it) {
    std::string_view clause = strip_leading_fillers(text.substr(*it + 2));
    std::vector<std::string> words = lowercase_trimmed_words(clause, KeepSet::Apostrophe);
    if (!opens_question(words)) continue;
    if (words.size() < kTrailingClauseMinWords) return std::nullopt;
    // A comma and an inner question mark: more than one question.
    const bool inner_question = clause.substr(0, clause.size() - 1).find('?') != std::string_view::npos;
    if (inner_question && clause.find(", ") != std::string_view::npos) return std::nullopt;
    return TrailingQuestionClause{upper_case_first(clause), std::move(words), text.substr(0, *it),
                                  text.substr(*it, 2) != ", "};
  }
  return std::nullopt;
}

std::vector<std::string> capitalised_names(std::string_view text) {
  const std::vector<std::string_view> raw = detail::white_space_words(text);
  std::vector<std::string> names;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    char prev_end = raw[i - 1].back();
    if (prev_end == '!' || prev_end == '.' || prev_end == ':') continue;
    std::string_view w = trim_to_alnum_apostrophe(raw[i]);
    if (detail::ends_with(w, "'s")) w.remove_suffix(2);
    if (w.empty()) continue;
    char32_t first = decode_utf8(w, 0).cp;
    if (!is_ascii_upper(first) && !is_uppercase(first)) continue;
    if (detail::in_table(kNeverNames, w)) continue;
    if (std::find(names.begin(), names.end(), w) == names.end()) names.emplace_back(w);
  }
  return names;
}

std::optional<std::string> standalone_trailing_question(std::string_view utterance) {
  auto found = trailing_question_clause(utterance);
  if (!found) return std::nullopt;
  const std::string_view lead = found->lead;
  if (has_ascii_digit(lead) || lead.find('?') != std::string_view::npos || !capitalised_names(lead).empty()) {
    return std::nullopt;
  }
  if (std::any_of(found->words.begin(), found->words.end(),
                  [](const std::string& w) { return detail::in_table(kContextPronouns, w); })) {
    return std::nullopt;
  }
  return std::move(found->clause);
}

std::optional<std::pair<std::string, std::string>> pronoun_resolved_trailing_question(std::string_view utterance) {
  auto found = trailing_question_clause(utterance);
  if (!found || !found->after_sentence_break) return std::nullopt;
  const std::string_view lead = found->lead;
  if (has_ascii_digit(lead) || lead.find('?') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> names = capitalised_names(lead);
  if (names.empty()) return std::nullopt;
  const std::string joined = detail::join_with_spaces(names);

  std::vector<std::string> pieces;
  bool replaced = false;
  for (std::string_view piece : detail::split_on_spaces(found->clause)) {
    detail::TokenSpan span = detail::letter_digit_span(piece);
    std::string core = span.found ? to_lowercase(piece.substr(span.begin, span.end - span.begin)) : std::string();
    const bool plain = detail::in_table(kNamePronouns, core);
    const bool possessive = detail::in_table(kPossessivePronouns, core);
    if (!plain && !possessive) {
      pieces.emplace_back(piece);
      continue;
    }
    std::string out(piece.substr(0, span.begin));
    out += joined;
    if (possessive) out += "'s";
    out += piece.substr(span.end);
    pieces.push_back(std::move(out));
    replaced = true;
  }
  if (!replaced) return std::nullopt;
  return std::pair{std::move(found->clause), detail::join_with_spaces(pieces)};
}

bool lead_overlaps_reference(std::string_view utterance, std::string_view clause,
                             std::span<const std::string_view> references) {
  const std::vector<std::string> clause_words = content_words(clause);
  const std::string_view lead = lead_part(utterance, clause, trim_white_space(utterance));
  std::unordered_set<std::string> reference_words;
  for (std::string_view r : references) {
    for (std::string& w : content_words(r)) reference_words.insert(std::move(w));
  }
  if (reference_words.empty()) return false;
  for (const std::string& w : content_words(lead)) {
    if (std::find(clause_words.begin(), clause_words.end(), w) == clause_words.end() && reference_words.contains(w)) {
      return true;
    }
  }
  return false;
}

std::string strip_lead_from_question(std::string_view search_text, std::string_view utterance,
                                     std::string_view clause) {
  const std::string_view lead = lead_part(utterance, clause, {});
  if (is_blank(lead)) return std::string(search_text);
  std::size_t at = search_text.find(lead);
  if (at == std::string_view::npos) return std::string(search_text);
  std::string out(search_text.substr(0, at));
  out += search_text.substr(at + lead.size());
  return out;
}

FollowUpQuery follow_up_query(std::string_view search_text, std::string_view utterance, std::string_view clause,
                              const std::optional<std::string>& rewrite) {
  std::string stripped = strip_lead_from_question(search_text, utterance, clause);
  if (!rewrite) return {std::move(stripped), std::string(clause)};
  std::string search;
  const std::size_t n = clause.size();
  if (stripped.size() >= n && on_char_boundary(stripped, stripped.size() - n) &&
      ascii_iequal(std::string_view(stripped).substr(stripped.size() - n), clause)) {
    search = stripped.substr(0, stripped.size() - n) + *rewrite;
  } else {
    search = std::string(trim_white_space_end(stripped)) + " " + *rewrite;
  }
  return {std::move(search), *rewrite};
}

}  // namespace bv::core_algo
