#pragma once
// A complete tokenizer read from a "tokenizer.json": its added tokens,
// normaliser, pre-tokeniser, model, post-processor, truncation and padding,
// each as the file states. The pieces the pair models' files use are built
// in; a file naming any other component type does not load.
//   normalisers:     Precompiled (a sentencepiece character map), Replace, Sequence
//   pre-tokenisers:  ByteLevel, Metaspace, WhitespaceSplit, Sequence
//   models:          BPE (merges by rank), Unigram (best segmentation by score)
//   post-processors: RobertaProcessing, BertProcessing, TemplateProcessing
// Built once, immutable, used from any thread without a lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace bv::inference {

// A tokenizer file larger than this is refused.
inline constexpr std::size_t kMaxTokenizerJsonBytes = 64u << 20;
// JSON nested deeper than this is refused before it is parsed.
inline constexpr std::size_t kMaxTokenizerJsonDepth = 64;

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::uint32_t> type_ids;
  std::vector<std::uint8_t> attention_mask;  // 0 on padding
};

class JsonTokenizer {
 public:
  static Result<JsonTokenizer> from_json_text(std::string_view text);

  // One text, or a pair with the first text as the first sequence; with
  // special tokens the file's template applies and truncation leaves room for it.
  Result<Encoding> encode(std::string_view text, bool add_special_tokens = true) const;
  Result<Encoding> encode_pair(std::string_view first, std::string_view second,
                               bool add_special_tokens = true) const;

  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  JsonTokenizer(JsonTokenizer&&) noexcept;
  JsonTokenizer& operator=(JsonTokenizer&&) noexcept;
  ~JsonTokenizer();

  struct Impl;

 private:
  explicit JsonTokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads and builds the tokenizer of a "tokenizer.json" file.
Result<JsonTokenizer> build_json_tokenizer(const std::filesystem::path& path);

}  // namespace bv::inference
