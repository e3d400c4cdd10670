// The tokenizer.json reader against two references run at test time: a
// byte-level BPE file learnt by make_tokenizers.py, encoded by the pure
// JavaScript reference tokenizer under node, and a Unigram file made from a
// sentencepiece model trained there, encoded by sentencepiece itself.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inference/json_tokenizer.hpp"
#include "support.hpp"
#include "tokenizer_files.hpp"

namespace bv::inference {
namespace {
namespace BV_UNITY_ID {

using namespace bv::inference::testing;
using json = nlohmann::json;

JsonTokenizer load(const std::string& text) {
  auto t = JsonTokenizer::from_json_text(text);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return std::move(*t);
}

JsonTokenizer load_file(const char* name) { return load(read_bytes(generated().dir / name)); }

// The file with one top-level entry replaced.
std::string with(const char* name, const char* key, const json& value) {
  json doc = json::parse(read_bytes(generated().dir / name));
  doc[key] = value;
  return doc.dump();
}

Ids ids_of(const JsonTokenizer& t, const std::string& s) {
  auto e = t.encode(s, false);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error());
  return e ? e->ids : Ids{};
}

Ids concat(std::initializer_list<Ids> parts) {
  Ids out;
  for (const Ids& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class JsonTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(generated().ok); }
};

TEST_F(JsonTokenizerTest, ByteLevelBpeGivesTheReferenceIds) {
  const JsonTokenizer t = load_file("bpe.json");
  for (std::size_t i = 0; i < kStrings.size(); ++i) {
    SCOPED_TRACE(kStrings[i]);
    EXPECT_EQ(ids_of(t, kStrings[i]), generated().bpe_reference[i]);
  }
}

TEST_F(JsonTokenizerTest, ByteLevelPairsGetTheReferenceTemplate) {
  const JsonTokenizer t = load_file("bpe.json");
  for (std::size_t i = 0; i < kStrings.size(); ++i) {
    SCOPED_TRACE(kStrings[i]);
    // The reference takes an empty second text for no second text at all.
    if (kStrings[(i + 1) % kStrings.size()].empty()) continue;
    auto e = t.encode_pair(kStrings[i], kStrings[(i + 1) % kStrings.size()]);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->ids, generated().bpe_pair_reference[i]);
  }
}

TEST_F(JsonTokenizerTest, UnigramGivesSentencepiecesOwnIds) {
  const JsonTokenizer t = load_file("unigram.json");
  for (std::size_t i = 0; i < kStrings.size(); ++i) {
    SCOPED_TRACE(kStrings[i]);
    EXPECT_EQ(ids_of(t, kStrings[i]), generated().unigram_reference[i]);
  }
}

TEST_F(JsonTokenizerTest, PairsGetTheFilesTemplate) {
  const std::string a = "What time is it?", b = "Café résumé";
  {
    SCOPED_TRACE("RoBERTa: <s> A </s> </s> B </s>");
    const JsonTokenizer t = load_file("bpe.json");
    auto e = t.encode_pair(a, b);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->ids, concat({{0}, ids_of(t, a), {2, 2}, ids_of(t, b), {2}}));
    EXPECT_EQ(e->attention_mask, std::vector<std::uint8_t>(e->ids.size(), 1));
    auto single = t.encode(a);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->ids, concat({{0}, ids_of(t, a), {2}}));
  }
  {
    SCOPED_TRACE("template with special tokens <s>=1 and </s>=2");
    const JsonTokenizer t = load_file("unigram.json");
    auto e = t.encode_pair(a, b);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->ids, concat({{1}, ids_of(t, a), {2, 2}, ids_of(t, b), {2}}));
    EXPECT_EQ(e->type_ids, std::vector<std::uint32_t>(e->ids.size(), 0));
  }
  {
    SCOPED_TRACE("added tokens are matched in the text");
    const JsonTokenizer t = load_file("bpe.json");
    EXPECT_EQ(ids_of(t, "hi</s>hi"), concat({ids_of(t, "hi"), {2}, ids_of(t, "hi")}));
    EXPECT_EQ(t.token_to_id("<mask>"), ids_of(t, "a <mask>").back());
  }
}

