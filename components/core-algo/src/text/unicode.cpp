#include "core-algo/text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace bv::core_algo {

Utf8Char decode_utf8(std::string_view s, std::size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // A character is at most four bytes: a small window keeps ICU's int32
  // indices valid whatever the length of the text.
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + i);
  int64_t rest = static_cast<int64_t>(s.size() - i);
  int32_t len = rest > 8 ? 8 : static_cast<int32_t>(rest);
  int32_t k = 0;
  UChar32 c;
  U8_NEXT_OR_FFFD(p, k, len, c);
  return {static_cast<char32_t>(c), static_cast<std::size_t>(k)};
}

Utf8Char decode_utf8_before(std::string_view s, std::size_t end) {
  unsigned char b = static_cast<unsigned char>(s[end - 1]);
  if (b < 0x80) return {b, 1};
  std::size_t from = end > 8 ? end - 8 : 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data() + from);
  int32_t k = static_cast<int32_t>(end - from);
  UChar32 c;
  U8_PREV_OR_FFFD(p, 0, k, c);
  return {static_cast<char32_t>(c), end - from - static_cast<std::size_t>(k)};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t utf8_char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_utf8(s, i).len) ++n;
  return n;
}

std::size_t utf8_prefix_bytes(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decode_utf8(s, i).len;
  return i;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return is_ascii_digit(c);
  int8_t t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t c) {
  if (c < 0x80) return is_ascii_upper(c);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lowercase(char32_t c) {
  if (c < 0x80) return c >= U'a' && c <= U'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

namespace {

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Root-locale case map, one per thread (ICU objects are not shared while in use).
UCaseMap* root_case_map() {
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &err));
  }();
  return map.get();
}

bool is_ascii(std::string_view s) {
  for (unsigned char b : s)
    if (b >= 0x80) return false;
  return true;
}

// UTF-8 to UTF-16 with ill-formed input replaced by U+FFFD.
std::u16string to_utf16(std::string_view s) {
  std::u16string out(s.size() + 1, u'\0');
  int32_t len = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &len, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &err);
  out.resize(U_SUCCESS(err) ? static_cast<std::size_t>(len) : 0);
  return out;
}

std::string to_utf8(const UChar* s, int32_t n) {
  std::string out;
  out.reserve(static_cast<std::size_t>(n));
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(s, i, n, c);
    append_utf8(out, static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace

std::string to_lowercase(std::string_view s) {
  std::string out(s);
  if (is_ascii(s)) {
    for (char& ch : out)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return out;
  }
  UCaseMap* map = root_case_map();
  if (map == nullptr) return out;
  // Lowercasing grows a string by at most a factor of three (U+0130 is 2 bytes to 3).
  std::string buf(s.size() * 3 + 4, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map, buf.data(), static_cast<int32_t>(buf.size()), s.data(),
                                   static_cast<int32_t>(s.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    buf.assign(static_cast<std::size_t>(n) + 1, '\0');
    err = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map, buf.data(), static_cast<int32_t>(buf.size()), s.data(),
                             static_cast<int32_t>(s.size()), &err);
  }
  if (U_FAILURE(err)) return out;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

char32_t first_uppercase_char(char32_t c) {
  if (c < 0x80) return (c >= U'a' && c <= U'z') ? c - 32 : c;
  UChar src[2];
  int32_t srclen = 0;
  UBool bad = false;
  U16_APPEND(src, srclen, 2, static_cast<UChar32>(c), bad);
  if (bad) return c;
  UChar dest[8];
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = u_strToUpper(dest, 8, src, srclen, "", &err);
  if (U_FAILURE(err) || n <= 0) return c;
  UChar32 first;
  int32_t i = 0;
  U16_NEXT(dest, i, n, first);
  return static_cast<char32_t>(first);
}

std::string nfkc(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  const UNormalizer2* norm = unorm2_getNFKCInstance(&err);
  if (U_FAILURE(err)) return std::string(s);
  std::u16string src = to_utf16(s);
  // NFKC may expand a character considerably (U+FDFA gives 18 code units).
  std::vector<UChar> dest(src.size() * 4 + 16);
  err = U_ZERO_ERROR;
  int32_t n = unorm2_normalize(norm, reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()),
                               dest.data(), static_cast<int32_t>(dest.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    dest.assign(static_cast<std::size_t>(n) + 1, 0);
    err = U_ZERO_ERROR;
    n = unorm2_normalize(norm, reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()),
                         dest.data(), static_cast<int32_t>(dest.size()), &err);
  }
  if (U_FAILURE(err)) return std::string(s);
  return to_utf8(dest.data(), n);
}

std::string_view trim_white_space_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Utf8Char c = decode_utf8(s, i);
    if (!is_white_space(c.cp)) break;
    i += c.len;
  }
  return s.substr(i);
}

std::string_view trim_white_space_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    Utf8Char c = decode_utf8_before(s, end);
    if (!is_white_space(c.cp)) break;
    end -= c.len;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) { return trim_white_space_end(trim_white_space_start(s)); }

bool is_blank(std::string_view s) { return trim_white_space_start(s).empty(); }

}  // namespace bv::core_algo
