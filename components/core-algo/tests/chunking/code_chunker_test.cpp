#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "core-algo/chunking/code_chunker.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

struct Expected {
  std::string symbol;  // after "path › "
  std::string text_prefix;
  std::uint64_t line_start;
  std::uint64_t line_end;
};

struct Case {
  const char* name;
  CodeLanguage language;
  std::string source;
  std::vector<Expected> chunks;
};

std::string symbol_of(const CodeChunk& c) {
  const std::string sep = " \u203a ";
  auto at = c.context_header.find(sep);
  return at == std::string::npos ? std::string() : c.context_header.substr(at + sep.size());
}

class CodeChunkerCases : public ::testing::TestWithParam<Case> {};

TEST_P(CodeChunkerCases, CollectsDeclarations) {
  const Case& tc = GetParam();
  auto got = chunk_code_file(tc.source, tc.language, "f");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), tc.chunks.size());
  for (std::size_t i = 0; i < tc.chunks.size(); ++i) {
    const CodeChunk& c = (*got)[i];
    const Expected& e = tc.chunks[i];
    SCOPED_TRACE(e.symbol);
    EXPECT_EQ(symbol_of(c), e.symbol);
    EXPECT_EQ(c.text.substr(0, e.text_prefix.size()), e.text_prefix) << c.text;
    EXPECT_EQ(c.line_start, e.line_start);
    EXPECT_EQ(c.line_end, e.line_end);
    EXPECT_EQ(c.id, code_chunk_id(c.text, i));
    EXPECT_NE(tc.source.find(c.text), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Languages, CodeChunkerCases,
    ::testing::Values(
        Case{"ts_exported_class",
             CodeLanguage::TypeScript,
             "export class Store { get(k) { return 1; } }",
             {{"Store", "export class Store", 1, 1}, {"Store.get", "get(k) { return 1; }", 1, 1}}},
        Case{"ts_kinds_and_comments",
             CodeLanguage::TypeScript,
             "import { x } from './x';\n"
             "// lone comment\n"
             "\n"
             "// adds\n"
             "// two numbers\n"
             "function add(a: number, b: number) { return a + b; }\n"
             "export interface Shape { area(): number }\n"
             "type Id = string;\n"
             "enum Color { Red, Green }\n"
             "const z = 1;\n"
             "export default class { run() {} }\n",
             {{"add", "// adds\n// two numbers\nfunction add", 4, 6},
              {"Shape", "export interface Shape", 7, 7},
              {"Id", "type Id = string;", 8, 8},
              {"Color", "enum Color", 9, 9}}},
        Case{"rust_impl_block_alone",
             CodeLanguage::Rust,
             "impl<T> Cache<T> { fn get(&self) {} }",
             {{"Cache.get", "fn get(&self) {}", 1, 1}}},
        Case{"python_decorators_and_methods",
             CodeLanguage::Python,
             "import os\n"
             "# a comment that is never attached\n"
             "@cached\n"
             "def load(path):\n"
             "    return path\n"
             "\n"
             "class Loader:\n"
             "    def __init__(self):\n"
             "        pass\n"
             "\n"
             "    @staticmethod\n"
             "    def make():\n"
             "        return Loader()\n"
             "    x = 1\n",
             {{"load", "@cached\ndef load(path):", 3, 5},
              {"Loader", "class Loader:", 7, 14},
              {"Loader.__init__", "def __init__(self):", 8, 9},
              {"Loader.make", "@staticmethod\n    def make():", 11, 13}}},
        Case{"go_types_functions_methods",
             CodeLanguage::Go,
             "package main\n"
             "\n"
             "type (\n"
             "\tA int\n"
             "\tB string\n"
             ")\n"
             "\n"
             "type C int\n"
             "\n"
             "// Start runs the server.\n"
             "func (s *Server) Start() error { return nil }\n"
             "func (l List[T]) Len() int { return 0 }\n"
             "func main() {}\n",
             {{"A", "A int", 4, 4},
              {"B", "B string", 5, 5},
              {"C", "type C int", 8, 8},
              {"Server.Start", "// Start runs the server.\nfunc (s *Server) Start()", 10, 11},
              {"List.Len", "func (l List[T]) Len()", 12, 12},
              {"main", "func main() {}", 13, 13}}},
        Case{"rust_impl_and_doc_comments",
             CodeLanguage::Rust,
             "use std::fmt;\n"
             "/// A cache.\n"
             "/// Holds values.\n"
             "/// Never shrinks.\n"
             "pub struct Cache<T> { v: T }\n"
             "impl<T> Cache<T> { fn get(&self) {} }\n"
             "// detached\n"
             "\n"
             "fn free() {}\n"
             "/// Documented but attributed.\n"
             "#[derive(Debug)]\n"
             "enum E { A }\n"
             "mod inner { fn hidden() {} }\n"
             "trait T { fn decl(&self); }\n"
             "impl fmt::Display for Cache<u8> { fn fmt(&self) {} }\n",
             {{"Cache", "/// A cache.\n/// Holds values.\n/// Never shrinks.\npub struct Cache", 2, 5},
              {"Cache.get", "fn get(&self) {}", 6, 6},
              {"free", "fn free() {}", 9, 9},
              {"E", "enum E { A }", 12, 12},
              {"T", "trait T", 14, 14},
              {"Cache.fmt", "fn fmt(&self) {}", 15, 15}}},
        Case{"java_class_members",
             CodeLanguage::Java,
             "package p;\n"
             "/** A store. */\n"
             "public class Store {\n"
             "  public Store() {}\n"
             "  // reads\n"
             "  int get() { return 1; }\n"
             "  void put(int v) {}\n"
             "  static class Inner { void hidden() {} }\n"
             "}\n"
             "record Point(int x, int y) {}\n",
             {{"Store", "/** A store. */\npublic class Store", 2, 9},
              {"Store.Store", "public Store() {}", 4, 4},
              {"Store.get", "// reads\n  int get()", 5, 6},
              {"Store.put", "void put(int v) {}", 7, 7},
              {"Point", "record Point", 10, 10}}}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(CodeChunker, ExportedClassMethodLiesInsideClassChunk) {
  auto got = chunk_code_file("export class Store { get(k) { return 1; } }", CodeLanguage::TypeScript, "src/store.ts");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].text, "export class Store { get(k) { return 1; } }");
  EXPECT_EQ((*got)[1].context_header, "src/store.ts \u203a Store.get");
  EXPECT_NE((*got)[0].text.find((*got)[1].text), std::string::npos);
}

TEST(CodeChunker, BlankAndEmptyResults) {
  EXPECT_EQ(chunk_code_file("", CodeLanguage::Rust, "a.rs").error(), CodeChunkError::Blank);
  EXPECT_EQ(chunk_code_file("  \n\n \t\u3000\n", CodeLanguage::Go, "a.go").error(), CodeChunkError::Blank);
  auto imports = chunk_code_file("import os\nfrom x import y\n", CodeLanguage::Python, "a.py");
  ASSERT_TRUE(imports.has_value());
  EXPECT_TRUE(imports->empty());
}

TEST(CodeChunker, SyntaxErrorsKeepRecognisedDeclarations) {
  auto got = chunk_code_file("fn ok() {}\nfn broken( {\n", CodeLanguage::Rust, "a.rs");
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->empty());
  EXPECT_EQ((*got)[0].context_header, "a.rs \u203a ok");
}

