#include "chunking/prose_text.hpp"

namespace bv::core_algo::prose_text {

namespace {
struct CharStep {
  bool white;
  std::size_t len;
};

// ASCII bytes decide themselves; only multi-byte characters need decoding.
inline CharStep step_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c == ' ' || (c >= 0x09 && c <= 0x0D), 1};
  Utf8Char ch = decode_utf8(s, i);
  return {is_white_space(ch.cp), ch.len};
}

template <typename OnWord>
void walk_words(std::string_view s, OnWord on_word) {
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    CharStep c = step_at(s, i);
    if (c.white) {
      if (start != std::string_view::npos) on_word(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += c.len;
  }
  if (start != std::string_view::npos) on_word(s.substr(start));
}
}  // namespace

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  walk_words(s, [&](std::string_view w) { out.push_back(w); });
  return out;
}

std::size_t count_words(std::string_view s) {
  std::size_t n = 0;
  walk_words(s, [&](std::string_view) { ++n; });
  return n;
}

}  // namespace bv::core_algo::prose_text
