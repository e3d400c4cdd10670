// Reading the synced-base records strictly, writing the kept manifest, and
// decoding chunk vectors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local-retrieval/bundle_parts/records.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

const std::string kHash(64, 'a');

// A signed manifest with one part, with text put in at the given places.
std::string manifest_text(const std::string& top = "", const std::string& in_manifest = "",
                          const std::string& in_entry = "", const std::string& format = "2") {
  return "{" + top + R"("signature_base64":"c2ln","manifest":{)" + in_manifest + R"("format":)" + format +
         R"(,"knowledge_base_id":"kb","index_version":7,"embedding_model_id":"e5","chunk_count":3,"parts":[{)" +
         in_entry + R"("ordinal":0,"chunk_count":3,"bytes":120,"sha256":")" + kHash + R"("}],"manifest_hash":")" +
         kHash + R"("}})";
}

std::string part_text(const std::string& chunk_body) {
  return R"({"chunks":[{"id":"c1","relative_path":"a.md","ordinal":0,"text":"t","context_header":"h",)"
         R"("embedding_base64":"AACAPw==")" +
         chunk_body + "}]}";
}

TEST(BundleRecords, SignedManifestsReadStrictly) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"plain", manifest_text(), true},
      {"white space around", " \t\r\n" + manifest_text() + "\n ", true},
      {"unknown keys at every level, repeated, of any type",
       manifest_text(R"("x":{"y":[1,{"z":null}]},"x":"again",)", R"("extra":[[[]]],"extra":true,)",
                     R"("note":-1.5e3,"note":"n",)"),
       true},
      {"format 3 reads", manifest_text("", "", "", "3"), true},
      {"sha256 twice", manifest_text("", "", R"("sha256":"b",)"), false},
      {"manifest twice", manifest_text(R"("manifest":{},)"), false},
      {"format with a fraction", manifest_text("", "", "", "2.0"), false},
      {"format with an exponent", manifest_text("", "", "", "2e0"), false},
      {"format of 2^32", manifest_text("", "", "", "4294967296"), false},
      {"negative format", manifest_text("", "", "", "-2"), false},
      {"format as text", manifest_text("", "", "", "\"2\""), false},
      {"format null", manifest_text("", "", "", "null"), false},
      {"a 1000-digit format", manifest_text("", "", "", std::string(1000, '9')), false},
      {"text after the value", manifest_text() + " x", false},
      {"a second value", manifest_text() + "{}", false},
      {"a byte order mark", "\xEF\xBB\xBF" + manifest_text(), false},
      {"ill-formed UTF-8 in an unknown key's value", manifest_text("\"x\":\"\xC3\x28\",", "", ""), false},
      {"an overlong encoding", manifest_text("\"x\":\"\xC0\xAF\",", "", ""), false},
      {"a record as an array", R"({"signature_base64":"c2ln","manifest":[2,"kb",7,"e5",3,[],"h"]})", false},
      {"an array at the top", "[" + manifest_text() + "]", false},
      {"missing manifest_hash", R"({"signature_base64":"c","manifest":{"format":2,"knowledge_base_id":"kb",)"
                                R"("index_version":1,"embedding_model_id":"e","chunk_count":0,"parts":[]}})",
       false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = parse_signed_manifest(c.text);
    EXPECT_EQ(r.has_value(), c.reads) << c.name << (r ? "" : ": " + r.error().description);
  }
  auto read = parse_signed_manifest(manifest_text(R"("x":1,)", R"("extra":2,)", R"("note":3,)"));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->signature_base64, "c2ln");
  EXPECT_EQ(read->manifest.parts, (std::vector<PartEntry>{{0, 3, 120, kHash}}));
  EXPECT_EQ(stored_manifest_json(read->manifest),
            R"({"format":2,"knowledge_base_id":"kb","index_version":7,"embedding_model_id":"e5","chunk_count":3,)"
            R"("parts":[{"ordinal":0,"chunk_count":3,"bytes":120,"sha256":")" +
                kHash + R"("}],"manifest_hash":")" + kHash + R"("})");
}

TEST(BundleRecords, FailuresSayWhatAndWhere) {
  auto r = parse_bundle_part("{\n  \"chunks\": [],\n  \"chunks\": []\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().description.find("\"chunks\""), std::string::npos) << r.error().description;
  EXPECT_NE(r.error().description.find("line 3"), std::string::npos) << r.error().description;
  auto syntax = parse_bundle_part("{\"chunks\": [}");
  ASSERT_FALSE(syntax.has_value());
  EXPECT_NE(syntax.error().description.find("line 1"), std::string::npos) << syntax.error().description;
  // What the lexer quotes is shown as plain ASCII, cut short.
  auto long_bad = parse_bundle_part("{\"x\":\"" + std::string(100000, '\x01') + "\"}");
  ASSERT_FALSE(long_bad.has_value());
  EXPECT_LT(long_bad.error().description.size(), 400U);
  for (char ch : long_bad.error().description) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f);
}

