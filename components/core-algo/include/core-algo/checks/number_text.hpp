#pragma once
// How the answer checks read numbers written in text: digit-group commas
// ("1,200" is one number), number texts in a normalised form, and whole
// numbers written back as decimal text. Pure functions.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

// The text without every ',' that stands between two ASCII digits.
std::string remove_digit_group_commas(std::string_view text);

// Leading zeros off the whole part ("0" when none is left), trailing zeros
// off the fraction, the '.' dropped with an empty fraction: "007" gives "7",
// "1200.50" gives "1200.5", "3." gives "3".
std::string normalize_number_text(std::string_view number);

// The numbers written in a text, digit-group commas removed first, each
// normalised: a '.' belongs to a number only when a digit follows it.
// "$1,200.50" gives "1200.5"; "12:30" gives "12" and "30"; "1.2.3" stays.
std::vector<std::string> number_tokens(std::string_view text);

// Rounded to the nearest whole number (halves away from zero) and written
// in decimal; below zero counts as 0 and beyond the unsigned 64-bit range
// as its largest value.
std::string rounded_decimal_text(double value);

}  // namespace bv::core_algo
