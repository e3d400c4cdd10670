#include <cstring>

#include <gtest/gtest.h>

#include "kill_child.hpp"
#include "originals-cache/originals_cache.hpp"
#include "store_test_dir.hpp"

namespace bv::originals_cache {
namespace {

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

kept_conversations::Bytes version_bytes(std::uint64_t v, std::size_t n) {
  kept_conversations::Bytes out(n);
  std::memcpy(out.data(), &v, sizeof v);
  for (std::size_t i = sizeof v; i < n; ++i) out[i] = static_cast<std::uint8_t>(v * 5 + i);
  return out;
}

TEST(OriginalsCacheCrash, AKilledPutLeavesWholeCopiesAndAReadableIndex) {
  constexpr std::size_t kSize = 3 << 20;
  // Room for four copies: most stores evict one.
  constexpr std::uint64_t kBudget = 4 * (kSize + 32);
  for (long spin : {0L, 20'000L, 200'000L, 1'000'000L, 5'000'000L, 20'000'000L}) {
    store_test::TempDir dir;
    auto step = [&](std::uint64_t i) {
      static std::optional<OriginalsCache> cache;
      if (!cache) cache.emplace(std::move(*OriginalsCache::open(dir.path(), store_test::test_key())));
      const PutRequest r{"d" + std::to_string(i % 6), "kb", std::nullopt, kSize, i, kBudget};
      if (!cache->put(r, version_bytes(i, kSize))) std::_Exit(4);
    };
    const std::uint64_t done = store_test::run_and_kill(step, 3, spin);
    ASSERT_GE(done, 3u);

    ASSERT_TRUE(parse_originals_index(store_test::read_text(dir.path() / "index.json"))) << "spin " << spin;
    auto c = OriginalsCache::open(dir.path(), store_test::test_key());
    ASSERT_TRUE(c) << c.error().message();
    std::uint64_t newest = 0;
    const auto ids = c->index().entries;
    for (const auto& [id, entry] : ids) {
      auto got = c->get(id, entry.last_opened_ms);
      ASSERT_TRUE(got);
      if (got->status != CopyLookup::Status::Found) continue;  // evicted by the put that was cut short
      std::uint64_t v = 0;
      std::memcpy(&v, got->bytes.data(), sizeof v);
      EXPECT_EQ(got->bytes, version_bytes(v, kSize)) << "spin " << spin;
      newest = std::max(newest, v);
    }
    EXPECT_TRUE(newest == done || newest == done + 1) << "newest " << newest << " done " << done;
  }
}

}  // namespace
}  // namespace bv::originals_cache
