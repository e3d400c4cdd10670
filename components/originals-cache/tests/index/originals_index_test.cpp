#include <gtest/gtest.h>

#include "originals-cache/originals_cache.hpp"
#include "store_test_dir.hpp"

namespace bv::originals_cache {
namespace {
namespace BV_UNITY_ID {

constexpr const char* kEntry = R"({"knowledge_base_id":"kb","bytes":1,"stored_bytes":33,"last_opened_ms":2})";

TEST(OriginalsIndexFormat, ReadsMembersInAnyOrderAndSkipsOthers) {
  const std::string readable[] = {
      R"({"entries":{"d":)" + std::string(kEntry) + R"(},"pinned":["b","a","b"]})",
      R"({"pinned":["a","b"],"x":{"y":[1,2]},"entries":{"d":{"last_opened_ms":2,"stored_bytes":33,"bytes":1,"knowledge_base_id":"kb","z":0}}})",
      R"({"entries":{"d":["kb",1,33,2]},"pinned":["a","b"]})",
  };
  for (const auto& text : readable) {
    auto index = parse_originals_index(text);
    ASSERT_TRUE(index) << text;
    EXPECT_EQ(index->entries.at("d"), (Entry{"kb", 1, 33, 2}));
    EXPECT_EQ(index->pinned, (std::set<std::string>{"a", "b"}));
    EXPECT_EQ(index->serialize(),
              R"({"entries":{"d":{"knowledge_base_id":"kb","bytes":1,"stored_bytes":33,"last_opened_ms":2}},"pinned":["a","b"]})");
  }
  EXPECT_TRUE(parse_originals_index(R"({"entries":{}})")->pinned.empty());
}

TEST(OriginalsIndexFormat, HostileFilesAreUnreadable) {
  const std::string cases[] = {
      "",
      "[",
      R"({"entries":{}}])",
      R"({"entries":{},"entries":{}})",
      R"({"entries":{},"pinned":[],"pinned":[]})",
      R"({"entries":{"d":{"knowledge_base_id":"kb","bytes":1,"stored_bytes":33}}})",
      R"({"entries":{"d":{"knowledge_base_id":"kb","bytes":1,"bytes":1,"stored_bytes":33,"last_opened_ms":2}}})",
      R"({"entries":{"d":{"knowledge_base_id":"kb","bytes":-1,"stored_bytes":33,"last_opened_ms":2}}})",
      R"({"entries":{"d":{"knowledge_base_id":"kb","bytes":1e2,"stored_bytes":33,"last_opened_ms":2}}})",
      R"({"entries":{"d":{"knowledge_base_id":"kb","bytes":99999999999999999999,"stored_bytes":33,"last_opened_ms":2}}})",
      R"({"entries":{"d":{"knowledge_base_id":null,"bytes":1,"stored_bytes":33,"last_opened_ms":2}}})",
      R"({"entries":{},"pinned":"kb"})",
      R"({"entries":{},"pinned":[["kb"]]})",
      R"({"entries":{},"x":)" + std::string(128, '[') + std::string(128, ']') + "}",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_originals_index(text)) << text.substr(0, 80);
}

TEST(OriginalsIndexFormat, AHostileIndexOpensAnEmptyCacheAndItsCopiesGo) {
  store_test::TempDir dir;
  const std::string name = kept_conversations::sealed_file_name("d", "boc");
  for (const std::string& text : {std::string(10 << 20, '{'), std::string("{\"entries\":{}} x"),
                                  std::string(70 << 20, ' ')}) {
    store_test::write_text(dir.path() / name, "x");
    store_test::write_text(dir.path() / "index.json", text);
    auto c = OriginalsCache::open(dir.path(), store_test::test_key());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->index().entries.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / name));
    // The unreadable file stays until the next save replaces it.
    EXPECT_EQ(std::filesystem::file_size(dir.path() / "index.json"), text.size());
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::originals_cache