TEST(BundleRecords, ChunkFieldsTakeTheirNullAndWidthRules) {
  struct Case {
    std::string name;
    std::string body;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"page and code absent", "", true},
      {"page and code null", R"(,"page":null,"code":null)", true},
      {"read_with_cloud null", R"(,"read_with_cloud":null)", false},
      {"read_with_cloud as a number", R"(,"read_with_cloud":1)", false},
      {"page of 2^32", R"(,"page":4294967296)", false},
      {"negative page", R"(,"page":-1)", false},
      {"code with a fractional line", R"(,"code":{"language":"go","line_start":1.5,"line_end":2})", false},
      {"code without line_end", R"(,"code":{"language":"go","line_start":1})", false},
      {"code as an array", R"(,"code":["go",1,2])", false},
      {"a repeated unknown key", R"(,"seen":1,"seen":{"deep":[1,2]})", true},
      {"id twice", R"(,"id":"c2")", false},
  };
  for (const auto& c : cases) {
    auto r = parse_bundle_part(part_text(c.body));
    EXPECT_EQ(r.has_value(), c.reads) << c.name << (r ? "" : ": " + r.error().description);
  }
  auto plain = parse_bundle_part(part_text(R"(,"page":null)"));
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->chunks.size(), 1U);
  EXPECT_EQ(plain->chunks[0], (BundleChunk{"c1", "a.md", 0, "t", "h", "AACAPw==", std::nullopt, std::nullopt, false}));
  auto full = parse_bundle_part(
      part_text(R"(,"page":4294967295,"code":{"line_end":9,"language":"rust","line_start":12},"read_with_cloud":true)"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->chunks[0].page, 4294967295U);
  EXPECT_EQ(full->chunks[0].code, (BundleCode{"rust", 12, 9}));
  EXPECT_TRUE(full->chunks[0].read_with_cloud);

  // The chunk ordinal is signed 64-bit: negative values read.
  for (auto [ordinal, reads] : std::vector<std::pair<std::string, bool>>{{"-1", true},
                                                                         {"-9223372036854775808", true},
                                                                         {"9223372036854775807", true},
                                                                         {"9223372036854775808", false},
                                                                         {"-9223372036854775809", false},
                                                                         {"1.0", false}}) {
    std::string text = R"({"chunks":[{"id":"c","relative_path":"p","ordinal":)" + ordinal +
                       R"(,"text":"t","context_header":"h","embedding_base64":""}]})";
    auto r = parse_bundle_part(text);
    EXPECT_EQ(r.has_value(), reads) << ordinal;
    if (r && ordinal == "-1") {
      EXPECT_EQ(r->chunks[0].ordinal, -1);
    }
  }
  EXPECT_FALSE(parse_bundle_part(R"({"chunks":{}})").has_value());
  EXPECT_FALSE(parse_bundle_part(R"({"chunks":[["c1","a.md",0,"t","h",""]]})").has_value());
  EXPECT_TRUE(parse_bundle_part(R"({"chunks":[]})").has_value());
}

TEST(BundleRecords, HostileShapesFailWithoutRecursion) {
  std::string deep_unknown = "{\"x\":" + std::string(10000, '[') + std::string(10000, ']') + ",\"chunks\":[]}";
  EXPECT_TRUE(parse_bundle_part(deep_unknown).has_value());  // skipped, however deep
  std::string deep_open = "{\"x\":" + std::string(10000, '[');
  EXPECT_FALSE(parse_bundle_part(deep_open).has_value());
  std::string deep_known = "{\"chunks\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  EXPECT_FALSE(parse_bundle_part(deep_known).has_value());
  EXPECT_FALSE(parse_bundle_part("{\"chunks\":[],\"x\":\"" + std::string(1 << 20, 'a')).has_value());  // unterminated
  std::string big(100 * 1024 * 1024, 'a');
  auto r = parse_bundle_part("{\"chunks\":\"" + big + "\"}");
  ASSERT_FALSE(r.has_value());
  EXPECT_LT(r.error().description.size(), 400U);
}

TEST(BundleRecords, StoredManifestEscapesAndReadsBack) {
  PartsManifest m{2, "kb \"q\" \\ / \x7f \x01\x1f \b\f\n\r\t Größe", 18446744073709551615ULL, "e5/small", 2000,
                  {{0, 2000, 0, kHash}}, kHash};
  auto text = stored_manifest_json(m);
  EXPECT_NE(text.find(R"("kb \"q\" \\ / )"
                      "\x7f"
                      R"( \u0001\u001f \b\f\n\r\t Größe")"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(' ', text.find("\"index_version\"")), std::string::npos);  // compact after the texts
  auto back = parse_staged_manifest(text);
  ASSERT_TRUE(back.has_value()) << back.error().description;
  EXPECT_EQ(*back, m);
  EXPECT_FALSE(parse_staged_manifest(R"({"format":2})").has_value());
}

TEST(BundleRecords, VectorsAreStrictBase64OfWholeFloats) {
  EXPECT_EQ(decode_embedding_base64("AACAPw=="), (std::vector<float>{1.0F}));
  EXPECT_EQ(decode_embedding_base64("AACAPwAAAMAAAIC/"), (std::vector<float>{1.0F, -2.0F, -1.0F}));
  EXPECT_EQ(decode_embedding_base64(""), (std::vector<float>{}));
  for (const char* bad : {
           "AACAPw",                // padding left off
           "AACAPw=",               // padding short
           "AACAPwA=",              // 5 bytes: not whole floats
           "AACAPwAAAMAAAIC/AA==",  // 13 bytes
           "AACAPx==",              // unused bits set
           "AACA Pw==", "AACAPw==\n", "AACA-w==", "=AACAPw=",
       }) {
    EXPECT_EQ(decode_embedding_base64(bad), std::nullopt) << bad;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
