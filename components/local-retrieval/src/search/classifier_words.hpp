#pragma once
// The word tables of the query and path classifiers.
#include <span>
#include <string_view>

namespace bv::local_retrieval::classifier_words {

std::span<const std::string_view> code_query_words();
std::span<const std::string_view> test_query_words();
std::span<const std::string_view> test_file_markers();  // looked for inside the file name
inline constexpr std::string_view TEST_FILE_PREFIX = "test_";
std::span<const std::string_view> test_path_segments();

}  // namespace bv::local_retrieval::classifier_words
