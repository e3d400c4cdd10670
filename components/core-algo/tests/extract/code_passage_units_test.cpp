/*
 * Follows a code passage from raw text to filtered spans. The passage is cut into units of comment
 * or code, a unit is tied to the declaration it describes, and filters then remove spans from the
 * list in place. Spans refer to their passage by label and by byte offsets, so the tests check
 * those links as well as the text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core-algo/extract/code_passage.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

std::vector<std::string> texts(const std::vector<SentenceSpan>& spans) {
  std::vector<std::string> out;
  for (const SentenceSpan& s : spans) out.push_back(s.text);
  return out;
}

// The span of `needle` in the passage, as the unit splitter would give it.
SentenceSpan span_of(std::string_view passage, std::string_view needle, std::string label = "p") {
  SentenceSpan s;
  s.source = std::move(label);
  s.text = std::string(needle);
  // The needle must occur in the passage: a failed find would give npos here, and adding the size
  // would wrap the end. The first occurrence is taken, so a repeated needle cannot be told apart.
  s.start = passage.find(needle);
  s.end = s.start + needle.size();
  return s;
}

// A line's kind depends on where it begins. In the first case line one starts as code, line two
// starts inside the block comment, and line three is code again, which gives three units. A
// closing brace stays with the code before it but makes no unit alone, and a lone triple quote
// does not split the code around it.
TEST(CodePassageUnits, CommentAndCodeRuns) {
  struct Case {
    std::string text;
    std::vector<std::string> units;
  };
  const std::vector<Case> cases = {
      {"x = 1 /* note\nstill comment */ y = 2\nz = 3", {"x = 1 /* note", "still comment */ y = 2", "z = 3"}},
      {"// one\n// two\ncode()\n// three", {"// one\n// two", "code()", "// three"}},
      {"fn a() {\n}\n", {"fn a() {\n}"}},
      {"}", {}},
      {"a = 1\n\"\"\"\nb = 2", {"a = 1\n\"\"\"\nb = 2"}},
      {"def handler(event):\n    \"\"\"Handle one event.", {"def handler(event):\n    \"\"\"Handle one event."}},
      {"# Setup\nimport os\n\n# Config\nPORT = 8080", {"# Setup", "import os", "# Config", "PORT = 8080"}},
      // The second sentence begins inside a block comment opened before it.
      {"/* Note one. Note two\n continues */\ncode()", {"/* Note one.", "Note two\n continues */", "code()"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<SentenceSpan> got = code_passage_units("lbl", c.text);
    EXPECT_EQ(texts(got), c.units) << c.text;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].source, "lbl");
      EXPECT_EQ(got[i].ordinal, i);
      // Offsets are half-open positions in the original text, so cutting there must give back the
      // unit exactly. A unit trimmed without moving its offsets would fail here.
      EXPECT_EQ(c.text.substr(got[i].start, got[i].end - got[i].start), got[i].text);
    }
  }
}

