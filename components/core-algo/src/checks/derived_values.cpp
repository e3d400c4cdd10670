#include "core-algo/checks/derived_values.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <vector>

#include "check_words.hpp"
#include "core-algo/checks/number_text.hpp"
#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"
#include "core-algo/text/word_lists.hpp"
#include "core-algo/words/name_phrases.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {

namespace {

using checks_detail::in_table;
using checks_detail::white_space_words;

constexpr std::string_view kRangeWords[] = {"-", "to", "until", "through"};
constexpr std::size_t kMaxQuantities = 200;
constexpr double kWholeTolerance = 1e-9;

constexpr std::string_view kUnitStopWords[] = {
    "a",     "of",    "or",     "in",     "on",     "to",      "at",     "by",     "an",    "is",    "as",
    "so",    "it",    "for",    "and",    "the",    "per",     "now",    "was",    "are",   "ago",   "but",
    "too",   "from",  "with",   "than",   "were",   "then",    "over",   "each",   "when",  "that",  "this",
    "also",  "less",  "more",   "after",  "later",  "under",   "since",  "until",  "while", "which", "these",
    "those", "again", "still",  "before", "during", "faster",  "slower", "earlier", "already"};

using detail::has_ascii_digit;

// --- year spans ---

void add_year_spans(std::string_view text, DerivedValues& out) {
  std::string spaced;
  spaced.reserve(text.size() + 8);
  for_each_char(text, [&](char32_t c, std::size_t at, std::size_t len) {
    if (c == U'-' || c == 0x2013 || c == 0x2014) {
      spaced += " - ";
    } else {
      spaced.append(text.substr(at, len));
    }
  });
  std::vector<std::string_view> words;
  for (std::string_view w : white_space_words(spaced))
    if (std::string_view t = trim_to_alnum_hyphen(w); !t.empty()) words.push_back(t);

  auto used = [](const YearMention& d) -> std::size_t { return d.kind == YearMentionKind::MonthYear ? 2 : 1; };
  for (std::size_t pos = 0; pos < words.size();) {
    YearMention first = parse_month_year(words, pos);
    if (first.kind == YearMentionKind::None) {
      ++pos;
      continue;
    }
    pos += used(first);
    if (pos >= words.size() || !in_table(kRangeWords, words[pos])) continue;
    YearMention second = parse_month_year(words, pos + 1);
    if (first.kind == YearMentionKind::MonthYear && second.kind == YearMentionKind::MonthYear) {
      int months = (second.month - first.month) + 12 * (second.year - first.year) + 1;
      if (months >= 12) out.insert({std::to_string(months / 12), DerivedKind::year_span()});
    } else if (first.kind == YearMentionKind::Year && second.kind == YearMentionKind::Year) {
      if (second.year - first.year > 0) out.insert({std::to_string(second.year - first.year), DerivedKind::year_span()});
    }
  }
}

// --- list runs ---

bool is_list_item(std::string_view line) {
  std::string_view s = trim_white_space_start(line);
  for (std::string_view bullet : {std::string_view("- "), std::string_view("* "), std::string_view("\xE2\x80\xA2 ")})
    if (s.starts_with(bullet)) return !is_blank(s.substr(bullet.size()));
  std::size_t digits = 0;
  while (digits < s.size() && digits < 3 && s[digits] >= '0' && s[digits] <= '9') ++digits;
  if (digits == 0 || digits > 2 || s.size() < digits + 2) return false;
  if ((s[digits] != ')' && s[digits] != '.') || s[digits + 1] != ' ') return false;
  return !is_blank(s.substr(digits + 2));
}

void add_list_runs(std::string_view text, DerivedValues& out) {
  std::size_t run = 0;
  auto close = [&] {
    if (run >= 3) out.insert({std::to_string(run), DerivedKind::count()});
    run = 0;
  };
  for (std::string_view line : text_lines(text)) {
    if (is_list_item(line)) {
      ++run;
    } else {
      close();
    }
  }
  close();
}

// --- inline lists ---

std::optional<std::size_t> inline_list_items(std::string_view clause) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t comma = clause.find(',', start);
    pieces.emplace_back(trim_white_space(clause.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (pieces.size() < 3) return std::nullopt;
  std::string last = std::move(pieces.back());
  pieces.pop_back();
  if (last.starts_with("and ")) {
    last.erase(0, 4);
  } else if (last.starts_with("or ")) {
    last.erase(0, 3);
  }
  std::size_t split = last.find(" and ");
  std::size_t sep = 5;
  if (split == std::string::npos) {
    split = last.find(" or ");
    sep = 4;
  }
  if (split == std::string::npos) {
    pieces.push_back(std::move(last));
  } else {
    pieces.push_back(last.substr(0, split));
    pieces.push_back(last.substr(split + sep));
  }
  for (const std::string& item : pieces)
    if (item.empty() || white_space_words(item).size() > 3) return std::nullopt;
  return pieces.size();
}

void add_inline_lists(std::string_view text, DerivedValues& out) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    // The clause marks are ASCII and never occur inside a multi-byte character.
    if (i < text.size() && std::string_view("\n!.:;?").find(text[i]) == std::string_view::npos) continue;
    if (std::optional<std::size_t> n = inline_list_items(text.substr(start, i - start)))
      out.insert({std::to_string(*n), DerivedKind::count()});
    start = i + 1;
  }
}

// --- quantities ---

std::optional<double> quantity_value(std::string_view number) {
  if (number.empty() || number == ".") return std::nullopt;
  std::size_t dots = 0;
  for (char c : number) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  if (dots > 1 || is_plain_year(number)) return std::nullopt;
  std::string padded = "0" + std::string(number);  // ".5" reads as "0.5"
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(padded.data(), padded.data() + padded.size(), value);
  if (ec == std::errc::result_out_of_range) return HUGE_VAL;
  if (ec != std::errc()) return std::nullopt;
  return value;
}

