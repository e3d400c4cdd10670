#include "local-retrieval/search/classifiers.hpp"

#include <algorithm>

#include "core-algo/text/unicode.hpp"
#include "search/classifier_words.hpp"

namespace bv::local_retrieval {
namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}
bool contains(std::span<const std::string_view> words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

// The token without leading and trailing characters other than ASCII letters,
// digits and '_' (bytes of other characters are never ASCII, so bytes do).
std::string_view trim_to_identifier(std::string_view token) {
  auto keep = [](char c) { return is_ascii_alnum(c) || c == '_'; };
  std::size_t b = 0, e = token.size();
  while (b < e && !keep(token[b])) ++b;
  while (e > b && !keep(token[e - 1])) --e;
  return token.substr(b, e - b);
}

// A lower-case first ASCII letter with an upper-case one later: parseConfig.
bool is_camel_case(std::string_view token) {
  auto first = std::find_if(token.begin(), token.end(), [](char c) { return is_ascii_alnum(c) && !(c >= '0' && c <= '9'); });
  if (first == token.end() || !(*first >= 'a' && *first <= 'z')) return false;
  return std::any_of(first + 1, token.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool token_reads_as_code(std::string_view token, std::string_view trimmed) {
  return is_camel_case(trimmed) || trimmed.find('_') != std::string_view::npos ||
         token.find(".(") != std::string_view::npos || token.find("](") != std::string_view::npos;
}

}  // namespace

bool query_mentions_code(std::string_view query) {
  if (query.find('`') != std::string_view::npos) return true;
  for (std::string_view mark : {"::", "()", "=>"}) {
    if (query.find(mark) != std::string_view::npos) return true;
  }
  bool code = false;
  std::size_t start = 0;
  auto token = [&](std::size_t end) {
    if (code || end <= start) return;
    const std::string_view raw = query.substr(start, end - start);
    const std::string_view trimmed = trim_to_identifier(raw);
    code = token_reads_as_code(raw, trimmed) ||
           contains(classifier_words::code_query_words(), ascii_lowercase(trimmed));
  };
  core_algo::for_each_char(query, [&](char32_t cp, std::size_t at, std::size_t len) {
    if (!core_algo::is_white_space(cp)) return;
    token(at);
    start = at + len;
  });
  token(query.size());
  return code;
}

std::vector<std::string> collect_query_words(std::string_view query) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < query.size()) {
    if (!is_ascii_alnum(query[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < query.size() && is_ascii_alnum(query[j])) ++j;
    words.push_back(ascii_lowercase(query.substr(i, j - i)));
    i = j;
  }
  return words;
}

bool query_mentions_tests(std::string_view query) {
  const auto words = collect_query_words(query);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (contains(classifier_words::test_query_words(), words[i])) return true;
    if (words[i] == "automated" && i + 1 < words.size() && words[i + 1].size() >= 5 &&
        words[i + 1].starts_with("check")) {
      return true;
    }
  }
  return false;
}

bool is_test_path(std::string_view relative_path) {
  std::string path = ascii_lowercase(relative_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string_view p = path;
  const auto slash = p.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  for (auto marker : classifier_words::test_file_markers()) {
    if (name.find(marker) != std::string_view::npos) return true;
  }
  if (name.starts_with(classifier_words::TEST_FILE_PREFIX)) return true;
  std::size_t start = 0;
  for (;;) {
    const auto end = p.find('/', start);
    if (contains(classifier_words::test_path_segments(), p.substr(start, end - start))) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

bool hits_suggest_code_query(std::string_view query, std::span<const SearchHit> hits) {
  const auto first = hits.first(std::min<std::size_t>(hits.size(), 5));
  const auto code = std::count_if(first.begin(), first.end(), [](const SearchHit& h) { return h.code.has_value(); });
  if (code < 3) return false;
  return hits.front().code.has_value() || query_mentions_code(query);
}

}  // namespace bv::local_retrieval
