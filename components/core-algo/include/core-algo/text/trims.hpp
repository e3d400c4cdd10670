#pragma once
// Character trims of the text library. Each answers a view of its input
// (never a copy), working on whole characters: a keep trim removes
// characters while they are outside its keep class, a set trim while they
// are in its set. Letters are Unicode Alphabetic, digits Nd/Nl/No, white
// space Unicode White_Space. Characters between the first and the last one
// that stays are never touched.
#include <string_view>

namespace bv::core_algo {

// Both ends, keep class: letters and digits, plus the named characters.
std::string_view trim_to_alnum(std::string_view s);
std::string_view trim_to_alnum_apostrophe(std::string_view s);        // '
std::string_view trim_to_alnum_hyphen(std::string_view s);            // -
std::string_view trim_to_alnum_ampersand(std::string_view s);         // &
std::string_view trim_to_alnum_hyphen_apostrophe(std::string_view s); // - '
std::string_view trim_to_alnum_percent(std::string_view s);           // %
std::string_view trim_to_alnum_quotes(std::string_view s);            // ' and U+2019
std::string_view trim_to_alnum_underscore_hash(std::string_view s);   // _ #
std::string_view trim_to_letters(std::string_view s);                 // letters only

// Both ends, trim set.
std::string_view trim_semicolons_commas(std::string_view s);
std::string_view trim_clause_punctuation(std::string_view s);         // ! " ' ( ) , . : ; ? `
std::string_view trim_quote_bracket_punctuation(std::string_view s);  // " ( ) , : ;

// One end only. A start trim with nothing left answers the empty view at the
// end of the text; an end trim the empty view at its start.
std::string_view trim_end_to_alnum(std::string_view s);
std::string_view trim_end_space_comma_hyphen(std::string_view s);
std::string_view trim_start_to_alnum(std::string_view s);
std::string_view trim_start_to_alnum_backtick_hash(std::string_view s);
std::string_view trim_start_bullet_marks(std::string_view s);             // white space * -
std::string_view trim_start_list_marks(std::string_view s);               // white space * + -
std::string_view trim_start_space_comma_hyphen_colon(std::string_view s); // white space , - :

// False for exactly "one", "two", "three", "four", "five", "many", "much",
// "long", "often", "limit", "number" (byte comparison); true otherwise.
bool is_not_count_word(std::string_view word);

}  // namespace bv::core_algo
