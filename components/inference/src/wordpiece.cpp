#include "inference/wordpiece.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"

namespace bv::inference {

namespace {

// A vocabulary larger than this is not a vocabulary.
constexpr std::size_t kMaxVocabBytes = 64u << 20;

bool is_cjk(UChar32 c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B820 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

bool is_whitespace(UChar32 c) { return c == '\t' || c == '\n' || c == '\r' || u_isUWhiteSpace(c); }

// Tab, newline and carriage return count as whitespace, not as control.
bool is_control(UChar32 c) {
  if (c == '\t' || c == '\n' || c == '\r') return false;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return true;
    default:
      return false;
  }
}

bool is_punctuation(UChar32 c) {
  if (c < 0x80) return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                       (c >= 0x7B && c <= 0x7E);
  return u_ispunct(c);
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(n));
}

void append_utf16(std::u16string& out, UChar32 c) {
  if (U_IS_BMP(c)) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    out.push_back(static_cast<char16_t>(U16_LEAD(c)));
    out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
  }
}

// Lower case of one character by the full mapping, without context.
void append_lower(std::u16string& out, UChar32 c) {
  if (c < 0x80) {
    out.push_back(static_cast<char16_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  UChar src[2];
  int32_t len = 0;
  U16_APPEND_UNSAFE(src, len, c);
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(dest, 8, src, len, "", &status);
  if (U_FAILURE(status) || n > 8) {
    append_utf16(out, c);
    return;
  }
  out.append(reinterpret_cast<const char16_t*>(dest), static_cast<std::size_t>(n));
}

template <typename Fn>
void for_each_code_point(const std::u16string& s, Fn&& fn) {
  const auto len = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U16_NEXT(s.data(), i, len, c);
    fn(c);
  }
}

bool valid_utf8(std::string_view s) {
  int32_t i = 0;
  const auto len = static_cast<int32_t>(s.size());
  while (i < len) {
    UChar32 c;
    U8_NEXT(s.data(), i, len, c);
    if (c < 0) return false;
  }
  return true;
}

}  // namespace

std::string bert_normalize(std::string_view text) {
  // Clean the text and space the ideographs.
  std::u16string cleaned;
  cleaned.reserve(text.size());
  bool ascii = true;
  const auto len = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(text.data(), i, len, c);
    if (c < 0) c = 0xFFFD;  // a broken sequence is dropped like U+FFFD
    if (c == 0 || c == 0xFFFD || is_control(c)) continue;
    if (is_whitespace(c)) {
      cleaned.push_back(u' ');
    } else if (is_cjk(c)) {
      cleaned.push_back(u' ');
      append_utf16(cleaned, c);
      cleaned.push_back(u' ');
      ascii = false;
    } else {
      append_utf16(cleaned, c);
      if (c >= 0x80) ascii = false;
    }
  }

  // Strip accents: decompose, drop the non-spacing marks.
  std::u16string decomposed;
  if (ascii) {
    decomposed = std::move(cleaned);
  } else {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfd = unorm2_getNFDInstance(&status);
    if (U_SUCCESS(status)) {
      const auto* src = reinterpret_cast<const UChar*>(cleaned.data());
      const auto src_len = static_cast<int32_t>(cleaned.size());
      int32_t need = unorm2_normalize(nfd, src, src_len, nullptr, 0, &status);
      if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
      decomposed.resize(static_cast<std::size_t>(need));
      unorm2_normalize(nfd, src, src_len, reinterpret_cast<UChar*>(decomposed.data()), need, &status);
    }
    if (U_FAILURE(status)) decomposed = std::move(cleaned);
  }

  std::u16string lowered;
  lowered.reserve(decomposed.size());
  for_each_code_point(decomposed, [&](UChar32 c) {
    if (u_charType(c) != U_NON_SPACING_MARK) append_lower(lowered, c);
  });

  std::string out;
  out.reserve(lowered.size());
  for_each_code_point(lowered, [&](UChar32 c) { append_utf8(out, c); });
  return out;
}

