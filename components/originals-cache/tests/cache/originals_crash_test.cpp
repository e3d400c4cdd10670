#include <cstring>

#include <gtest/gtest.h>

#include "kill_child.hpp"
#include "originals-cache/originals_cache.hpp"
#include "store_test_dir.hpp"

namespace bv::originals_cache {
namespace {
namespace BV_UNITY_ID {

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
      if (!cache->put(r, store_test::version_bytes(i, kSize))) std::_Exit(4);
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
      EXPECT_EQ(got->bytes, store_test::version_bytes(v, kSize)) << "spin " << spin;
      newest = std::max(newest, v);
    }
    EXPECT_TRUE(newest == done || newest == done + 1) << "newest " << newest << " done " << done;
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::originals_cache
