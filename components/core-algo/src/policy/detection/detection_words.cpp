#include "core-algo/policy/detection/detection_words.hpp"

#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

DetectionWords raw_words(std::string_view text) {
  DetectionWords out;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8(text, i);
    if (is_white_space(c.cp)) {
      if (in_word) out.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      start = i;
      in_word = true;
    }
    i += c.len;
  }
  if (in_word) out.push_back(text.substr(start));
  return out;
}

DetectionWords clean_words(std::string_view text) {
  DetectionWords out = raw_words(text);
  std::size_t kept = 0;
  for (std::string_view w : out) {
    std::string_view t = trim_to_alnum_apostrophe(w);
    if (!t.empty()) out[kept++] = t;
  }
  out.resize(kept);
  return out;
}

DetectionWords sentence_pieces(std::string_view text) {
  DetectionWords out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' || c == '!' || c == '?') {
      out.push_back(text.substr(start, i + 1 - start));
      start = i + 1;
    }
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::string joined_words(std::span<const std::string_view> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

std::string padded_words(std::span<const std::string_view> words) {
  std::string out = " ";
  out += joined_words(words);
  out += ' ';
  return out;
}

std::string normalize_apostrophes(std::string_view text) {
  static constexpr std::string_view kRightQuote = "\xE2\x80\x99";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, kRightQuote.size()) == kRightQuote) {
      out += '\'';
      i += kRightQuote.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string acknowledgement_form(std::string_view text) {
  std::string_view t = trim_white_space(text);
  while (!t.empty() && (t.back() == ',' || t.back() == '.' || t.back() == '!')) t.remove_suffix(1);
  return to_lowercase(t);
}

std::vector<std::size_t> stutter_kept_indices(std::span<const std::string_view> words) {
  std::vector<std::size_t> kept;
  kept.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i + 1 < words.size()) {
      std::string_view w = words[i];
      std::string_view next = words[i + 1];
      bool one_letter = w == "a" || w == "i";
      if (next == w) continue;
      if (!one_letter && next.size() > w.size() && next.starts_with(w)) continue;
    }
    kept.push_back(i);
  }
  return kept;
}

}  // namespace bv::core_algo
