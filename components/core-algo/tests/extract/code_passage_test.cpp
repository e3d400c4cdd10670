/*
 * Fixes the behaviour of the helpers that read source text line by line: splitting identifiers
 * into words, finding the name in a declaration, telling comment, import and constant lines apart,
 * and tidying doc comment text. The tests share no state. Most walk a table of inputs and expected
 * outputs and print the input on a mismatch, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core-algo/extract/code_passage.hpp"
#include "core-algo/extract/answer_span.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

using Opt = std::optional<std::string>;

// Copies the view into an owned string; nullopt passes through, so a missing name stays distinct
// from an empty one.
Opt opt(std::optional<std::string_view> v) { return v ? Opt(std::string(*v)) : std::nullopt; }

// A run of capitals gives its last letter to the word that follows, so parseXMLResponse splits
// into parse, XML, Response. Digits stay with the letter before them, and lower-casing covers
// non-ASCII letters such as É.
TEST(CodePassage, IdentifierToWords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"parseXMLResponse", "parse xml response"},
      {"MAX_SIZE", "max size"},
      {"getX2Value", "get x2 value"},
      {"userID", "user id"},
      {"JSONParser", "json parser"},
      {"iOS", "i os"},
      {"__init__", "init"},
      {"___", ""},
      {"", ""},
      {"ÉcoleName", "école name"},
      {"straßeÜber", "straße über"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(identifier_to_words(in), out) << in;
}

// The result is the name left after keywords and types are passed over: class Foo<T> extends Bar
// gives Bar, not Foo. A bracket straight after the keyword, as in a Go receiver or pub(crate),
// gives nullopt.
TEST(CodePassage, StripDeclarationKeywords) {
  const std::vector<std::pair<std::string, Opt>> cases = {
      {"pub fn parse_config(path: &str)", "parse_config"},
      {"public static final int MAX_SIZE = 10;", "MAX_SIZE"},
      {"Map<String, List<Item>> items = new", "items"},
      {"class Foo<T> extends Bar {", "Bar"},
      {"impl Display for Point {", "Point"},
      {"func (s *Server) Start() error {", std::nullopt},
      {"pub(crate) fn run()", std::nullopt},
      {"fn", std::nullopt},
      {"123abc = 4", std::nullopt},
      {"  def _private(x):", "_private"},
      {"let [a, b] = pair", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(opt(strip_declaration_keywords(in)), out) << in;
}

// Indentation is ignored and a lone # or * is enough, but one slash or two quotes are not. A
// declaration keyword must be a whole word, so public_api() does not count.
TEST(CodePassage, LineTests) {
  EXPECT_TRUE(is_comment_or_marker_line("  // x"));
  EXPECT_TRUE(is_comment_or_marker_line("#"));
  EXPECT_TRUE(is_comment_or_marker_line(" *"));
  EXPECT_TRUE(is_comment_or_marker_line("\"\"\"doc"));
  EXPECT_FALSE(is_comment_or_marker_line("/"));
  EXPECT_FALSE(is_comment_or_marker_line("\"\"x"));
  EXPECT_FALSE(is_comment_or_marker_line(""));
  EXPECT_TRUE(starts_with_declaration_keyword("  pub fn x()"));
  EXPECT_FALSE(starts_with_declaration_keyword("public_api()"));
  EXPECT_TRUE(starts_with_declaration_keyword("MAX_RETRIES = 5"));
  // The name must start at column 0, and a single letter such as X is rejected. A == inside the
  // value does no harm: URL = a == b passes, MAX == 5 does not.
  const std::vector<std::pair<std::string, bool>> constants = {
      {"MAX_RETRIES = 5", true}, {"API_KEY: str = 'x'", true}, {"URL = a == b", true}, {"X = 1", false},
      {"    MAX = 5", false},    {"MAX == 5", false},          {"Max = 5", false},     {"MAX", false}};
  for (const auto& [in, out] : constants) EXPECT_EQ(is_top_level_constant_assignment(in), out) << in;
}

// One comment line among the imports is enough to make the block fail, and blank text is no import
// block either. Inside Go's parentheses a bare quoted path counts as an import.
TEST(CodePassage, ImportBlocks) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"package main\n\nimport (\n\t\"fmt\"\n\t\"os\"\n)\n", true},
      {"import os\n# comment\n", false},
      {"\n  \n", false},
      {"from a.b import c\nuse std::io;\n#include <x.h>\n", true},
      {"from a import\n", false},
      {"\"path/x\";,\n", true},
      {"importer()\n", false},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(is_import_block(in), out) << in;
}

TEST(CodePassage, AssignmentLines) {
  // The comment on the first line assigns 9 to MAX_RETRIES, so the lookup has to pass over comment
  // lines to reach the real definition. Calls and arrow functions on the right-hand side give
  // nullopt.
  const std::string text =
      "// MAX_RETRIES = 9\n"
      "pub const MAX_RETRIES: u32 = 5;\n"
      "let limit = compute(3);\n"
      "const f = (x) => 1;\n"
      "const EQ == 3\n"
      "const NAME = \"x\";\n"
      "    static int NEG = -1;\n";
  EXPECT_EQ(opt(assignment_line_of(text, "MAX_RETRIES")), "pub const MAX_RETRIES: u32 = 5;");
  EXPECT_EQ(opt(assignment_line_of(text, "limit")), std::nullopt);
  EXPECT_EQ(opt(assignment_line_of(text, "f")), std::nullopt);
  EXPECT_EQ(opt(assignment_line_of(text, "EQ")), std::nullopt);
  EXPECT_EQ(opt(assignment_line_of(text, "NAME")), "const NAME = \"x\";");
  EXPECT_EQ(opt(assignment_line_of(text, "NEG")), "    static int NEG = -1;");
  // The declaration has to open its line; here it follows another statement.
  EXPECT_EQ(opt(assignment_line_of("x.y = 1; const MAX = 2", "MAX")), std::nullopt);
}

TEST(CodePassage, AppendConstantDefinitions) {
  // LOCAL is defined in the passage itself, so the 7 in a is not added. OTHER_LIMIT is defined in
  // b but left out once two definitions have been appended.
  const std::string passage = "retry(MAX_RETRIES, TIMEOUT_MS, OTHER_LIMIT);\nconst LOCAL = 1;\nuse(LOCAL);";
  const std::string a = "const MAX_RETRIES = 3;\nconst LOCAL = 7;";
  const std::string b = "  SKIPPED = 1\nTIMEOUT_MS = 250  \nOTHER_LIMIT = 9";
  const std::vector<std::string_view> others = {a, b};
  EXPECT_EQ(append_constant_definitions(passage, others),
            passage + "\nconst MAX_RETRIES = 3;\nTIMEOUT_MS = 250");
  EXPECT_EQ(append_constant_definitions("uses UNKNOWN here", others), "uses UNKNOWN here");
}

TEST(CodePassage, CleanDocCommentLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/** Returns the <b>port</b> of the <a href=\"x\">server</a>. */", "Returns the port of the server."},
      {"// Sets the <code>timeout</code>", "Sets the timeout"},
      {"<DIV>Upper</DIV> <div class='a'>low</div>", "<DIV>Upper</DIV> low"},
      {"/// triple slash <T> generic", "triple slash <T> generic"},
      {"a <br/> b", "a <br/> b"},
      {"/* a */ */", "a */"},
      {"*", ""},
      {"#", ""},
      {"/*", ""},
      {"/** */", ""},
      {"## Heading", "# Heading"},
      {"\"\"\"Handle one event.\"\"\"", "Handle one event."},
      {"  * item <p", "item <p"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_doc_comment_line(in), out) << in;
}

TEST(CodePassage, CodeFilePaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"src/Main.JAVA", true}, {"notes.d/readme", false}, {"a.tsx", true},    {"x.c", true},
      {"README", false},       {"file.", false},          {"doc.md", false},  {"lib.SCALA", true}};
  for (const auto& [in, out] : cases) EXPECT_EQ(is_code_file_path(in), out) << in;
}

// The phrase must open the question and the noun must be singular: so where is it and which
// functions both fail.
TEST(CodePassage, AsksForCodeSymbol) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Which function parses the config?", true}, {"what METHOD", true},          {"where is it", true},
      {"where now", false},                         {"so where is it", false},      {"which functions", false},
      {"how do I parse it", false},                 {"", false}};
  for (const auto& [in, out] : cases) EXPECT_EQ(asks_for_code_symbol(in), out) << in;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
