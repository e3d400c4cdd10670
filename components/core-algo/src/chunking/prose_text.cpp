#include "chunking/prose_text.hpp"

#include <cstdint>

namespace bv::core_algo::prose_text {

namespace {
// Length of the White_Space character starting at s[i], or 0.
std::size_t ws_len(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c < 0x80) return 0;
  if (c == 0xC2 && i + 1 < s.size() && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (i + 2 >= s.size()) return 0;
  std::uint32_t cp = 0;
  if ((c & 0xF0) == 0xE0) cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
  else return 0;
  bool ws = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
            cp == 0x205F || cp == 0x3000;
  return ws ? 3 : 0;
}

// Length of the White_Space character ending at s[end-1], or 0.
std::size_t ws_len_before(std::string_view s, std::size_t end) {
  if (end >= 1 && ws_len(s, end - 1) == 1) return 1;
  if (end >= 2 && ws_len(s, end - 2) == 2) return 2;
  if (end >= 3 && ws_len(s, end - 3) == 3) return 3;
  return 0;
}
}  // namespace

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = ws_len(s, i);
    if (!n) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t n = ws_len_before(s, end);
    if (!n) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t n = ws_len(s, i);
    if (n) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::size_t count_words(std::string_view s) {
  std::size_t count = 0;
  bool in_word = false;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = ws_len(s, i);
    if (n) {
      in_word = false;
      i += n;
    } else {
      if (!in_word) ++count;
      in_word = true;
      ++i;
    }
  }
  return count;
}

}  // namespace bv::core_algo::prose_text
