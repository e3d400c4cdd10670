#include "text.hpp"

namespace bv::audio_device {

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
      out.push_back(s[i++]);
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    std::size_t good = 0;
    if (len != 0) {
      good = 1;
      while (good < len && i + good < s.size()) {
        const auto b = static_cast<unsigned char>(s[i + good]);
        if (good == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
        ++good;
      }
    }
    if (len != 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // One replacement per maximal invalid prefix.
      out.append(kReplacement);
      i += good == 0 ? 1 : good;
    }
  }
  return out;
}

}  // namespace bv::audio_device
