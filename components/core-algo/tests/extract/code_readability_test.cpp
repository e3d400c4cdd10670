#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core-algo/extract/code_readability.hpp"

namespace bv::core_algo {
namespace {
namespace BV_UNITY_ID {

// A small stand-in for the WordPiece vocabulary: special tokens, continuation
// pieces and whole words, one a line.
const CodeVocabulary& fixture() {
  static const CodeVocabulary v(
      "[PAD]\n[UNK]\n[CLS]\n##ing\n##s\na\nthe\nuser\nname\ncount\ncache\nserialized\nnote\nread\nits\n"
      "value\nwork\nloaded\nfile\npaths\nhttp\r\n");
  return v;
}

CodeReadabilityCounts counts(std::string_view code) { return code_readability_profile(code, fixture()); }

TEST(CodeReadability, VocabularyWords) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"caching", true},      // stem "cach" + "e"
      {"serializes", true},   // stem "serializ" + "ed"
      {"users", true},        // stem "user"
      {"working", true},      // stem "work"
      {"loading", true},      // stem "load" + "ed"
      {"filed", false},       // five bytes: no stem is cut, "filed" + "d"/"ed" are absent
      {"files", true},        // stem "file"
      {"path", true},         // word + "s"? no: stem "path" + "s"
      {"config", false},
      {"configs", false},
      {"its", true},
      {"a", false},           // under three bytes
      {"##ing", true},        // entries are taken as written
      {"unk", false},
      {"http", true},         // a carriage return ending a line is not part of the entry
  };
  for (const auto& [word, want] : cases) EXPECT_EQ(is_vocabulary_word(word, fixture()), want) << word;
}

TEST(CodeReadability, VocabularyHoldsEveryLine) {
  EXPECT_EQ(fixture().size(), 21u);
  EXPECT_EQ(CodeVocabulary().size(), 0u);
  EXPECT_FALSE(is_vocabulary_word("user", CodeVocabulary()));
}

TEST(CodeReadability, SplitCodeAndComments) {
  struct Case {
    std::string in, code, comments;
  };
  const std::vector<Case> cases = {
      {"a = \"x // y\"; # c\n#[derive]\n/* b */ z", "a =  ; \n#[derive]\n z", "# c  b  "},
      {"#!/usr/bin/env python\nx", "#!/usr/bin/env python\nx", ""},
      {"s = 'it\\'s' + `multi\nline` + \"open\nnext", "s =   +   +  next", ""},
      {"/* never closed", "", " never closed "},
      {"q = \"", "q =  ", ""},
      {"x #", "x ", "# "},
      {"url = http://host/x", "url = http:", "//host/x "},
  };
  for (const Case& c : cases) {
    CodeAndComments got = split_code_and_comments(c.in);
    EXPECT_EQ(got.code, c.code) << c.in;
    EXPECT_EQ(got.comments, c.comments) << c.in;
  }
}

TEST(CodeReadability, Profiles) {
  struct Case {
    std::string code;
    CodeReadabilityCounts want;
  };
  const std::vector<Case> cases = {
      {"", {0, 0, 0, 0, 0}},
      {"// the user note\n# ok a value", {0, 0, 4, 4, 6}},
      {"// the user note\nlet userName = x1 + 2fa;", {2, 1, 3, 3, 7}},
      {"return self;", {0, 0, 0, 0, 2}},
      {"errCount = err", {1, 1, 0, 0, 2}},
      {"log(\"the user read the note\")", {1, 0, 0, 0, 1}},
      {"#[derive(Debug)]\n# note", {2, 0, 1, 1, 3}},
      {"/* Caching configs */ cfg_x", {1, 1, 2, 1, 4}},
  };
  for (const Case& c : cases) EXPECT_EQ(counts(c.code), c.want) << c.code;
}

TEST(CodeReadability, MinifiedCodeHasNoComments) {
  // One long line: over 2000 bytes and over 300 bytes a line.
  std::string minified;
  while (minified.size() < 2100) minified += "var userName=fetch(\"x\")+http://host/path;/*note*/";
  CodeReadabilityCounts c = counts(minified);
  EXPECT_EQ(c.comment_words, 0u);
  EXPECT_EQ(c.vocabulary_comment_words, 0u);
  EXPECT_GT(c.identifiers, 0u);
  // The same text cut into short lines is no longer minified: its slashes
  // open comments again.
  std::string lines;
  while (lines.size() < 2100) lines += "var userName=fetch(\"x\")+http://host/path;/*note*/\n";
  EXPECT_GT(counts(lines).comment_words, 0u);
}

TEST(CodeReadability, SharedVocabularyAcrossThreads) {
  CodeVocabulary copy = fixture();
  std::vector<std::thread> threads;
  std::vector<CodeReadabilityCounts> got(4);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { got[t] = code_readability_profile("// the note\nuserName", copy); });
  for (auto& th : threads) th.join();
  for (const auto& g : got) EXPECT_EQ(g, (CodeReadabilityCounts{1, 1, 2, 2, 3}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::core_algo
