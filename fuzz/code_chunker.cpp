// The code chunker over the five grammars: the first byte picks the language,
// the rest is the source file. Every chunk is a piece of the file, and its line
// range is the lines that piece spans.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core-algo/chunking/code_chunker.hpp"
#include "fuzz/check.hpp"

namespace {

std::uint64_t newlines(std::string_view s) { return static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace bv::core_algo;
  if (size == 0) return 0;
  const auto language = static_cast<CodeLanguage>(data[0] % 5);
  const std::string_view text = bv::fuzz::as_text(data + 1, size - 1);
  constexpr std::string_view path = "src/file";

  auto chunks = chunk_code_file(text, language, path);
  if (!chunks) return 0;
  const std::uint64_t lines = newlines(text) + 1;
  for (const CodeChunk& chunk : *chunks) {
    BV_FUZZ_CHECK(!chunk.text.empty());
    BV_FUZZ_CHECK(chunk.line_start >= 1 && chunk.line_start <= chunk.line_end && chunk.line_end <= lines);
    BV_FUZZ_CHECK(chunk.line_end - chunk.line_start == newlines(chunk.text));
    bool placed = false;
    for (std::size_t at = text.find(chunk.text); at != std::string_view::npos && !placed;
         at = text.find(chunk.text, at + 1))
      placed = newlines(text.substr(0, at)) + 1 == chunk.line_start;
    BV_FUZZ_CHECK(placed);
    BV_FUZZ_CHECK(chunk.context_header.starts_with(path));
    BV_FUZZ_CHECK(chunk.id.size() == 64);
  }
  return 0;
}