TEST(CodeChunker, IdsFollowTextAndOrdinal) {
  EXPECT_EQ(code_chunk_id("  fn a() {}\n", 3), code_chunk_id("fn a() {}", 3));
  EXPECT_NE(code_chunk_id("fn a() {}", 3), code_chunk_id("fn a() {}", 4));
  // SHA-256 of "x|0", computed outside the program.
  EXPECT_EQ(code_chunk_id(" x\n", 0), "cb202185fed4758cfaa536ee27ace1a48cd2d20020cd99b4bbd849d347abb866");
}

TEST(CodeChunker, OversizedFileIsNotParsed) {
  std::string big(64, ' ');
  big += "fn a() {}\n";
  CodeParseLimits limits;
  limits.max_bytes = 16;
  EXPECT_EQ(chunk_code_file(big, CodeLanguage::Rust, "a.rs", limits).error(), CodeChunkError::ParseFailed);
  limits.max_bytes = big.size();
  EXPECT_TRUE(chunk_code_file(big, CodeLanguage::Rust, "a.rs", limits).has_value());
}

// Each reading moves time on by one second, so any parse long enough to
// report progress passes a short deadline.
class TickingClock final : public Clock {
 public:
  Instant now() const override { return Instant{} + std::chrono::seconds(ticks_++); }
  WallTime wall_now() const override { return {}; }
  mutable std::atomic<long> ticks_{0};
};

TEST(CodeChunker, SlowParseIsCancelled) {
  std::string src;
  for (int i = 0; i < 3000; ++i) src += "fn f" + std::to_string(i) + "(a: u32) -> u32 { a + 1 }\n";
  TickingClock clock;
  CodeParseLimits limits;
  limits.clock = &clock;
  limits.max_parse_time = std::chrono::milliseconds(1500);
  EXPECT_EQ(chunk_code_file(src, CodeLanguage::Rust, "a.rs", limits).error(), CodeChunkError::ParseFailed);
  EXPECT_GT(clock.ticks_.load(), 1);
  auto ok = chunk_code_file(src, CodeLanguage::Rust, "a.rs");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 3000u);
}

TEST(CodeChunker, HostileInputsEndCleanly) {
  std::string random;
  std::uint32_t x = 7;
  for (int i = 0; i < 20000; ++i) {
    x = x * 1103515245u + 12345u;
    random += static_cast<char>(x >> 24);
  }
  const std::vector<std::string> inputs = {
      std::string(20000, '('), std::string(20000, '{') + "fn a() {}", std::string("fn a() {}\0\xff\xfe", 12),
      "/* never closed\nfn a() {}", "\"unterminated\nclass A:\n  def f(self): pass", random};
  for (int lang = 0; lang <= 4; ++lang) {
    for (const std::string& in : inputs) {
      auto got = chunk_code_file(in, static_cast<CodeLanguage>(lang), "x");
      ASSERT_TRUE(got.has_value()) << lang;
      for (const CodeChunk& c : *got) {
        EXPECT_LE(c.line_start, c.line_end);
        EXPECT_NE(in.find(c.text), std::string::npos);
      }
    }
  }
}

TEST(CodeChunker, LanguageFromExtension) {
  EXPECT_EQ(code_language_from_extension("TSX"), CodeLanguage::TypeScript);
  EXPECT_EQ(code_language_from_extension("rs"), CodeLanguage::Rust);
  EXPECT_EQ(code_language_from_extension("Java"), CodeLanguage::Java);
  EXPECT_FALSE(code_language_from_extension("js").has_value());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
