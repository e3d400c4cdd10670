#include "core-algo/policy/detection/detection_words.hpp"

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

std::string_view next_raw_word(std::string_view text, std::size_t& pos) {
  std::size_t start = text.size();
  for (std::size_t i = pos; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // ASCII needs no decoding; this split runs several times per turn.
    const Utf8Char c = byte < 0x80 ? Utf8Char{byte, 1} : decode_utf8(text, i);
    const bool space = byte < 0x80 ? byte == ' ' || (byte >= 0x09 && byte <= 0x0D) : is_white_space(c.cp);
    if (space && start != text.size()) {
      pos = i;
      return text.substr(start, i - start);
    }
    if (!space && start == text.size()) start = i;
    i += c.len;
  }
  pos = text.size();
  return start == text.size() ? std::string_view{} : text.substr(start);
}

std::string_view CleanWordCursor::next() {
  while (pos_ < text_.size()) {
    const std::string_view word = clean_word(next_raw_word(text_, pos_));
    if (!word.empty()) return word;
  }
  return {};
}

DetectionWords leading_raw_words(std::string_view text, std::size_t count) {
  DetectionWords out;
  std::size_t pos = 0;
  while (out.size() < count) {
    const std::string_view word = next_raw_word(text, pos);
    if (word.empty()) break;
    out.push_back(word);
  }
  return out;
}

DetectionWords raw_words(std::string_view text) { return leading_raw_words(text, text.size()); }

DetectionWords clean_words(std::string_view text) { return leading_clean_words(text, text.size()); }

DetectionWords leading_clean_words(std::string_view text, std::size_t count) {
  DetectionWords out;
  CleanWordCursor cursor(text);
  while (out.size() < count) {
    const std::string_view word = cursor.next();
    if (word.empty()) break;
    out.push_back(word);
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