Result<WordPieceTokenizer> WordPieceTokenizer::from_vocab_text(std::string_view text) {
  WordPieceTokenizer t;
  std::uint32_t id = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // A repeated token keeps its last line's id.
    t.vocab_.insert_or_assign(std::string(line), id);
    ++id;
    pos = end + 1;
  }
  t.vocab_size_ = id;
  auto cls = t.token_to_id("[CLS]");
  if (!cls) return fail("vocab.txt has no [CLS] token");
  auto sep = t.token_to_id("[SEP]");
  if (!sep) return fail("vocab.txt has no [SEP] token");
  t.cls_ = *cls;
  t.sep_ = *sep;
  t.unk_ = t.token_to_id("[UNK]");
  return t;
}

std::optional<std::uint32_t> WordPieceTokenizer::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> WordPieceTokenizer::pre_tokenize(std::string_view text) const {
  const std::string normalized = bert_normalize(text);
  std::vector<std::string> words;
  std::string current;
  const auto len = static_cast<int32_t>(normalized.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(normalized.data(), i, len, c);
    if (is_whitespace(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else if (is_punctuation(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
      words.emplace_back(normalized.data() + start, static_cast<std::size_t>(i - start));
    } else {
      current.append(normalized.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

Result<void> WordPieceTokenizer::append_word(std::string_view word, std::vector<std::uint32_t>& out,
                                             std::string& scratch) const {
  // Character boundaries of the word, as byte offsets.
  std::vector<std::size_t> bounds;
  bounds.reserve(word.size() + 1);
  const auto len = static_cast<int32_t>(word.size());
  for (int32_t i = 0; i < len;) {
    bounds.push_back(static_cast<std::size_t>(i));
    U8_FWD_1(word.data(), i, len);
  }
  bounds.push_back(word.size());
  const std::size_t chars = bounds.size() - 1;

  auto unknown = [&]() -> Result<void> {
    if (!unk_) return fail("WordPiece error: Missing [UNK] token from the vocabulary");
    out.push_back(*unk_);
    return {};
  };
  if (chars > kMaxWordChars) return unknown();

  const std::size_t mark = out.size();
  std::size_t start = 0;
  while (start < chars) {
    std::size_t end = chars;
    std::optional<std::uint32_t> found;
    while (end > start) {
      std::string_view piece = word.substr(bounds[start], bounds[end] - bounds[start]);
      if (start > 0) {
        scratch.assign("##");
        scratch.append(piece);
        piece = scratch;
      }
      if (auto id = token_to_id(piece)) {
        found = id;
        break;
      }
      --end;
    }
    if (!found) {
      out.resize(mark);
      return unknown();
    }
    out.push_back(*found);
    start = end;
  }
  return {};
}

Result<std::vector<std::uint32_t>> WordPieceTokenizer::encode(std::string_view text, bool add_special_tokens) const {
  std::vector<std::uint32_t> ids;
  if (add_special_tokens) ids.push_back(cls_);
  std::string scratch;
  for (const std::string& word : pre_tokenize(text)) {
    if (auto ok = append_word(word, ids, scratch); !ok) return fail(ok.error());
  }
  if (add_special_tokens) ids.push_back(sep_);
  return ids;
}

Result<std::vector<std::vector<std::uint32_t>>> WordPieceTokenizer::encode_batch(
    std::span<const std::string_view> texts, bool add_special_tokens) const {
  std::vector<std::vector<std::uint32_t>> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) {
    auto ids = encode(text, add_special_tokens);
    if (!ids) return fail(ids.error());
    out.push_back(std::move(*ids));
  }
  return out;
}

Result<WordPieceTokenizer> build_wordpiece_tokenizer(const std::filesystem::path& vocab_path) {
  if (!valid_utf8(vocab_path.native())) return fail("vocab path is not valid UTF-8");
  auto text = read_file(vocab_path, kMaxVocabBytes);
  if (!text) return fail(text.error());
  return WordPieceTokenizer::from_vocab_text(*text);
}

}  // namespace bv::inference
