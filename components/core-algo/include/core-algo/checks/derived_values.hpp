#pragma once
// Values a passage implies without writing them: the years a date range
// spans ("2018 – 2021" is 3), the items of a list, the total of quantities
// of one unit and the percentage change between them. Sentence support can
// accept an answer's number through them. Pure functions.
#include <compare>
#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace bv::core_algo {

enum class DerivedKindTag { YearSpan, Count, Unit, Percent };

// What a derived value counts; `key` is the unit key of a Unit value and
// empty for the other kinds.
struct DerivedKind {
  DerivedKindTag tag = DerivedKindTag::Count;
  std::string key;

  static DerivedKind year_span() { return {DerivedKindTag::YearSpan, {}}; }
  static DerivedKind count() { return {DerivedKindTag::Count, {}}; }
  static DerivedKind unit(std::string key) { return {DerivedKindTag::Unit, std::move(key)}; }
  static DerivedKind percent() { return {DerivedKindTag::Percent, {}}; }

  auto operator<=>(const DerivedKind&) const = default;
};

struct DerivedValue {
  std::string text;  // a whole decimal number: no sign, separators or leading zeros
  DerivedKind kind;

  auto operator<=>(const DerivedValue&) const = default;
};

using DerivedValues = std::set<DerivedValue>;

// The unit word trimmed to letters and lower-cased; longer than 3 bytes, it
// loses every trailing "s" ("Users" gives "user", "bus" stays).
std::string unit_key(std::string_view word);
// Four ASCII digits from 1950 to 2100.
bool is_plain_year(std::string_view word);

DerivedValues derive_values(std::string_view text);
DerivedValues collect_derived_values(std::span<const std::string_view> texts);

// Whether the words after the number at `number_word` in the answer's
// white-space words fit the value's kind ("3 years" for a span of years,
// "30 percent" for a percentage); a count always fits.
bool derived_value_supports(const DerivedValue& value, std::span<const std::string_view> words,
                            std::size_t number_word);

}  // namespace bv::core_algo
