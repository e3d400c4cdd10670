#pragma once
// Small pure predicates that steer what the caller does with a search result:
// whether a query reads as code or asks about tests, whether a path is a test
// file, and whether a result looks code-heavy. Any thread.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local-retrieval/search/hits.hpp"

namespace bv::local_retrieval {

bool query_mentions_code(std::string_view query);
// Maximal runs of ASCII letters and digits, lower-cased by ASCII rules.
std::vector<std::string> collect_query_words(std::string_view query);
bool query_mentions_tests(std::string_view query);
bool is_test_path(std::string_view relative_path);
// Three or more code hits among the first five, and the first hit is code or
// the query reads as code.
bool hits_suggest_code_query(std::string_view query, std::span<const SearchHit> hits);

}  // namespace bv::local_retrieval
