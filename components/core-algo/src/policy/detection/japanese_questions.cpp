#include "core-algo/policy/detection/japanese_questions.hpp"

#include "core-algo/policy/detection/word_tables.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

using namespace detection;

namespace {

constexpr std::uint8_t kQuestion = 0;
constexpr std::uint8_t kNotQuestion = 1;
constexpr std::uint8_t kUncertain = 2;

bool is_body_trailer(char32_t c) {
  return is_white_space(c) || c == U'、' || c == U'。' || c == U'！' || c == U'．' || c == U'!' || c == U',' ||
         c == U'.' || c == U'…';
}

template <std::size_t N>
bool ends_with_any(std::string_view body, const std::array<std::string_view, N>& table) {
  for (std::string_view e : table)
    if (body.ends_with(e)) return true;
  return false;
}

template <std::size_t N>
bool contains_any(std::string_view body, const std::array<std::string_view, N>& table) {
  for (std::string_view e : table)
    if (body.find(e) != std::string_view::npos) return true;
  return false;
}

}  // namespace

bool contains_kana(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8(text, i);
    if ((c.cp >= 0x3041 && c.cp <= 0x309F) || (c.cp >= 0x30A1 && c.cp <= 0x30FA)) return true;
    i += c.len;
  }
  return false;
}

std::uint8_t detect_japanese_question(std::string_view text) {
  if (!contains_kana(text)) return kNotJapanese;
  std::string_view t = trim_white_space(text);
  if (!t.empty()) {
    char32_t last = decode_utf8_before(t, t.size()).cp;
    if (last == U'？' || last == U'?') return kQuestion;
  }
  std::string_view body = t;
  while (!body.empty()) {
    Utf8Char c = decode_utf8_before(body, body.size());
    if (!is_body_trailer(c.cp)) break;
    body.remove_suffix(c.len);
  }
  if (contains_any(body, JAPANESE_COURTESY_PHRASES)) return kNotQuestion;
  if (ends_with_any(body, JAPANESE_INSTRUCTION_ENDINGS)) return kNotQuestion;
  for (std::string_view a : JAPANESE_ACKNOWLEDGEMENTS)
    if (body == a) return kNotQuestion;
  constexpr std::string_view ka = "か";
  if (body.ends_with(ka) && body.size() > ka.size() && !body.ends_with("とか")) return kQuestion;
  for (std::string_view particle : JAPANESE_TAG_PARTICLES)
    if (body.ends_with(particle) && body.size() > particle.size() &&
        !body.substr(0, body.size() - particle.size()).ends_with("と"))
      return kQuestion;
  if (ends_with_any(body, JAPANESE_REQUEST_ENDINGS)) return kQuestion;
  if ((body.ends_with("です") || body.ends_with("でした") || body.ends_with("だった")) &&
      contains_any(body, JAPANESE_QUESTION_WORDS))
    return kUncertain;
  if (ends_with_any(body, JAPANESE_STATEMENT_ENDINGS)) return kNotQuestion;
  if (ends_with_any(body, JAPANESE_PLAIN_ENDINGS)) return kNotQuestion;
  return kUncertain;
}

}  // namespace bv::core_algo
