#include "folder-index/estimate.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "core-algo/chunking/prose_chunker.hpp"
#include "doc-extract/extract.hpp"
#include "walk_lists.hpp"

namespace bv::folder_index {

namespace {

// The upper bounds of tiers 0, 1 and 2; anything above is tier 3.
std::uint8_t tier_of(std::uint64_t value, const std::array<std::uint64_t, 3>& bounds) {
  std::uint8_t tier = 0;
  while (tier < bounds.size() && value > bounds[tier]) ++tier;
  return tier;
}

bool is_image_file(const SnapshotFile& file) {
  return doc_extract::is_image_extension(extension_of(file.path.filename().native()));
}

// How much of a file's size comes out as text: a document's container (fonts,
// styles, compressed markup) is most of a small one.
std::uint64_t text_yield(const SnapshotFile& file) {
  std::string extension(extension_of(file.path.filename().native()));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto past = [&](std::uint64_t overhead, std::uint64_t share) {
    return file.size > overhead ? (file.size - overhead) / share : 0;
  };
  if (extension == "pdf") return past(16'000, 4);
  if (extension == "docx" || extension == "pptx" || extension == "xlsx") return past(8'000, 2);
  if (extension == "html" || extension == "htm" || extension == "rtf") return past(0, 2);
  return file.size;
}

// The chunker fills a passage with whole paragraphs up to its target and
// folds a short tail into the passage before it, so a file of up to a merged
// passage's words is one passage and a longer one averages a little under
// the target.
constexpr std::uint64_t kBytesPerWord = 6;
constexpr std::uint64_t kWordsPerPassage = core_algo::CHUNK_TARGET_WORDS * 9 / 10;

std::uint64_t passages_of(std::uint64_t text_bytes) {
  const std::uint64_t words = text_bytes / kBytesPerWord;
  if (words <= core_algo::MERGED_CHUNK_MAX_WORDS) return 1;
  return (words + kWordsPerPassage - 1) / kWordsPerPassage;
}

}  // namespace

std::uint8_t estimate_tier(std::uint64_t file_count, std::uint64_t chunks, std::uint64_t text_bytes) {
  return std::max({tier_of(file_count, {5'000, 25'000, 60'000}), tier_of(chunks, {15'000, 60'000, 150'000}),
                   tier_of(text_bytes, {157'286'400, 524'288'000, 1'258'291'200})});
}

IndexEstimate estimate_folder_index(const FolderSnapshot& snapshot, double seconds_per_chunk,
                                    double seconds_per_image) {
  IndexEstimate e;
  e.skipped = snapshot.skipped;
  e.file_count = snapshot.files.size();
  std::uint64_t images = 0;
  for (const SnapshotFile& file : snapshot.files) {
    const bool image = is_image_file(file);
    images += image ? 1 : 0;
    const std::uint64_t text = image ? std::min(file.size, kImageTextBytes) : file.size;
    e.estimated_text_bytes += text;
    // A file with any bytes is kept as at least one passage, whatever it yields.
    if (text > 0) e.estimated_chunks += passages_of(image ? text : text_yield(file));
  }
  const std::uint64_t chunk_only = e.estimated_chunks - std::min(images, e.estimated_chunks);
  e.estimated_seconds = seconds_per_chunk * static_cast<double>(chunk_only) +
                        seconds_per_image * static_cast<double>(images);
  e.tier = estimate_tier(e.file_count, e.estimated_chunks, e.estimated_text_bytes);
  return e;
}

}  // namespace bv::folder_index