TEST_F(JsonTokenizerTest, TruncationLeavesRoomForTheTemplate) {
  const std::string long_a = "the quick brown fox jumps over the lazy dog again and again";
  const std::string short_b = "fox";
  const JsonTokenizer plain = load_file("bpe.json");
  const Ids a = ids_of(plain, long_a), b = ids_of(plain, short_b);
  ASSERT_GT(a.size(), 12u);
  ASSERT_LE(b.size(), 3u);
  const struct {
    const char* strategy;
    const char* direction;
    Ids want;
  } cases[] = {
      // 16 less the template's 4: the short text keeps all, the long one fills the rest.
      {"LongestFirst", "Right", concat({{0}, Ids(a.begin(), a.begin() + (12 - b.size())), {2, 2}, b, {2}})},
      {"OnlyFirst", "Right", concat({{0}, Ids(a.begin(), a.begin() + (12 - b.size())), {2, 2}, b, {2}})},
      {"LongestFirst", "Left", concat({{0}, Ids(a.end() - (12 - b.size()), a.end()), {2, 2}, b, {2}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.strategy) + " " + c.direction);
    const JsonTokenizer t = load(with("bpe.json", "truncation",
                                      {{"max_length", 16}, {"strategy", c.strategy}, {"stride", 0},
                                       {"direction", c.direction}}));
    auto e = t.encode_pair(long_a, short_b);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->ids, c.want);
  }
  // Two long texts share the room half and half.
  const JsonTokenizer t = load(with("bpe.json", "truncation", {{"max_length", 16}, {"strategy", "LongestFirst"}}));
  auto e = t.encode_pair(long_a, long_a);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ids, concat({{0}, Ids(a.begin(), a.begin() + 6), {2, 2}, Ids(a.begin(), a.begin() + 6), {2}}));
  // OnlySecond cannot take 10 ids from a text of 1.
  const JsonTokenizer only_second =
      load(with("bpe.json", "truncation", {{"max_length", 8}, {"strategy", "OnlySecond"}}));
  EXPECT_FALSE(only_second.encode_pair(long_a, short_b).has_value());
}

TEST_F(JsonTokenizerTest, PaddingMasksWhatItAdds) {
  const JsonTokenizer t = load(with("unigram.json", "padding",
                                    {{"strategy", {{"Fixed", 24}}}, {"direction", "Right"}, {"pad_id", 3},
                                     {"pad_type_id", 0}, {"pad_token", "<pad>"}, {"pad_to_multiple_of", nullptr}}));
  auto e = t.encode_pair("fox", "dog");
  ASSERT_TRUE(e.has_value()) << e.error();
  ASSERT_EQ(e->ids.size(), 24u);
  const JsonTokenizer plain = load_file("unigram.json");
  const Ids real = plain.encode_pair("fox", "dog")->ids;
  EXPECT_EQ(Ids(e->ids.begin(), e->ids.begin() + real.size()), real);
  for (std::size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(e->attention_mask[i], i < real.size() ? 1 : 0) << i;
    if (i >= real.size()) {
      EXPECT_EQ(e->ids[i], 3u) << i;
    }
  }
}

