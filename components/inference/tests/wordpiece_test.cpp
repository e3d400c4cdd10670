// The WordPiece tokenizer over the small fixture vocabulary (ids are line
// numbers of tests/fixtures/vocab.txt).
#include <gtest/gtest.h>

#include "inference/wordpiece.hpp"
#include "support.hpp"

namespace bv::inference {
namespace {
namespace BV_UNITY_ID {

using namespace bv::inference::testing;
using Ids = std::vector<std::uint32_t>;

constexpr std::uint32_t kUnk = 1, kCls = 2, kSep = 3;

const WordPieceTokenizer& fixture() {
  static const WordPieceTokenizer t = [] {
    auto built = build_wordpiece_tokenizer(kVocab);
    if (!built) std::abort();
    return std::move(*built);
  }();
  return t;
}

TEST(WordPiece, EncodesTheFixtureCases) {
  const struct {
    const char* name;
    std::string text;
    Ids want;
  } cases[] = {
      {"empty text", "", {kCls, kSep}},
      {"lower-casing", "HeLLo WORLD", {kCls, 9, 10, kSep}},
      {"accents stripped", "Café NAÏVE résumé", {kCls, 21, 24, 28, kSep}},
      {"composed and decomposed accents agree", "cafe\xCC\x81 caf\xC3\xA9", {kCls, 21, 21, kSep}},
      {"punctuation split off", "hello,world!", {kCls, 9, 11, 10, 13, kSep}},
      {"apostrophe inside a word", "don't", {kCls, 30, 15, 31, kSep}},
      {"ascii symbol counts as punctuation", "$hello", {kCls, 25, 9, kSep}},
      {"unicode punctuation", "hello\xE2\x80\x94world", {kCls, 9, kUnk, 10, kSep}},
      {"word pieces", "unwanted running", {kCls, 16, 17, 18, 19, 20, kSep}},
      {"unknown word", "the zebra fox", {kCls, 5, kUnk, 8, kSep}},
      {"a word with an unknown tail is unknown whole", "unwantedly", {kCls, kUnk, kSep}},
      {"ideographs split apart", "中国", {kCls, 26, 27, kSep}},
      {"whitespace and control characters", "\thello\r\n\x01world\xE2\x80\x8B!", {kCls, 9, 10, 13, kSep}},
      {"invalid UTF-8 dropped", "hel\xFFlo", {kCls, 9, kSep}},
      {"hundred-character word is split", std::string(100, 'a'), {}},
      {"longer word is unknown", std::string(101, 'a'), {kCls, kUnk, kSep}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ids = fixture().encode(c.text);
    ASSERT_TRUE(ids.has_value()) << ids.error();
    Ids want = c.want;
    if (want.empty()) {  // "a" then 99 times "##a"
      want = {kCls, 22};
      want.insert(want.end(), 99, 23);
      want.push_back(kSep);
    }
    EXPECT_EQ(*ids, want);
  }
}

TEST(WordPiece, WithoutSpecialTokensAndInBatches) {
  auto plain = fixture().encode("Hello world", false);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (Ids{9, 10}));
  const std::string_view texts[] = {"the fox", "", "quick"};
  auto batch = fixture().encode_batch(texts);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(*batch, (std::vector<Ids>{{kCls, 5, 8, kSep}, {kCls, kSep}, {kCls, 6, kSep}}));
  EXPECT_EQ(fixture().pre_tokenize("Don't STOP, now."), (std::vector<std::string>{"don", "'", "t", "stop", ",", "now", "."}));
}

TEST(WordPiece, VocabularyErrors) {
  TempDir dir;
  const struct {
    const char* name;
    std::string vocab;
    std::string error;
  } cases[] = {
      {"no [CLS]", "[PAD]\n[UNK]\n[SEP]\n", "vocab.txt has no [CLS] token"},
      {"no [SEP]", "[PAD]\n[UNK]\n[CLS]\n", "vocab.txt has no [SEP] token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(dir / "vocab.txt", c.vocab);
    auto t = build_wordpiece_tokenizer(dir / "vocab.txt");
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), c.error);
  }
  EXPECT_EQ(build_wordpiece_tokenizer(fs::path("/tmp/vocab-\xFF.txt")).error(), "vocab path is not valid UTF-8");
  auto missing = build_wordpiece_tokenizer(dir / "absent.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("absent.txt"), std::string::npos);
}

TEST(WordPiece, VocabularyLinesAndTheMissingUnknownToken) {
  auto t = WordPieceTokenizer::from_vocab_text("[CLS]\r\n[SEP]  \nhello\nhello\n");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ(t->vocab_size(), 4u);
  EXPECT_EQ(t->cls_id(), 0u);
  EXPECT_EQ(t->sep_id(), 1u);
  EXPECT_EQ(t->token_to_id("hello"), 3u);  // a repeated line keeps the last id
  EXPECT_EQ(t->encode("hello").value(), (Ids{0, 3, 1}));
  auto unknown = t->encode("goodbye");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "WordPiece error: Missing [UNK] token from the vocabulary");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::inference