// For a comment the declaration is looked for below it, for a docstring above it, and for a code
// span inside the span. The symbol is narrower than the line: the struct, const and let rows have
// a declaration line but no symbol.
TEST(CodePassageUnits, DeclarationLineAndSymbol) {
  struct Case {
    std::string passage;
    std::string span;
    std::optional<std::string> line;
    std::optional<std::string> symbol;
  };
  const std::vector<Case> cases = {
      {"// Loads it.\npub fn load_config(path: &str) -> Result<Config> {\n}", "// Loads it.",
       "pub fn load_config(path: &str) -> Result<Config> {", "load_config"},
      {"def handler(event):\n    \"\"\"Handle one event.\"\"\"\n    pass", "\"\"\"Handle one event.\"\"\"",
       "def handler(event):", "handler"},
      {"// The server.\npub struct Server {", "// The server.", "pub struct Server {", std::nullopt},
      {"// Limit.\nconst MAX_RETRIES: u32 = 5;", "// Limit.", "const MAX_RETRIES: u32 = 5;", std::nullopt},
      {"// Sum.\nlet total = compute(a, b);", "// Sum.", "let total = compute(a, b);", std::nullopt},
      {"// Calls.\n\n// more\nrun(x);", "// Calls.", std::nullopt, std::nullopt},
      {"x = call()\nfn inner() {}", "x = call()\nfn inner() {}", "fn inner() {}", "inner"},
      {"x = call()\ny()", "x = call()\ny()", std::nullopt, std::nullopt},
      {"// trailing comment", "// trailing comment", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SentenceSpan s = span_of(c.passage, c.span);
    auto line = declaration_line_of_span(c.passage, s.start, s.end);
    EXPECT_EQ(line ? std::optional<std::string>(std::string(*line)) : std::nullopt, c.line) << c.passage;
    auto symbol = declared_symbol_of_line(c.passage, s);
    EXPECT_EQ(symbol ? std::optional<std::string>(std::string(*symbol)) : std::nullopt, c.symbol) << c.passage;
  }
}

// A blank line between comment and function does not break the link, yet the const row below a
// blank line gives false. A bare # counts as a comment, a docstring above the declaration does
// not, and a span that is itself a comment gives false.
TEST(CodePassageUnits, CommentAbove) {
  struct Case {
    std::string passage;
    std::string span;
    bool want;
  };
  const std::vector<Case> cases = {
      {"// a fn\n\npub fn x() {", "pub fn x() {", true},
      {"// a fn\n\nconst A = 1;", "const A = 1;", false},
      {"# note\nMAX = 5", "MAX = 5", true},
      {"\"\"\"Doc.\"\"\"\ndef f():", "def f():", false},
      {"#\ndef f():", "def f():", true},
      {"// c\n// d", "// d", false},
      {"// c\ncall()", "call()", false},
      {"pub fn x() {", "pub fn x() {", false},
  };
  for (const Case& c : cases) EXPECT_EQ(declaration_has_comment_above(c.passage, span_of(c.passage, c.span)), c.want)
      << c.passage;
}

TEST(CodePassageUnits, DropDocumentedDeclarationsAndImports) {
  const std::string passage = "import os\n\n# Loads.\ndef load():\n    pass\n\nPORT = 8080\n";
  std::vector<SentenceSpan> spans = code_passage_units("p", passage);
  // The filter's input is settled first, so a change in the splitter shows up here and not as a
  // filter failure.
  ASSERT_EQ(texts(spans), (std::vector<std::string>{"import os", "# Loads.", "def load():\n    pass", "PORT = 8080"}));
  drop_documented_declarations_and_imports(spans, passage);
  // The function goes because its comment already stands for it, while PORT has no comment above
  // and stays.
  EXPECT_EQ(texts(spans), (std::vector<std::string>{"# Loads.", "PORT = 8080"}));
}

TEST(CodePassageUnits, SpanFiltersByDeclaredSymbol) {
  const std::string code = "// Loads.\nfn load_config() {}\n// Saves.\nfn save() {}\n// Plain.\nlet x = 1;";
  // The text matches the start of the code passage, but the path is a Markdown file, so the
  // filters leave its span alone.
  const std::string prose = "// Loads.\nfn load_config() {}";
  const std::vector<InstantAnswerPassage> passages = {
      {"prose", "src/notes.md", prose, std::nullopt, std::nullopt},
      {"code", "src/main.rs", code, std::nullopt, std::nullopt},
  };
  // The filters edit the vector, so each check starts from a fresh list. The last span carries a
  // label that no passage has, and it is kept throughout.
  auto make = [&] {
    return std::vector<SentenceSpan>{span_of(code, "// Loads.", "code"), span_of(code, "// Saves.", "code"),
                                     span_of(code, "// Plain.", "code"), span_of(prose, "fn load_config() {}", "prose"),
                                     span_of(code, "// Loads.", "missing")};
  };
  std::vector<SentenceSpan> spans = make();
  keep_spans_with_declared_symbol(spans, passages);
  // The let line under Plain declares no function, so that span is the one removed.
  EXPECT_EQ(texts(spans), (std::vector<std::string>{"// Loads.", "// Saves.", "fn load_config() {}", "// Loads."}));

  spans = make();
  const std::vector<std::string_view> names = {"save"};
  keep_spans_for_named_symbols(spans, passages, names);
  // This filter works the other way round: it removes spans whose declared symbol is not in the
  // names. Loads goes because load_config is not named, and Plain stays because it has no symbol
  // to compare.
  EXPECT_EQ(texts(spans), (std::vector<std::string>{"// Saves.", "// Plain.", "fn load_config() {}", "// Loads."}));

  spans = make();
  keep_spans_for_named_symbols(spans, passages, {});
  // With no names given, each span in the code passage that declares a symbol is removed.
  EXPECT_EQ(texts(spans), (std::vector<std::string>{"// Plain.", "fn load_config() {}", "// Loads."}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
