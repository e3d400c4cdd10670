#include "search/classifier_words.hpp"

#include <array>

namespace bv::local_retrieval::classifier_words {
namespace {

// Whole lower-cased words of a query that mark it as a question about code.
constexpr std::array<std::string_view, 37> CODE_QUERY_WORDS = {
    "bug",       "sql",       "php",        "api",        "code",        "bugs",          "rust",
    "java",      "ruby",      "bash",       "repo",       "class",       "trace",         "regex",
    "swift",     "shell",     "method",     "python",     "golang",      "kotlin",        "script",
    "methods",   "classes",   "compile",    "function",   "variable",    "compiler",      "endpoint",
    "refactor",  "functions", "variables",  "exception",  "implement",   "javascript",    "typescript",
    "implemented", "implementation"};

constexpr std::array<std::string_view, 8> TEST_QUERY_WORDS = {"e2e",   "test",   "spec",    "tests",
                                                              "specs", "tested", "testing", "unittest"};

constexpr std::array<std::string_view, 3> TEST_FILE_MARKERS = {".test.", ".spec.", "_test."};

constexpr std::array<std::string_view, 6> TEST_PATH_SEGMENTS = {"e2e",  "test",    "spec",
                                                                "tests", "fitness", "__tests__"};

}  // namespace

std::span<const std::string_view> code_query_words() { return CODE_QUERY_WORDS; }
std::span<const std::string_view> test_query_words() { return TEST_QUERY_WORDS; }
std::span<const std::string_view> test_file_markers() { return TEST_FILE_MARKERS; }
std::span<const std::string_view> test_path_segments() { return TEST_PATH_SEGMENTS; }

}  // namespace bv::local_retrieval::classifier_words
