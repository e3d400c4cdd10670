#include "core-algo/policy/questions/heading_questions.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "core-algo/policy/detection/detection_words.hpp"
#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/policy/live/word_reductions.hpp"
#include "core-algo/text/coverage.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {
namespace {

using detection::in_table;
using Sv = std::string_view;

constexpr auto NEGATION_WORDS = std::to_array<Sv>({"not", "don", "isn", "skip", "didn", "aren", "never", "avoid",
                                                   "doesn", "wouldn", "cannot", "shouldn", "avoiding", "skipping"});
constexpr auto KEY_QUESTION_WORDS = std::to_array<Sv>({"how", "why", "who", "what", "when", "where", "which"});
constexpr auto LEAD_IN_FILLERS = std::to_array<Sv>({"hai", "now", "and", "so", "ok", "um", "uh", "me", "acha", "haan",
                                                    "okay", "well", "tell", "then", "next", "achha", "accha", "theek",
                                                    "right", "alright"});

std::vector<Sv> lines_of(Sv text) {
  std::vector<Sv> lines;
  for (std::size_t start = 0;;) {
    const std::size_t nl = text.find('\n', start);
    Sv line = text.substr(start, nl == Sv::npos ? Sv::npos : nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == Sv::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool matches_any(Sv word, const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return words_match_modulo_suffix(word, w); });
}

bool followed_by(Sv longer, Sv stem, std::initializer_list<Sv> suffixes) {
  if (!longer.starts_with(stem)) return false;
  const Sv rest = longer.substr(stem.size());
  return std::find(suffixes.begin(), suffixes.end(), rest) != suffixes.end();
}

}  // namespace

std::vector<std::string> sufficiency_content_words(Sv text) {
  std::unordered_set<std::string> seen;
  return keep_new_query_terms(alphanumeric_words(text), seen);
}

Sv heading_lookup_key(Sv question) {
  std::size_t pos = 0;
  while (true) {
    const Sv raw = next_raw_word(question, pos);
    if (raw.empty()) return question;
    const std::string piece = to_lowercase(trim_to_alnum(raw));
    if (in_table(KEY_QUESTION_WORDS, piece)) return question.substr(static_cast<std::size_t>(raw.data() - question.data()));
    if (!piece.empty() && !in_table(LEAD_IN_FILLERS, piece)) return question;
  }
}

HeadingWords heading_section_words(Sv text) {
  HeadingWords out;
  for (const std::string& w : alphanumeric_words(text))
    if (in_table(NEGATION_WORDS, w)) out.negated = true;
  // Content words have two characters or more, so the negation pieces and
  // NEGATION_WORDS (which lacks only "t") remove the same words here.
  out.words = drop_negation_pieces(sufficiency_content_words(text));
  return out;
}

std::optional<Sv> find_matching_heading_line(Sv passage, Sv sentence) {
  Sv first;
  for (Sv line : lines_of(sentence))
    if (!is_blank(line)) {
      first = trim_white_space(line);
      break;
    }
  if (first.empty()) return std::nullopt;
  const std::size_t at = passage.find(first);
  if (at == Sv::npos) return std::nullopt;
  const std::size_t nl = passage.rfind('\n', at);
  const std::size_t line_start = nl == Sv::npos ? 0 : nl + 1;
  if (!is_blank(passage.substr(line_start, at - line_start))) return std::nullopt;
  if (line_start == 0) return std::nullopt;
  const std::vector<Sv> above = lines_of(passage.substr(0, line_start - 1));
  for (std::size_t i = above.size(); i-- > 0;) {
    const Sv line = trim_white_space(above[i]);
    if (line.empty()) continue;
    if (!line.starts_with('#')) return std::nullopt;
    const Sv rest = trim_white_space(line.substr(line.find_first_not_of('#') == Sv::npos ? line.size()
                                                                                         : line.find_first_not_of('#')));
    if (rest.empty()) return std::nullopt;
    return rest;
  }
  return std::nullopt;
}

bool words_match_modulo_suffix(Sv a, Sv b) {
  if (a == b) return true;
  const Sv s = a.size() <= b.size() ? a : b;
  const Sv l = a.size() <= b.size() ? b : a;
  const bool ends_e = s.ends_with('e');
  if (s.size() < 4) return followed_by(l, s, {"s", "es", "ed", "ing"}) || (ends_e && followed_by(l, s, {"d"}));
  const Sv t = ends_e ? s.substr(0, s.size() - 1) : s;
  for (Sv stem : {s, t}) {
    if (followed_by(l, stem, {"s", "es", "ed", "ing"})) return true;
    if (ends_e && followed_by(l, stem, {"d"})) return true;
  }
  return false;
}

bool answer_from_heading_section(Sv question, Sv passage, Sv sentence) {
  const HeadingWords q = heading_section_words(heading_lookup_key(question));
  if (q.words.empty()) return false;
  const Sv s = trim_white_space(sentence);
  if (raw_words(s).size() < 3 || s.ends_with('?')) return false;
  const std::optional<Sv> heading = find_matching_heading_line(passage, sentence);
  if (!heading) return false;
  const HeadingWords hw = heading_section_words(*heading);
  if (q.negated != hw.negated) return false;
  const std::vector<std::string> heading_words = alphanumeric_words(*heading);
  for (const std::string& w : q.words)
    if (!matches_any(w, heading_words)) return false;
  if (q.words.size() == 1) return heading->ends_with('?') && hw.words.size() == 1;
  return true;
}

bool answer_heading_question(Sv question, Sv passage, Sv sentence) {
  const std::optional<Sv> heading = find_matching_heading_line(passage, sentence);
  if (!heading || heading->empty() || !heading->ends_with('?')) return false;
  const std::vector<std::string> key_words = alphanumeric_words(heading_lookup_key(question));
  for (const std::string& w : heading_section_words(*heading).words)
    if (!matches_any(w, key_words)) return false;
  return answer_from_heading_section(question, passage, sentence);
}

}  // namespace bv::core_algo
