/*
 * Turns chunks, paths and page data into the plain values that indexing works with, keeping no
 * state between calls. Chunk texts are hashed to look up cached vectors, and the vectors are then
 * joined to the chunks purely by position, so the chunk list must keep its order between those
 * steps. The path helpers share one component-wise prefix test, used both to shorten paths for
 * display and to keep listed files inside the folder. The page helpers choose, for each page,
 * between an image entry and extracted text.
 */
#include "local-retrieval/indexer/record_prep.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "base/sha256.hpp"
#include "core-algo/chunking/secret_mask.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::local_retrieval {

namespace fs = std::filesystem;

std::string SkipReason::fmt() const {
  // Whole-number division rounds down: 5,767,168 bytes reads as 5 MB, and a size below 1,048,576
  // reads as 0 MB.
  if (kind == Kind::TooLarge) return fmt::format("too large to extract ({} MB)", size_bytes / 1048576);
  return text;
}

std::string_view code_language_name(core_algo::CodeLanguage language) {
  switch (language) {
    case core_algo::CodeLanguage::TypeScript: return "typescript";
    case core_algo::CodeLanguage::Python: return "python";
    case core_algo::CodeLanguage::Go: return "go";
    case core_algo::CodeLanguage::Rust: return "rust";
    case core_algo::CodeLanguage::Java: return "java";
  }
  // Reached only by a value that matches no case above, so a label is always returned.
  return "typescript";
}

// The digest is that of the parts run together, with no boundary between them: {"ab", "c"} and
// {"a", "bc"} hash alike. Callers that need the parts kept apart must pass a separator of their
// own.
std::string sha256_hex_parts(const std::vector<std::string_view>& parts) {
  Sha256 h;
  for (auto p : parts) h.update(p);
  return h.finish_hex();
}

// One hash per chunk in chunk order, repeats included. The cache lookup below computes its keys
// the same way, so the two must change together.
std::vector<std::string> collect_chunk_text_hashes(const std::vector<PreparedChunk>& chunks) {
  std::vector<std::string> out;
  out.reserve(chunks.size());
  for (const auto& c : chunks) out.push_back(sha256_hex(c.text));
  return out;
}

// All or nothing: the first chunk without a cached vector fails the whole call, since a gap would
// shift every later vector onto the wrong chunk. Chunks with equal text each get their own copy.
Result<std::vector<std::vector<float>>> collect_cached_vectors(
    const std::vector<PreparedChunk>& chunks, const std::unordered_map<std::string, std::vector<float>>& vectors) {
  std::vector<std::vector<float>> out;
  out.reserve(chunks.size());
  for (const auto& c : chunks) {
    auto it = vectors.find(sha256_hex(c.text));
    if (it == vectors.end()) return fail("no entry found for key");
    out.push_back(it->second);
  }
  return out;
}

std::vector<ChunkInput> pair_chunks_with_vectors(std::string_view source_id, std::string_view relative_path,
                                                 const std::vector<PreparedChunk>& chunks,
                                                 std::vector<std::vector<float>> vectors) {
  // Pairs stop at the shorter list: 5 chunks and 3 vectors give 3 inputs, and the rest are dropped
  // without an error.
  std::size_t n = std::min(chunks.size(), vectors.size());
  std::vector<ChunkInput> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& c = chunks[i];
    ChunkInput in;
    // The id is the hash of path, bar and key, as in "a/b.md|k1". Position and text are not hashed
    // here, so a chunk that only moves within its file keeps its id as long as its key stays the
    // same.
    in.id = sha256_hex_parts({relative_path, "|", c.key});
    in.source_id = source_id;
    in.relative_path = relative_path;
    in.text = c.text;
    in.context_header = c.context_header;
    in.origin = "local_folder";
    in.embedding = std::move(vectors[i]);
    in.code_span = c.code_span;
    in.page = c.page;
    in.ordinal = static_cast<std::int64_t>(i);
    in.read_with_cloud = false;
    out.push_back(std::move(in));
  }
  return out;
}

void append_code_chunks(std::vector<core_algo::CodeChunk> code_chunks, core_algo::CodeLanguage language,
                        std::vector<PreparedChunk>& out) {
  auto saturate = [](std::uint64_t line) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(line, std::numeric_limits<std::uint32_t>::max()));
  };
  out.reserve(out.size() + code_chunks.size());
  for (auto& c : code_chunks) {
    PreparedChunk p;
    p.key = std::move(c.id);
    p.text = std::move(c.text);
    p.context_header = std::move(c.context_header);
    p.code_span = CodeSpan{std::string(code_language_name(language)), saturate(c.line_start), saturate(c.line_end)};
    out.push_back(std::move(p));
  }
}

// The returned views point into the caller's text, which must outlive them.
std::vector<std::string_view> lines_outside_code_chunks(std::string_view text,
                                                        const std::vector<core_algo::CodeChunk>& code_chunks) {
  std::vector<std::string_view> out;
  std::uint64_t number = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // A carriage return is dropped only as part of a CRLF ending; one at the end of an
    // unterminated last line stays.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    bool covered = std::any_of(code_chunks.begin(), code_chunks.end(), [&](const core_algo::CodeChunk& c) {
      return c.line_start <= number && number <= c.line_end;
    });
    if (!covered) out.push_back(line);
    // Needed for an unterminated last line: npos + 1 wraps to 0, so nothing would be removed and
    // the loop would never end.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::vector<std::string> mask_page_texts(const std::vector<std::string>& pages, std::vector<std::string>& kinds) {
  std::vector<std::string> out;
  out.reserve(pages.size());
  for (const auto& page : pages) {
    auto masked = core_algo::mask_secrets(page);
    out.push_back(std::move(masked.text));
    for (auto kind : masked.kinds) {
      // Kinds gathers over all pages and keeps what the caller already had in it, each new kind
      // added once in the order first seen.
      if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) kinds.emplace_back(kind);
    }
  }
  return out;
}