bool ends_unit_search(std::string_view raw) {
  return !raw.empty() && std::string_view(").,:;").find(raw.back()) != std::string_view::npos;
}

std::optional<std::string> unit_after(std::span<const std::string_view> words, std::size_t i) {
  std::optional<std::string> unit;
  for (std::size_t n = i + 1; n <= i + 2 && n < words.size(); ++n) {
    std::string_view raw = words[n];
    std::string lower = to_lowercase(trim_to_letters(raw));
    if (lower.empty() || in_table(kUnitStopWords, lower) || has_ascii_digit(raw)) break;
    unit = unit_key(raw);
    if (ends_unit_search(raw)) break;
  }
  return unit;
}

void add_quantities(std::string_view text, DerivedValues& out) {
  std::vector<std::string_view> words = white_space_words(text);
  std::vector<std::pair<std::string, double>> quantities;
  for (std::size_t i = 0; i < words.size() && quantities.size() < kMaxQuantities; ++i) {
    std::string_view trimmed = trim_to_alnum_percent(words[i]);
    if (trimmed.empty()) continue;
    bool percentage = trimmed.ends_with('%');
    std::string number;
    for (char c : percentage ? trimmed.substr(0, trimmed.size() - 1) : trimmed)
      if (c != ',') number.push_back(c);
    std::optional<double> value = quantity_value(number);
    if (!value) continue;
    if (percentage || (i + 1 < words.size() && trim_to_alnum_percent(words[i + 1]) == "%")) {
      quantities.emplace_back("%", *value);
    } else if (std::optional<std::string> unit = unit_after(words, i)) {
      quantities.emplace_back(std::move(*unit), *value);
    }
  }

  std::map<std::string, std::vector<double>> by_key;
  for (auto& [key, value] : quantities) by_key[key].push_back(value);
  for (const auto& [key, values] : by_key) {
    if (values.size() < 2) continue;
    bool is_percent = key == "%";
    double sum = 0.0;
    for (double v : values) sum += v;
    if (std::fabs(sum - std::round(sum)) <= kWholeTolerance)
      out.insert({rounded_decimal_text(sum), is_percent ? DerivedKind::percent() : DerivedKind::unit(key)});
    if (is_percent) continue;
    for (std::size_t p = 0; p < values.size(); ++p)
      for (std::size_t q = p + 1; q < values.size(); ++q) {
        double a = values[p], b = values[q];
        if (!(a > 0)) continue;
        double change = std::round(std::fabs(b - a) / a * 100.0);
        if (change >= 1) out.insert({rounded_decimal_text(change), DerivedKind::percent()});
      }
  }
}

// The first two pieces after the number: the rest of its own word, then
// the following words, leading '-' removed, empty pieces dropped.
std::vector<std::string_view> pieces_after_number(std::span<const std::string_view> words, std::size_t at) {
  std::vector<std::string_view> out;
  auto take = [&](std::string_view piece) {
    piece.remove_prefix(std::min(piece.find_first_not_of('-'), piece.size()));
    if (!piece.empty() && out.size() < 2) out.push_back(piece);
  };
  std::string_view own = words[at];
  std::size_t i = own.find_first_of("0123456789");
  if (i == std::string_view::npos) i = own.size();
  while (i < own.size() && ((own[i] >= '0' && own[i] <= '9') || own[i] == ',' || own[i] == '.')) ++i;
  take(own.substr(i));
  for (std::size_t n = at + 1; n < words.size() && out.size() < 2; ++n) take(words[n]);
  return out;
}

}  // namespace

std::string unit_key(std::string_view word) {
  std::string key = to_lowercase(trim_to_letters(word));
  if (key.size() > 3) {
    while (!key.empty() && key.back() == 's') key.pop_back();
  }
  return key;
}

bool is_plain_year(std::string_view word) {
  if (word.size() != 4) return false;
  int y = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return false;
    y = y * 10 + (c - '0');
  }
  return y >= 1950 && y <= 2100;
}

DerivedValues derive_values(std::string_view text) {
  DerivedValues out;
  add_year_spans(text, out);
  add_list_runs(text, out);
  add_inline_lists(text, out);
  add_quantities(text, out);
  return out;
}

DerivedValues collect_derived_values(std::span<const std::string_view> texts) {
  DerivedValues out;
  for (std::string_view t : texts) out.merge(derive_values(t));
  return out;
}

bool derived_value_supports(const DerivedValue& value, std::span<const std::string_view> words,
                            std::size_t number_word) {
  if (number_word >= words.size()) return false;
  std::vector<std::string_view> pieces = pieces_after_number(words, number_word);
  auto any_key = [&](auto&& fits) {
    for (std::string_view p : pieces)
      if (fits(unit_key(p))) return true;
    return false;
  };
  switch (value.kind.tag) {
    case DerivedKindTag::Count:
      return true;
    case DerivedKindTag::Unit:
      return any_key([&](const std::string& k) { return k == value.kind.key; });
    case DerivedKindTag::YearSpan:
      return any_key([](const std::string& k) { return k == "yr" || k == "yrs" || k == "year"; });
    case DerivedKindTag::Percent: {
      if (words[number_word].find('%') != std::string_view::npos) return true;
      if (pieces.empty()) return false;
      std::string first = to_lowercase(pieces.front());
      return first.starts_with('%') || unit_key(first) == "percent" || first == "per";
    }
  }
  return false;
}

}  // namespace bv::core_algo