TEST(JsonTokenizerModels, UnknownCharactersByteFallbackAndFusedUnknowns) {
  const json bytes = {{"<unk>", 0}, {"a", 1}, {"<0xE4>", 2}, {"<0xB8>", 3}, {"<0xAD>", 4}};
  auto bpe = [&](bool fallback, bool fuse) {
    return json{{"model",
                 {{"type", "BPE"}, {"vocab", bytes}, {"merges", json::array()}, {"unk_token", "<unk>"},
                  {"byte_fallback", fallback}, {"fuse_unk", fuse}}}}
        .dump();
  };
  const json pieces = json::array({{"<unk>", 0.0}, {"\u2581", -1.0}, {"a", -2.0}, {"<0xE4>", -3.0}, {"<0xB8>", -3.0},
                                   {"<0xAD>", -3.0}});
  auto unigram = [&](bool fallback) {
    return json{{"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}}},
                {"model", {{"type", "Unigram"}, {"unk_id", 0}, {"vocab", pieces}, {"byte_fallback", fallback}}}}
        .dump();
  };
  const struct {
    const char* name;
    std::string file;
    const char* text;
    Ids want;
  } cases[] = {
      {"BPE bytes", bpe(true, false), "a\u4e2d", {1, 2, 3, 4}},
      {"BPE unknowns apart", bpe(false, false), "\u4e2d\u4e2da", {0, 0, 1}},
      {"BPE unknowns fused", bpe(false, true), "\u4e2d\u4e2da", {0, 1}},
      {"Unigram bytes", unigram(true), "a\u4e2d", {1, 2, 3, 4, 5}},
      {"Unigram unknowns fused", unigram(false), "\u4e2d\u4e2da", {1, 0, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonTokenizer t = load(c.file);
    EXPECT_EQ(ids_of(t, c.text), c.want);
  }
}

TEST_F(JsonTokenizerTest, BadFilesFailWithAClearText) {
  std::string deep(10'000, '[');
  deep += std::string(10'000, ']');
  json bad_merge = json::parse(read_bytes(generated().dir / "bpe.json"));
  bad_merge["model"]["merges"].push_back("nosuch token");
  json no_cls = json::parse(read_bytes(generated().dir / "bpe.json"));
  no_cls["post_processor"]["cls"] = {"<cls>", 0};
  json no_special = json::parse(read_bytes(generated().dir / "unigram.json"));
  no_special["post_processor"]["special_tokens"].erase("</s>");
  const struct {
    const char* name;
    std::string text;
    const char* says;
  } cases[] = {
      {"not JSON", "{\"model\": ", "not valid JSON"},
      {"nested 10,000 deep", deep, "nested more than"},
      {"not a tokenizer", "[1, 2, 3]", "does not describe a tokenizer"},
      {"no model", "{}", "has no model"},
      {"unknown normalizer", with("bpe.json", "normalizer", {{"type", "NFD"}}), "normalizer type 'NFD'"},
      {"unknown pre-tokenizer", with("bpe.json", "pre_tokenizer", {{"type", "Whitespace"}}),
       "pre_tokenizer type 'Whitespace'"},
      {"unknown post-processor", with("bpe.json", "post_processor", {{"type", "ByteLevel"}}),
       "post_processor type 'ByteLevel'"},
      {"unknown model", with("bpe.json", "model", {{"type", "WordLevel"}, {"vocab", json::object()}}),
       "model type 'WordLevel'"},
      {"merge of unknown tokens", bad_merge.dump(), "unknown token 'nosuch'"},
      {"RoBERTa without its cls token", no_cls.dump(), "'<cls>' is not in the vocabulary"},
      {"template without its special token", no_special.dump(), "'</s>' is not defined"},
      {"a bad regular expression",
       with("unigram.json", "normalizer",
            {{"type", "Replace"}, {"pattern", {{"Regex", "(unclosed"}}}, {"content", ""}}),
       "does not compile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = JsonTokenizer::from_json_text(c.text);
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().find(c.says), std::string::npos) << t.error();
  }
  EXPECT_FALSE(build_json_tokenizer(generated().dir / "absent.json").has_value());
}

TEST_F(JsonTokenizerTest, MegabyteTextsEncodeWhole) {
  std::string words;
  while (words.size() < (1u << 20)) words += "question answer ";
  const std::string one_word(1u << 20, 'q');
  for (const char* file : {"bpe.json", "unigram.json"}) {
    SCOPED_TRACE(file);
    const JsonTokenizer t = load_file(file);
    const Ids w = ids_of(t, words), q = ids_of(t, one_word);
    EXPECT_GT(w.size(), 100'000u);
    EXPECT_FALSE(q.empty());
    const JsonTokenizer cut = load(with(file, "truncation", {{"max_length", 512}, {"strategy", "LongestFirst"}}));
    auto e = cut.encode_pair(words, one_word);
    ASSERT_TRUE(e.has_value()) << e.error();
    EXPECT_EQ(e->ids.size(), 512u);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::inference
