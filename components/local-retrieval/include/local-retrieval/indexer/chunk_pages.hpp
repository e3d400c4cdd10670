#pragma once
// From the page texts of one file to the records the local index stores:
// the blank and language tests, secret masking, prose and code chunking, the
// chunk ids and the embedding cache that keeps identical texts from being
// embedded twice.
#include <atomic>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core-algo/chunking/code_chunker.hpp"
#include "inference/embedder.hpp"
#include "local-retrieval/indexer/record_prep.hpp"
#include "local-retrieval/store/types.hpp"

namespace bv::local_retrieval {

// The model whose vectors the embedding cache keeps.
inline constexpr std::string_view kEmbeddingModelId = "all-MiniLM-L6-v2-int8";

// 0 typescript/tsx, 1 python, 2 go, 3 rust, 4 java; 255 for anything else.
inline constexpr std::uint8_t kNotCode = 255;
std::uint8_t code_language_of_path(std::string_view path);

// A file worth indexing: its chunks in order and the secret kinds masked in
// it, each once, first met first.
struct FileChunks {
  std::vector<PreparedChunk> chunks;
  std::vector<std::string> masked_kinds;
};

struct PagesChunked {
  enum class Kind : std::uint8_t { NoText, NotEnglish, NoChunks, Chunks };
  Kind kind = Kind::NoText;
  FileChunks chunks;  // Chunks only
};

// The language test looks at this many characters of the joined pages.
inline constexpr std::size_t kLanguageSampleChars = 4000;

PagesChunked chunk_ocr_pages(std::string_view relative_path, const std::vector<std::string>& pages,
                             const core_algo::CodeParseLimits& code_limits = {});

// One record per chunk, vector i with chunk i, ids from path and chunk key.
std::vector<ChunkInput> chunk_records(std::string_view source_id, std::string_view relative_path,
                                      const std::vector<PreparedChunk>& chunks,
                                      std::vector<std::vector<float>> vectors);

// What embeds chunk texts: the on-device model, or a stand-in in tests.
class ChunkEmbedder {
 public:
  virtual ~ChunkEmbedder() = default;
  virtual std::expected<inference::Embedding, inference::EmbedError> embed(std::string_view text) const = 0;
};

class ModelChunkEmbedder final : public ChunkEmbedder {
 public:
  explicit ModelChunkEmbedder(const inference::Embedder& model) : model_(model) {}
  std::expected<inference::Embedding, inference::EmbedError> embed(std::string_view text) const override {
    return model_.embed(text);
  }

 private:
  const inference::Embedder& model_;
};

using EmbeddingMap = std::unordered_map<std::string, std::vector<float>>;
using CacheRows = std::vector<std::pair<std::string, std::vector<float>>>;

struct EmbedCounters {
  std::uint64_t embedded = 0;
  std::uint64_t reused = 0;
};

// Embeds each chunk whose text hash the map lacks, one text per call, adding
// it to the map and to new_rows. Stops at the first error; what was embedded
// before it stays in both.
std::expected<void, inference::EmbedError> embed_chunks_with_cache(const ChunkEmbedder& embedder,
                                                                   const std::vector<PreparedChunk>& chunks,
                                                                   EmbeddingMap& cache, CacheRows& new_rows,
                                                                   EmbedCounters& counters);

// Process-wide totals of chunks embedded by the model and the time spent.
std::uint64_t embedded_chunks_total();
std::uint64_t embedding_nanoseconds_total();

}  // namespace bv::local_retrieval
