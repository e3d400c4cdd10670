/*
 * Turns the text of a file's pages into chunks and gives each chunk a vector. chunk_ocr_pages
 * drops blank and non-English input, masks the pages, and then chunks them as code or as prose.
 * embed_chunks_with_cache follows with one vector per distinct chunk text, and chunk_records pairs
 * chunks with vectors for the store. The two process-wide counters track how many embeddings were
 * computed and how long they took.
 */
#include "local-retrieval/indexer/chunk_pages.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "base/sha256.hpp"
#include "core-algo/chunking/prose_chunker.hpp"
#include "core-algo/text/language.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::local_retrieval {

namespace {

// Shared by all threads. Relaxed order is enough because the counters are plain totals and no
// other data is published through them.
std::atomic<std::uint64_t> g_embedded_chunks{0};
std::atomic<std::uint64_t> g_embedding_nanoseconds{0};

std::optional<core_algo::CodeLanguage> language_of(std::string_view path) {
  const std::uint8_t code = code_language_of_path(path);
  if (code == kNotCode) return std::nullopt;
  return static_cast<core_algo::CodeLanguage>(code);
}

// Adds nothing when the chunker fails, so a caller sees failure and text without chunks alike.
void append_prose_chunks(std::span<const std::string_view> pages, std::vector<PreparedChunk>& out) {
  auto chunks = core_algo::chunk_markdown_text(pages);
  if (!chunks) return;
  out.reserve(out.size() + chunks->size());
  for (auto& c : *chunks) {
    PreparedChunk p;
    p.key = std::move(c.id);
    p.heading_path = std::move(c.heading_path);
    p.text = std::move(c.text);
    p.context_header = std::move(c.context_header);
    p.page = c.page;
    out.push_back(std::move(p));
  }
}

// Comment lines outside every declaration come first as prose, then the
// declarations; nothing when the code chunker fails or finds none.
std::optional<std::vector<PreparedChunk>> code_file_chunks(std::string_view text, core_algo::CodeLanguage language,
                                                           std::string_view relative_path,
                                                           const core_algo::CodeParseLimits& limits) {
  auto code = core_algo::chunk_code_file(text, language, relative_path, limits);
  if (!code || code->empty()) return std::nullopt;
  std::string kept;
  bool first = true;
  // The first flag stands in for a test of kept.empty(), which would lose leading blank lines: the
  // lines "" and "x" must give "\nx".
  for (auto line : lines_outside_code_chunks(text, *code)) {
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  std::vector<PreparedChunk> out;
  if (!core_algo::is_blank(kept)) {
    const std::string_view page = kept;
    append_prose_chunks(std::span(&page, 1), out);
  }
  // The code chunks are moved away here, so this has to follow lines_outside_code_chunks, which
  // reads them.
  append_code_chunks(std::move(*code), language, out);
  return out;
}

}  // namespace

// The extension comes with its dot, which substr drops: "src/a.rs" is looked up as "rs". A path
// without an extension, such as "Makefile" or ".bashrc", returns early, as substr(1) on an empty
// view would throw.
std::uint8_t code_language_of_path(std::string_view path) {
  std::string ext = std::filesystem::path(path).extension().string();
  if (ext.empty()) return kNotCode;
  auto language = core_algo::code_language_from_extension(std::string_view(ext).substr(1));
  return language ? static_cast<std::uint8_t>(*language) : kNotCode;
}

PagesChunked chunk_ocr_pages(std::string_view relative_path, const std::vector<std::string>& pages,
                             const core_algo::CodeParseLimits& code_limits) {
  PagesChunked out;
  // Also true for an empty page list, so no pages and all-blank pages both return the default
  // result.
  if (std::all_of(pages.begin(), pages.end(), [](const std::string& p) { return core_algo::is_blank(p); })) {
    return out;
  }
  const auto language = language_of(relative_path);
  // Code skips the language test, since identifiers and symbols say little about the language of a
  // text.
  if (!language) {
    std::string sample;
    for (const auto& page : pages) {
      sample += page;
      // A UTF-8 character takes at most 4 bytes, so this many bytes hold at least
      // kLanguageSampleChars characters. The resize below then cuts the sample to that length.
      if (sample.size() >= kLanguageSampleChars * 4) break;  // enough bytes for the characters wanted
    }
    sample.resize(core_algo::utf8_prefix_bytes(sample, kLanguageSampleChars));
    if (core_algo::text_looks_non_english(sample)) {
      out.kind = PagesChunked::Kind::NotEnglish;
      return out;
    }
  }
  FileChunks file;
  // Masking comes before any chunking, so chunk texts, and later their hashes and vectors, are
  // made from the masked pages.
  const std::vector<std::string> masked = mask_page_texts(pages, file.masked_kinds);
  std::optional<std::vector<PreparedChunk>> chunks;
  // Code chunking needs the file as a single page. Several pages, or a code chunker that fails or
  // finds nothing, fall through to prose.
  if (language && masked.size() == 1) chunks = code_file_chunks(masked.front(), *language, relative_path, code_limits);
  if (!chunks) {
    std::vector<std::string_view> views(masked.begin(), masked.end());
    chunks.emplace();
    append_prose_chunks(views, *chunks);
  }
  if (chunks->empty()) {
    out.kind = PagesChunked::Kind::NoChunks;
    return out;
  }
  file.chunks = std::move(*chunks);
  out.kind = PagesChunked::Kind::Chunks;
  out.chunks = std::move(file);
  return out;
}

std::vector<ChunkInput> chunk_records(std::string_view source_id, std::string_view relative_path,
                                      const std::vector<PreparedChunk>& chunks,
                                      std::vector<std::vector<float>> vectors) {
  return pair_chunks_with_vectors(source_id, relative_path, chunks, std::move(vectors));
}

// Looks each text up by its hash and embeds only the misses. Of three chunks, two with the same
// text, an empty cache gives embedded 2 and reused 1. If an embedding fails, the vectors made so
// far stay in cache and new_rows, so a retry with the same cache does not compute them again.
std::expected<void, inference::EmbedError> embed_chunks_with_cache(const ChunkEmbedder& embedder,
                                                                   const std::vector<PreparedChunk>& chunks,
                                                                   EmbeddingMap& cache, CacheRows& new_rows,
                                                                   EmbedCounters& counters) {
  for (const auto& chunk : chunks) {
    // The hash covers the text alone, which is also all that is embedded. If the heading or
    // context header were ever embedded too, it would have to be hashed as well.
    std::string hash = sha256_hex_parts({chunk.text});
    if (cache.contains(hash)) {
      ++counters.reused;
      continue;
    }
    const auto start = std::chrono::steady_clock::now();
    auto vector = embedder.embed(chunk.text);
    if (!vector) return std::unexpected(std::move(vector.error()));
    const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    g_embedded_chunks.fetch_add(1, std::memory_order_relaxed);
    g_embedding_nanoseconds.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)),
                                      std::memory_order_relaxed);
    // The row gets copies first, because the next line moves both the hash and the vector into the
    // cache.
    new_rows.emplace_back(hash, *vector);
    cache.emplace(std::move(hash), std::move(*vector));
    ++counters.embedded;
  }
  return {};
}

// The totals are read separately, so an average taken while embedding runs can be off by a chunk
// in progress.
std::uint64_t embedded_chunks_total() { return g_embedded_chunks.load(std::memory_order_relaxed); }
std::uint64_t embedding_nanoseconds_total() { return g_embedding_nanoseconds.load(std::memory_order_relaxed); }

}  // namespace bv::local_retrieval
