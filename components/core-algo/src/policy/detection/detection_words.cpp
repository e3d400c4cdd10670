#include "core-algo/policy/detection/detection_words.hpp"

#include <algorithm>

#include "core-algo/text/trims.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

namespace {

bool is_ascii_word_edge(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'';
}

}  // namespace

// Most spoken words already start and end with an ASCII letter and need no
// character decoding.
std::string_view clean_word(std::string_view raw) {
  if (!raw.empty() && is_ascii_word_edge(raw.front()) && is_ascii_word_edge(raw.back())) return raw;
  return trim_to_alnum_apostrophe(raw);
}

DetectionWords leading_raw_words(std::string_view text, std::size_t count) {
  DetectionWords out;
  out.reserve(std::min(count, text.size() / 4 + 1));
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size() && out.size() < count;) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // ASCII needs no decoding; this split runs several times per turn.
    const Utf8Char c = byte < 0x80 ? Utf8Char{byte, 1} : decode_utf8(text, i);
    const bool space = byte < 0x80 ? byte == ' ' || (byte >= 0x09 && byte <= 0x0D) : is_white_space(c.cp);
    if (space) {
      if (in_word) out.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!in_word) {
      start = i;
      in_word = true;
    }
    i += c.len;
  }
  if (in_word && out.size() < count) out.push_back(text.substr(start));
  return out;
}

DetectionWords raw_words(std::string_view text) { return leading_raw_words(text, text.size()); }

DetectionWords clean_words(std::string_view text) {
  DetectionWords out = raw_words(text);
  std::size_t kept = 0;
  for (std::string_view w : out) {
    std::string_view t = clean_word(w);
    if (!t.empty()) out[kept++] = t;
  }
  out.resize(kept);
  return out;
}

DetectionWords leading_clean_words(std::string_view text, std::size_t count) {
  DetectionWords out;
  while (out.size() < count) {
    DetectionWords next = leading_raw_words(text, 1);
    if (next.empty()) break;
    std::string_view t = clean_word(next[0]);
    if (!t.empty()) out.push_back(t);
    text = text.substr(static_cast<std::size_t>(next[0].data() + next[0].size() - text.data()));
  }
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