namespace {

// path with root removed from its front component by component, or nothing
// when root is not a prefix.
std::optional<fs::path> relative_beneath(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/a/bc" is not beneath "/a/b". The test is on spelling
    // alone: links and ".." are not resolved here.
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

}  // namespace

std::string indexer_relative_text(const fs::path& path, const fs::path& root) {
  auto rel = relative_beneath(path, root);
  // Bytes that are not UTF-8 become U+FFFD.
  std::string clean;
  // A path not beneath root is written out in full.
  core_algo::for_each_char((rel ? *rel : path).native(),
                           [&](char32_t cp, std::size_t, std::size_t) { core_algo::append_utf8(clean, cp); });
  return clean;
}

std::vector<SkippedFile> indexer_collect_skipped(
    const std::vector<std::pair<SkipReason, fs::path>>& skipped, const fs::path& root) {
  std::vector<SkippedFile> out;
  for (const auto& [reason, path] : skipped) {
    if (reason.kind != SkipReason::Kind::TooLarge) continue;
    out.push_back(SkippedFile{indexer_relative_text(path, root), reason.fmt(), "too_large"});
  }
  return out;
}

void retain_file_paths(std::vector<std::string>& paths, const fs::path& root) {
  std::error_code ec;
  // Resolves links in whatever part of the path exists. The entries below are resolved too, so a
  // root reached through a link still matches its own files.
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) real_root = root.lexically_normal();
  auto keep = [&](const std::string& text) {
    if (text.empty()) return false;
    fs::path rel(text);
    // The list comes from outside the walk; nothing in it may name a file
    // outside the folder.
    if (rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return false;
    for (const auto& part : rel) {
      // Refused anywhere in the path, even in "a/../b", which would end up inside; a name such as
      // "..b" is a different component and passes.
      if (part == "..") return false;
    }
    fs::path joined = root / rel;
    std::error_code status_ec;
    // A path that does not exist is no directory and goes on, so a deleted file can stay in the
    // list.
    if (fs::is_directory(joined, status_ec)) return false;
    std::error_code canon_ec;
    fs::path real = fs::weakly_canonical(joined, canon_ec);
    // Catches a link inside the folder that leads out of it, which the checks on spelling cannot
    // see.
    if (!canon_ec && !relative_beneath(real, real_root)) return false;
    return true;
  };
  std::erase_if(paths, [&](const std::string& p) { return !keep(p); });
}

std::vector<PageFigure> ocr_page_figures(const std::vector<PageImageEntry>& entries, std::uint32_t page) {
  std::vector<PageFigure> out;
  for (const auto& e : entries) {
    if (!e.figure || e.page != page) continue;
    if (e.skip_reason) {
      out.push_back(PageFigure{std::nullopt, *e.skip_reason});
    } else {
      out.push_back(PageFigure{ImageRef{true, e.index}, std::nullopt});
    }
  }
  return out;
}

std::optional<OcrPageItem> ocr_page_item(const std::vector<PageImageEntry>& entries,
                                         const std::vector<std::string>& page_texts, std::uint32_t page) {
  for (const auto& e : entries) {
    // The first non-figure entry for the page decides, even one that only carries a skip reason,
    // and it wins over any extracted text.
    if (e.figure || e.page != page) continue;
    OcrPageItem item;
    item.page = page;
    if (e.skip_reason) {
      item.kind = OcrPageItem::Kind::Skip;
      item.reason = *e.skip_reason;
    } else {
      item.kind = OcrPageItem::Kind::Image;
      item.image = ImageRef{false, e.index};
    }
    return item;
  }
  // Pages count from 1, so page 1 reads page_texts[0]; the lower check keeps page 0 from wrapping
  // the index.
  if (page >= 1 && page <= page_texts.size()) {
    OcrPageItem item;
    item.kind = OcrPageItem::Kind::Text;
    item.page = page;
    item.text = page_texts[page - 1];
    // Figures go only with a text item.
    item.figures = ocr_page_figures(entries, page);
    return item;
  }
  return std::nullopt;
}

std::vector<OcrPageItem> ocr_collect_pages(std::uint32_t first, std::uint32_t last,
                                           const std::vector<std::string>& page_texts,
                                           const std::vector<PageImageEntry>& entries) {
  std::vector<OcrPageItem> out;
  if (first > last) return out;
  for (std::uint32_t n = first;; ++n) {
    // Pages with neither image nor text leave no placeholder: 2 to 4 with nothing for 3 gives two
    // items, so use each item's page number, not its position.
    if (auto item = ocr_page_item(entries, page_texts, n)) out.push_back(std::move(*item));
    if (n == last) break;  // also ends at the largest page number without wrapping
  }
  return out;
}

std::vector<HardPage> ocr_hard_pages_not_in_cloud(const std::vector<HardPage>& hard_pages,
                                                  const std::vector<CloudPage>& cloud_pages) {
  std::vector<HardPage> out;
  for (const auto& h : hard_pages) {
    // Matched by page number alone, and the remaining pages keep their order.
    bool read = std::any_of(cloud_pages.begin(), cloud_pages.end(), [&](const CloudPage& c) { return c.page == h.page; });
    if (!read) out.push_back(h);
  }
  return out;
}

}  // namespace bv::local_retrieval
