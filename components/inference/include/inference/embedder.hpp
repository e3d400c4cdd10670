#pragma once
// The sentence embedder: short texts to 384-dimension vectors of unit length
// (mean of the token rows of "last_hidden_state", then L2-normalised).
// Shared read-only between threads; one batch runs at a time on its session.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "inference/wordpiece.hpp"

namespace bv::inference {

inline constexpr std::size_t kEmbeddingDim = 384;
// Longer texts keep their first this many tokens.
inline constexpr std::size_t kMaxEmbedTokens = 512;

struct EmbedError {
  enum class Kind { Load, Inference, Dimension };
  Kind kind = Kind::Load;
  std::string message;       // Load and Inference
  std::size_t got = 0;       // Dimension
  std::size_t expected = 0;  // Dimension

  static EmbedError load(std::string message) { return {Kind::Load, std::move(message), 0, 0}; }
  static EmbedError inference(std::string message) { return {Kind::Inference, std::move(message), 0, 0}; }
  static EmbedError dimension(std::size_t got, std::size_t expected) { return {Kind::Dimension, {}, got, expected}; }

  // "could not load local embedding model: {}", "local embedding inference
  // failed: {}" or "model produced {}-dim vectors, expected {}".
  std::string text() const;
};

using Embedding = std::vector<float>;

class Embedder {
 public:
  // The engine gate and the session recipe first, then the tokenizer.
  static std::expected<Embedder, EmbedError> load(const std::filesystem::path& model_path,
                                                  const std::filesystem::path& vocab_path);

  Embedder(Embedder&&) noexcept;
  Embedder& operator=(Embedder&&) noexcept;
  ~Embedder();

  // One vector per text, in order; an empty list does not touch the session.
  std::expected<std::vector<Embedding>, EmbedError> embed_batch(std::span<const std::string_view> texts) const;
  std::expected<Embedding, EmbedError> embed(std::string_view text) const;

  const WordPieceTokenizer& tokenizer() const;

 private:
  struct Impl;
  explicit Embedder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bv::inference
