#pragma once
// The WordPiece tokenizer of BERT-style models, read from a "vocab.txt":
// the BERT normaliser (clean text, spaces around CJK ideographs, accents
// stripped, lower case), the BERT pre-tokeniser (whitespace and punctuation)
// and greedy longest-match word pieces with the "##" continuation prefix.
// Built once, immutable, used from any thread without a lock.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace bv::inference {

// Words longer than this many characters become the unknown token.
inline constexpr std::size_t kMaxWordChars = 100;

class WordPieceTokenizer {
 public:
  // One token a line, its id being its line number from 0. Needs "[CLS]"
  // and "[SEP]".
  static Result<WordPieceTokenizer> from_vocab_text(std::string_view text);

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::uint32_t cls_id() const { return cls_; }
  std::uint32_t sep_id() const { return sep_; }
  std::size_t vocab_size() const { return vocab_size_; }

  // The normalised text split into words, before word pieces.
  std::vector<std::string> pre_tokenize(std::string_view text) const;
  // The token ids of one text; with special tokens "[CLS] pieces [SEP]".
  Result<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special_tokens = true) const;
  Result<std::vector<std::vector<std::uint32_t>>> encode_batch(std::span<const std::string_view> texts,
                                                               bool add_special_tokens = true) const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  Result<void> append_word(std::string_view word, std::vector<std::uint32_t>& out, std::string& scratch) const;

  std::unordered_map<std::string, std::uint32_t, Hash, std::equal_to<>> vocab_;
  std::size_t vocab_size_ = 0;
  std::uint32_t cls_ = 0;
  std::uint32_t sep_ = 0;
  std::optional<std::uint32_t> unk_;
};

// The BERT normaliser on its own: control characters removed, whitespace made
// a space, CJK ideographs spaced, accents stripped, lower-cased.
std::string bert_normalize(std::string_view text);

// Reads the vocabulary file; the path must be valid UTF-8.
Result<WordPieceTokenizer> build_wordpiece_tokenizer(const std::filesystem::path& vocab_path);

}  // namespace bv::inference
