/*
 * Reduces a text to short strings for the numbers, dates, durations and ordinals in it, so that
 * different wordings of one amount give the same string. The lowercased words pass through three
 * steps in a fixed order: runs of number words become digit tokens, spoken years and hours are
 * joined and abbreviations written out, and then number_facts reads the tokens twice. The first
 * reading claims tokens for dates and the second turns the unclaimed ones into facts, with one
 * shared list of used flags keeping a token from counting in both.
 */
#include "core-algo/quiz/number_facts.hpp"

#include <charconv>
#include <vector>

#include "core-algo/text/coverage.hpp"
#include "core-algo/text/unicode.hpp"
#include "text/pieces.hpp"

namespace bv::core_algo {

namespace {

template <typename Table>
auto lookup(const Table& table, std::string_view word) -> std::optional<typename Table::value_type::second_type> {
  for (const auto& [w, v] : table)
    if (w == word) return v;
  return std::nullopt;
}

// Both helpers return true when the result fits 64 bits, the reverse of the builtins they wrap.
bool add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// A token of ASCII digits whose value fits 64 bits.
std::optional<std::uint64_t> ascii_number(std::string_view token) {
  if (!detail::is_all_ascii_digits(token)) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  // A digit run too large for 64 bits, such as one of 25 digits, fails here and yields no value
  // instead of a wrapped one.
  if (ec != std::errc{} || end != token.data() + token.size()) return std::nullopt;
  return v;
}

// The token with every trailing 's' removed, as a time unit.
std::optional<std::uint64_t> time_unit_seconds(std::string_view token) {
  while (token.ends_with('s')) token.remove_suffix(1);
  return lookup(TIME_UNITS, token);
}

// One token after the spelled numbers are read: a number read from words
// carries its value, or none when it did not fit 64 bits.
struct Token {
  std::string text;
  // Tells "nineteen" from a typed "19"; only spelled tokens are joined into years and hours.
  bool spelled = false;
  std::optional<std::uint64_t> value;
};

std::vector<Token> read_spelled_numbers(const std::vector<std::string>& words) {
  std::vector<Token> out;
  std::uint64_t sum = 0, current = 0;
  bool reading = false, overflow = false;
  // Closes the number being read and resets the state for the next one. A number that overflowed
  // still leaves a token, with empty text and no value, so its neighbours do not become adjacent.
  auto finish = [&] {
    if (!reading) return;
    std::uint64_t total = 0;
    if (!overflow && add(sum, current, total))
      out.push_back({std::to_string(total), true, total});
    else
      out.push_back({std::string{}, true, std::nullopt});
    sum = current = 0;
    reading = overflow = false;
  };
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    bool pronoun = w == "one" && i > 0 && detail::in_table(ONE_PRONOUN_WORDS, words[i - 1]);
    auto v = pronoun ? std::nullopt : lookup(SPELLED_NUMBER_WORDS, w);
    if (v) {
      if (*v == 100) {
        // A bare "hundred" counts as 100, hence the floor of 1. In "two thousand five hundred",
        // sum holds 2000 while current goes from 5 to 500, and finish adds them to 2500.
        overflow |= !mul(std::max<std::uint64_t>(current, 1), 100, current);
      } else if (*v == 1000) {
        std::uint64_t thousands = 0;
        overflow |= !mul(std::max<std::uint64_t>(current, 1), 1000, thousands) || !add(sum, thousands, sum);
        current = 0;
      } else {
        std::uint64_t tail = current % 100;
        // A digit may follow an empty tail or a round ten, so 20 then 1 gives 21. Larger values
        // need an empty tail: in "nineteen ninety nine" the 90 cannot join 19, so 19 is closed and
        // 99 is read as a second number.
        bool joins = *v < 10 ? (tail == 0 || (tail >= 20 && tail % 10 == 0)) : tail == 0;
        if (!joins) finish();
        overflow |= !add(current, *v, current);
      }
      reading = true;
      continue;
    }
    // Skips the "and" in "two hundred and five" so that the run goes on to 205.
    if (w == "and" && reading && i + 1 < words.size() && lookup(SPELLED_NUMBER_WORDS, words[i + 1])) continue;
    finish();
    out.push_back({w, false, std::nullopt});
  }
  finish();
  return out;
}

// Spoken years ("nineteen ninety nine"), "fourteen hundred hours", then the
// unit abbreviations written out.
std::vector<std::string> join_years_and_hours(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.spelled && t.value && i + 1 < tokens.size()) {
      const Token& next = tokens[i + 1];
      bool century = *t.value == 19 || *t.value == 20;
      // Joins 19 and 99 into 1999, or 20 and 20 into 2020. A time unit after the pair blocks this,
      // so "twenty fifteen minutes" keeps 20 and 15 apart.
      if (century && next.spelled && next.value && *next.value >= 10 && *next.value <= 99 &&
          !(i + 2 < tokens.size() && time_unit_seconds(tokens[i + 2].text))) {
        out.push_back(std::to_string(*t.value * 100 + *next.value));
        ++i;
        continue;
      }
      // 1400 before "hours" becomes the tokens 14 and 0. The word itself is dropped, so the later
      // pass does not read a duration from it.
      if (*t.value >= 100 && *t.value <= 2300 && *t.value % 100 == 0 && next.text == "hours") {
        out.push_back(std::to_string(*t.value / 100));
        out.push_back("0");
        ++i;
        continue;
      }
    }
    auto full = lookup(UNIT_ABBREVIATIONS, t.text);
    out.push_back(full ? std::string(*full) : t.text);
  }
  return out;
}

}  // namespace

