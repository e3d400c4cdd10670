#include "inference/embedder.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/guarded.hpp"
#include "inference/runtime.hpp"

namespace bv::inference {

namespace {
constexpr const char* kHiddenState = "last_hidden_state";
}

std::string EmbedError::text() const {
  switch (kind) {
    case Kind::Load:
      return fmt::format("could not load local embedding model: {}", message);
    case Kind::Inference:
      return fmt::format("local embedding inference failed: {}", message);
    case Kind::Dimension:
      return fmt::format("model produced {}-dim vectors, expected {}", got, expected);
  }
  return message;
}

struct Embedder::Impl {
  Impl(WordPieceTokenizer t, Session s) : tokenizer(std::move(t)), session("embedding session", std::move(s)) {}
  WordPieceTokenizer tokenizer;
  mutable Guarded<Session> session;
};

Embedder::Embedder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Embedder::Embedder(Embedder&&) noexcept = default;
Embedder& Embedder::operator=(Embedder&&) noexcept = default;
Embedder::~Embedder() = default;

std::expected<Embedder, EmbedError> Embedder::load(const std::filesystem::path& model_path,
                                                   const std::filesystem::path& vocab_path) {
  auto session = Session::open(model_path);
  if (!session) return std::unexpected(EmbedError::load(session.error()));
  auto tokenizer = build_wordpiece_tokenizer(vocab_path);
  if (!tokenizer) return std::unexpected(EmbedError::load(tokenizer.error()));
  return Embedder(std::make_unique<Impl>(std::move(*tokenizer), std::move(*session)));
}

const WordPieceTokenizer& Embedder::tokenizer() const { return impl_->tokenizer; }

std::expected<std::vector<Embedding>, EmbedError> Embedder::embed_batch(std::span<const std::string_view> texts) const {
  if (texts.empty()) return std::vector<Embedding>{};
  auto encoded = impl_->tokenizer.encode_batch(texts, true);
  if (!encoded) return std::unexpected(EmbedError::inference(encoded.error()));

  // Padded to the longest text of this batch, at most 512 tokens.
  const std::size_t count = texts.size();
  std::size_t width = 0;
  for (const auto& ids : *encoded) width = std::max(width, std::min(ids.size(), kMaxEmbedTokens));
  std::vector<std::int64_t> input_ids(count * width, 0);
  std::vector<std::int64_t> attention(count * width, 0);
  std::vector<std::int64_t> token_types(count * width, 0);
  std::vector<std::size_t> used(count, 0);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& ids = (*encoded)[i];
    used[i] = std::min(ids.size(), width);
    for (std::size_t t = 0; t < used[i]; ++t) {
      input_ids[i * width + t] = static_cast<std::int64_t>(ids[t]);
      attention[i * width + t] = 1;
    }
  }
  const std::vector<std::int64_t> shape{static_cast<std::int64_t>(count), static_cast<std::int64_t>(width)};
  auto ids_tensor = Tensor::int64(std::move(input_ids), shape);
  if (!ids_tensor) return std::unexpected(EmbedError::inference(ids_tensor.error()));
  auto mask_tensor = Tensor::int64(std::move(attention), shape);
  if (!mask_tensor) return std::unexpected(EmbedError::inference(mask_tensor.error()));
  auto type_tensor = Tensor::int64(std::move(token_types), shape);
  if (!type_tensor) return std::unexpected(EmbedError::inference(type_tensor.error()));

  auto guard = impl_->session.lock();
  if (!guard) return std::unexpected(EmbedError::inference("embedding session mutex poisoned by a prior panic"));
  Session& session = **guard;
  if (!session.has_output(kHiddenState)) {
    return std::unexpected(EmbedError::inference("local embedding model produced no 'last_hidden_state' output"));
  }
  const Session::Input inputs[] = {
      {"input_ids", &*ids_tensor}, {"attention_mask", &*mask_tensor}, {"token_type_ids", &*type_tensor}};
  const char* const outputs[] = {kHiddenState};
  auto ran = session.run(inputs, outputs);
  if (!ran) return std::unexpected(EmbedError::inference(ran.error()));
  const Tensor& hidden = ran->front();

  // The shape is checked before a value is read.
  auto dims = hidden.shape();
  if (!dims) return std::unexpected(EmbedError::inference(dims.error()));
  if (dims->empty()) {
    return std::unexpected(EmbedError::inference("the 'last_hidden_state' output has no dimensions"));
  }
  const std::int64_t dim = dims->back();
  if (dim != static_cast<std::int64_t>(kEmbeddingDim)) {
    return std::unexpected(EmbedError::dimension(dim < 0 ? 0 : static_cast<std::size_t>(dim), kEmbeddingDim));
  }
  if (dims->size() != 3 || (*dims)[0] != static_cast<std::int64_t>(count) ||
      (*dims)[1] != static_cast<std::int64_t>(width)) {
    return std::unexpected(EmbedError::inference(fmt::format("the 'last_hidden_state' output has shape [{}], expected [{}, {}, {}]",
                                                             fmt::join(*dims, ", "), count, width, kEmbeddingDim)));
  }
  auto values = hidden.floats();
  if (!values) return std::unexpected(EmbedError::inference(values.error()));
  if (values->size() < count * width * kEmbeddingDim) {
    return std::unexpected(EmbedError::inference(fmt::format("the 'last_hidden_state' output holds {} values, expected {}",
                                                             values->size(), count * width * kEmbeddingDim)));
  }

  std::vector<Embedding> vectors;
  vectors.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t k = std::max<std::size_t>(used[i], 1);
    Embedding v(kEmbeddingDim, 0.0f);
    for (std::size_t t = 0; t < k; ++t) {
      const float* row = values->data() + (i * width + t) * kEmbeddingDim;
      for (std::size_t d = 0; d < kEmbeddingDim; ++d) v[d] += row[d];
    }
    const float divisor = static_cast<float>(k);
    for (float& x : v) x /= divisor;
    float squares = 0.0f;
    for (float x : v) squares += x * x;
    if (squares > 0.0f) {
      const float norm = std::sqrt(squares);
      for (float& x : v) x /= norm;
    }
    vectors.push_back(std::move(v));
  }
  return vectors;
}

std::expected<Embedding, EmbedError> Embedder::embed(std::string_view text) const {
  const std::string_view one[] = {text};
  auto vectors = embed_batch(one);
  if (!vectors) return std::unexpected(vectors.error());
  return std::move(vectors->front());
}

}  // namespace bv::inference
