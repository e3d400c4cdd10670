#pragma once
// Whether a code passage declares a function whose name, cut into words, is
// made only of a code question's content words ("which function parses the
// config file" and parse_config_file).
#include <string>
#include <string_view>
#include <unordered_set>

namespace bv::core_algo {

// Light stemming: "queries" -> "query", "parsing" -> "pars", "loads" -> "load".
std::string stem_term(std::string_view word);

// Adds the text's content terms (lowercase, stemmed; stop words and words
// that only speak about code dropped) to the set.
void query_content_terms(std::string_view text, std::unordered_set<std::string>& terms);

bool passage_declares_query_symbol(std::string_view query, std::string_view passage);

}  // namespace bv::core_algo
