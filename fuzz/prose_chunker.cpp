// The prose chunker: the input is a document of pages split at form feeds.
// Chunks carry no blank text, stay valid UTF-8, name a page that exists, and
// their header is their heading path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core-algo/chunking/prose_chunker.hpp"
#include "core-algo/text/unicode.hpp"
#include "fuzz/check.hpp"

namespace {

void check_chunks(std::string_view input, const std::optional<std::vector<bv::core_algo::TextChunk>>& chunks,
                  std::size_t pages) {
  using namespace bv::core_algo;
  if (!chunks) return;
  BV_FUZZ_CHECK(!chunks->empty());
  for (const TextChunk& chunk : *chunks) {
    BV_FUZZ_CHECK(!is_blank(chunk.text));
    bv::fuzz::check_utf8_kept(input, chunk.text, "chunk text stays valid UTF-8");
    BV_FUZZ_CHECK(chunk.page >= 1 && chunk.page <= pages);
    BV_FUZZ_CHECK(chunk.multi_page == (pages > 1));
    std::string header;
    for (std::size_t i = 0; i < chunk.heading_path.size(); ++i) {
      if (i) header += " \u203a ";
      header += chunk.heading_path[i];
    }
    BV_FUZZ_CHECK(chunk.context_header == header);
    BV_FUZZ_CHECK(chunk.id.size() == 64);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::core_algo;
  const std::string_view text = bv::fuzz::as_text(data, size);
  std::vector<std::string_view> pages;
  for (bv::fuzz::Fields fields(text, '\f'); !fields.done();) pages.push_back(fields.next());

  const auto chunks = chunk_markdown_text(pages);
  bool any_text = false;
  for (std::string_view page : pages) any_text = any_text || !is_blank(page);
  BV_FUZZ_CHECK(chunks.has_value() == any_text);
  check_chunks(text, chunks, pages.size());
  check_chunks(text, chunk_single_text(text), 1);
  return 0;
}
