#pragma once
// Line cutting shared by the instant-answer sources.
#include <cstddef>
#include <string_view>
#include <vector>

#include "core-algo/text/sentences.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo::instant_detail {

struct Line {
  std::string_view text;  // without its "\n" and one trailing "\r"
  std::size_t offset = 0; // of its first byte in the cut text
};

// Cut at each "\n" as a line reader does; a final piece without "\n" is a line.
inline std::vector<Line> lines_of(std::string_view text, std::size_t base = 0) {
  std::vector<Line> out;
  std::size_t from = 0;
  while (from < text.size()) {
    std::size_t nl = text.find('\n', from);
    std::size_t to = nl == std::string_view::npos ? text.size() : nl;
    std::string_view piece = text.substr(from, to - from);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    out.push_back({piece, base + from});
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return out;
}

// Some line, cut as lines_of cuts them, passes the test; no list is built.
template <typename Test>
bool any_line(std::string_view text, Test&& test) {
  for (std::size_t from = 0; from < text.size();) {
    std::size_t nl = text.find('\n', from);
    std::string_view line = text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (test(line)) return true;
    if (nl == std::string_view::npos) break;
    from = nl + 1;
  }
  return false;
}

inline bool has_heading_line(std::string_view text) { return any_line(text, is_markdown_heading); }

inline bool starts_with_bullet_marker(std::string_view s) { return s.starts_with("- ") || s.starts_with("* "); }

}  // namespace bv::core_algo::instant_detail
