#pragma once
// Code terms: the words of a code chunk's identifiers (cut at '_' and case
// changes), their initialisms, its path words and its string-literal words,
// lightly stemmed, for the code-aware keyword arm of local search.
#include <string>
#include <string_view>
#include <vector>

namespace bv::core_algo {

// Light stemming by length: "files" -> "file", "parsed" -> "pars",
// "running" -> "runn"; words under five bytes stay.
std::string stem_code_term(std::string_view word);

// Appends the code terms of text to terms, then removes every stop word from
// the whole list. Tokens are runs of ASCII letters, digits and '_'.
void code_term_candidates(std::string_view text, bool with_initialisms, std::vector<std::string>& terms);

// The stored code terms of one chunk, joined by single spaces.
std::string code_index_terms(std::string_view path, std::string_view text);

// The query's code terms without initialisms, first occurrences only.
std::vector<std::string> search_query_code_terms(std::string_view query);

// Whether a hit's stored code terms hold enough of the query's terms:
// at least min(n, max(2, ceil(2n/3))) of n; never with no terms.
bool search_query_identifiers(const std::vector<std::string>& terms, std::string_view code_terms);

}  // namespace bv::core_algo
