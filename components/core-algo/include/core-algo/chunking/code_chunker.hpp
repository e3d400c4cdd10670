#pragma once
// The code chunker: cuts a source file of one of five languages into one chunk
// per top-level declaration and one per method, each with its leading comment
// run and its line range, so a search hit on code points at a whole function,
// type or method. Parsing uses tree-sitter; the parser and tree live only for
// one call. Any thread may call it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bv {
class Clock;
}

namespace bv::core_algo {

// Selects the grammar, the walker and the comment node kinds. The value is
// stored by the indexer; files ending in "tsx" use the TypeScript grammar.
enum class CodeLanguage : std::uint8_t { TypeScript = 0, Python = 1, Go = 2, Rust = 3, Java = 4 };

// The language of a file extension ("ts", "tsx", "py", "go", "rs", "java"),
// compared after ASCII lowercasing; nothing for any other extension.
std::optional<CodeLanguage> code_language_from_extension(std::string_view extension);

struct CodeChunk {
  std::string id;              // code_chunk_id(text, ordinal)
  std::string text;            // from the leading comment run (or the node) to the end of the node
  std::string context_header;  // path + " › " + symbol
  std::uint64_t line_start = 0;  // 1-based line of the first byte of text
  std::uint64_t line_end = 0;    // 1-based last line of the declaration node
};

enum class CodeChunkError : std::uint8_t {
  Blank,        // empty or only white space
  ParseFailed,  // grammar refused, no tree, or a parse limit was hit
};

// Bounds on one untrusted file. A file over max_bytes is not parsed, and a
// parse that runs past max_parse_time is cancelled; both give ParseFailed, so
// the indexer falls back to prose for that file. Ordinary code parses at a few
// megabytes a second; the time bound also caps the parser's memory on hostile
// input (a few hundred megabytes at most). The time is the parsing thread's
// own CPU time, so a busy machine never turns a file that parses into prose.
struct CodeParseLimits {
  std::size_t max_bytes = 1024 * 1024;
  std::chrono::milliseconds max_parse_time{1000};
  const Clock* clock = nullptr;  // null: the calling thread's CPU clock
};

std::expected<std::vector<CodeChunk>, CodeChunkError> chunk_code_file(std::string_view text, CodeLanguage language,
                                                                      std::string_view path,
                                                                      const CodeParseLimits& limits = {});

// Same rule as the prose chunker's ids: SHA-256 over the trimmed text, "|" and
// the decimal ordinal, as 64 lowercase hexadecimal digits.
std::string code_chunk_id(std::string_view text, std::size_t ordinal);

}  // namespace bv::core_algo