std::optional<OrdinalPosition> ordinal_at(std::span<const std::string> tokens, std::size_t k) {
  if (k >= tokens.size()) return std::nullopt;
  if (auto word = lookup(ORDINAL_WORDS, tokens[k])) {
    // "twenty first" arrives as 20 and "first": the result is 21, and start points at the 20 so
    // that the caller can claim both tokens.
    if (*word <= 9 && k > 0) {
      auto before = ascii_number(tokens[k - 1]);
      if (before && (*before == 20 || *before == 30)) return OrdinalPosition{*word + *before, k - 1};
    }
    return OrdinalPosition{*word, k};
  }
  auto n = ascii_number(tokens[k]);
  if (n && *n >= 1 && *n <= 31) return OrdinalPosition{*n, k};
  return std::nullopt;
}

NumberFacts number_facts(std::string_view text) {
  std::vector<std::string> tokens = join_years_and_hours(read_spelled_numbers(words_letters_digits(to_lowercase(text))));
  NumberFacts facts;
  std::vector<bool> used(tokens.size(), false);
  // Both ends are included, so callers must first know that the last index exists.
  auto free_range = [&](std::size_t from, std::size_t to) {
    for (std::size_t t = from; t <= to; ++t)
      if (used[t]) return false;
    return true;
  };
  auto take = [&](std::uint64_t month, std::uint64_t day, std::size_t from, std::size_t to) {
    for (std::size_t t = from; t <= to; ++t) used[t] = true;
    facts.insert(std::to_string(month));
    facts.insert(std::to_string(day));
  };
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto month = lookup(MONTHS, tokens[i]);
    if (!month || used[i]) continue;
    // Looks for "march twenty first" before the single-token day, since the 20 alone would
    // otherwise be taken as the day.
    if (i + 2 < tokens.size() && free_range(i + 1, i + 2)) {
      auto tens = ascii_number(tokens[i + 1]);
      auto unit = lookup(ORDINAL_WORDS, tokens[i + 2]);
      if (tens && (*tens == 20 || *tens == 30) && unit && *unit < 10) {
        take(*month, *tens + *unit, i, i + 2);
        continue;
      }
    }
    if (auto day = ordinal_at(tokens, i + 1); day && day->start == i + 1 && free_range(i + 1, i + 1)) {
      take(*month, day->value, i, i + 1);
      continue;
    }
    if (i == 0) continue;
    // Covers "5 march" and "5 of march"; the test for i >= 2 keeps the unsigned index from
    // wrapping. In "march 5 april" the 5 is already claimed by march, so april gets no day from
    // it.
    std::size_t j = i >= 2 && tokens[i - 1] == "of" ? i - 2 : i - 1;
    if (auto day = ordinal_at(tokens, j); day && free_range(day->start, j)) take(*month, day->value, day->start, i);
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (used[i]) continue;
    if (detail::is_all_ascii_digits(tokens[i])) {
      auto value = ascii_number(tokens[i]);
      auto unit = i + 1 < tokens.size() && !used[i + 1] ? time_unit_seconds(tokens[i + 1]) : std::nullopt;
      if (unit) {
        std::uint64_t seconds = 0;
        // The "s" suffix keeps a duration apart from a plain number. If the table gives a minute
        // 60 seconds, "2 minutes" and "120 seconds" both yield "120s". A product that overflows
        // yields no fact, but the unit is still skipped.
        if (value && mul(*value, *unit, seconds)) facts.insert(std::to_string(seconds) + "s");
        ++i;
      } else if (value) {
        // Printing the parsed value drops leading zeros, so "007" and "7" give the same fact.
        facts.insert(std::to_string(*value));
      }
      continue;
    }
    for (const auto& [word, mark] : ORDINAL_MARKS)
      if (tokens[i] == word) facts.insert(std::string(mark));
  }
  return facts;
}

}  // namespace bv::core_algo
