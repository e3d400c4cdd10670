#include "core-algo/checks/numeric_facts.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "core-algo/checks/number_text.hpp"
#include "core-algo/checks/statement_freshness.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"

namespace bv::core_algo {

namespace {

constexpr std::string_view kFillerLabels[] = {"was", "are", "the", "for", "and", "were", "with", "than"};
constexpr std::size_t kLabelLookBack = 3;

// The value of a number token, none when it does not start with a digit.
std::optional<double> token_value(std::string_view token) {
  std::string_view trimmed = trim_quote_bracket_punctuation(token);
  if (trimmed.empty() || trimmed.front() < '0' || trimmed.front() > '9') return std::nullopt;
  // Digit groups first, so "1,200" reads as 1200 and not as 1.
  std::string plain = remove_digit_group_commas(trimmed);
  std::size_t end = 0;
  bool dot = false;
  while (end < plain.size()) {
    char c = plain[end];
    if (c == '.' && !dot) {
      dot = true;
    } else if (c < '0' || c > '9') {
      break;
    }
    ++end;
  }
  while (end > 0 && plain[end - 1] == '.') --end;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(plain.data(), plain.data() + end, value);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<std::string> label_of(std::string_view token) {
  std::string kept;
  for_each_char(token, [&](char32_t c, std::size_t at, std::size_t len) {
    if (is_letter_or_digit(c) || c == U'_') kept.append(token.substr(at, len));
  });
  std::string label = to_lowercase(kept);
  if (utf8_char_count(label) < 3) return std::nullopt;
  for (std::string_view filler : kFillerLabels)
    if (label == filler) return std::nullopt;
  return label;
}

bool values_differ(double a, double b) { return std::fabs(a - b) > std::numeric_limits<double>::epsilon(); }

bool has_conflicting_fact(std::span<const NumericFact> own, const NumericFact& fact) {
  for (const NumericFact& f : own)
    if (f.label == fact.label && values_differ(f.value, fact.value)) return true;
  return false;
}

}  // namespace

std::vector<NumericFact> extract_numeric_facts(KeyedPassage passage) {
  WordViews tokens = split_fact_tokens(passage.text);
  std::vector<NumericFact> facts;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    std::optional<double> value = token_value(tokens[i]);
    if (!value) continue;
    for (std::size_t back = 1; back <= kLabelLookBack && back <= i; ++back) {
      if (std::optional<std::string> label = label_of(tokens[i - back])) {
        facts.push_back({std::move(*label), passage.key, *value});
        break;
      }
    }
  }
  return facts;
}

bool answer_value_conflicts(KeyedPassage answer, std::span<const KeyedPassage> passages) {
  std::vector<NumericFact> own = extract_numeric_facts(answer);
  if (own.empty()) return false;
  bool superseding = false;
  for (const KeyedPassage& p : passages)
    if (p.key == answer.key && states_supersession(p.text)) {
      superseding = true;
      break;
    }
  for (const KeyedPassage& p : passages) {
    if (p.key == answer.key) continue;
    if (superseding && states_outdated(p.text)) continue;
    for (const NumericFact& fact : extract_numeric_facts(p))
      if (has_conflicting_fact(own, fact)) return true;
  }
  return false;
}

bool passages_disagree_on_values(std::span<const KeyedPassage> passages) {
  std::set<std::string_view> keys;
  for (const KeyedPassage& p : passages) keys.insert(p.key);
  if (keys.size() < 2) return false;
  std::map<std::string, std::vector<NumericFact>> groups;
  for (const KeyedPassage& p : passages)
    for (NumericFact& fact : extract_numeric_facts(p)) groups[fact.label].push_back(std::move(fact));
  for (const auto& [label, facts] : groups)
    for (std::size_t i = 0; i < facts.size(); ++i)
      for (std::size_t j = i + 1; j < facts.size(); ++j)
        if (facts[i].key != facts[j].key && values_differ(facts[i].value, facts[j].value)) return true;
  return false;
}

}  // namespace bv::core_algo
