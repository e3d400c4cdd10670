// File hashes, live paths, chunk pages and the readability flag.
#include <gtest/gtest.h>

#include "local-retrieval/store/chunks.hpp"
#include "local-retrieval/store/listings.hpp"
#include "local-retrieval/store/sources.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::chunk;

TEST(StoreListings, HashesLivePathsAndPagesRoundTrip) {
  testing::TempDir dir;
  auto store = testing::open_or_die(dir.path() / STORE_FILE_NAME);
  ASSERT_OK(store_upsert_source(store, "a", "A", "local_only"));
  ASSERT_OK(store_upsert_source(store, "b", "B", "local_only"));
  ASSERT_OK(store_upsert_source(store, "gone", "G", "local_only"));

  EXPECT_TRUE(store_file_hashes(store, "a")->empty());
  ASSERT_OK(store_upsert_file_hash(store, "a", "z.md", "h1"));
  ASSERT_OK(store_upsert_file_hash(store, "a", "m.md", "h2"));
  ASSERT_OK(store_upsert_file_hash(store, "a", "z.md", "h3"));
  using Hashes = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*store_file_hashes(store, "a"), (Hashes{{"m.md", "h2"}, {"z.md", "h3"}}));
  ASSERT_OK(store_delete_file_hash(store, "a", "m.md"));
  EXPECT_EQ(*store_file_hashes(store, "a"), (Hashes{{"z.md", "h3"}}));

  ASSERT_OK(store_write_file_chunks(store, "a", "x.md", {chunk("a", "x.md", "x0", "x zero", 0), chunk("a", "x.md", "x1", "x one", 1)},
                                    std::nullopt));
  auto code = testing::code_chunk("a", "y.rs", "y0", "fn y() {}");
  ASSERT_OK(store_write_file_chunks(store, "a", "y.rs", {code}, std::nullopt));
  ASSERT_OK(store_write_file_chunks(store, "b", "w.md", {chunk("b", "w.md", "w0", "w zero")}, std::nullopt));
  ASSERT_OK(store_write_file_chunks(store, "gone", "g.md", {chunk("gone", "g.md", "g0", "g")}, std::nullopt));
  ASSERT_OK(store_revoke_folder(store, "gone"));
  ASSERT_OK(store_write_file_chunks(store, "a", "old.md", {chunk("a", "old.md", "o", "o")}, std::nullopt));
  ASSERT_OK(store_remove_file(store, "a", "old.md", 99));  // soft-removed, kept for a pin

  auto paths = *store_live_paths(store, "a");
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"x.md", "y.rs"}));

  // Pages continue after the cursor, across files and sources.
  auto first = *store_chunks_page(store, std::nullopt, std::nullopt, 2);
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(first[1], (ChunkPageRow{"a", "x.md", 1, "x one", "x.md", false}));
  auto second = *store_chunks_page(store, std::nullopt, ChunkCursor{"a", "x.md", 1}, 5);
  ASSERT_EQ(second.size(), 2U);
  EXPECT_EQ(second[0], (ChunkPageRow{"a", "y.rs", 0, "fn y() {}", "y.rs", true}));
  EXPECT_EQ(second[1].source_id, "b");
  EXPECT_EQ(store_chunks_page(store, std::string("b"), std::nullopt, 10)->size(), 1U);
  EXPECT_TRUE(store_chunks_page(store, std::string("gone"), std::nullopt, 10)->empty());

  EXPECT_EQ(*store_file_chunks(store, "a", "x.md", 10),
            (std::vector<FileChunkRow>{{{"a", "x.md", 0, "x zero", "x.md", false}, "local_folder"},
                                       {{"a", "x.md", 1, "x one", "x.md", false}, "local_folder"}}));
  EXPECT_TRUE(store_file_chunks(store, "a", "old.md", 10)->empty());
  EXPECT_FALSE(*store_code_readability_sums(store, "b")) << "no code chunks";
}

TEST(StoreListings, LowReadabilityRule) {
  struct Case {
    std::int64_t sums[5];
    bool low;
  };
  const Case cases[] = {
      {{199, 0, 0, 0, 0}, false},
      {{200, 99, 0, 0, 0}, true},
      {{200, 100, 0, 0, 0}, false},
      {{200, 99, 10, 5, 100}, false},  // well-commented code is excused
      {{200, 99, 10, 4, 100}, true},
      {{200, 99, 9, 9, 100}, true},
      {{10000000000LL, 0, 0, 0, 0}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(low_readability(c.sums), c.low) << c.sums[0] << "," << c.sums[1];
}

TEST(StoreListings, ReadabilitySumsComeFromLiveCodeRows) {
  testing::TempDir dir;
  auto store = testing::open_or_die(dir.path() / STORE_FILE_NAME);
  ASSERT_OK(store_upsert_source(store, "a", "A", "local_only"));
  ASSERT_OK(store_write_file_chunks(store, "a", "x.rs", {testing::code_chunk("a", "x.rs", "c", "fn f() {}")}, std::nullopt));
  testing::exec(store.db(), "UPDATE chunks SET code_readability = '[300,10,0,0,50]'");
  EXPECT_TRUE(*store_code_readability_sums(store, "a"));
  testing::exec(store.db(), "UPDATE chunks SET version_removed = 9");
  EXPECT_FALSE(*store_code_readability_sums(store, "a"));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
