// The timings of the first indexes of kept folders: kept newest first, the
// oldest pushed out, the same after the store is opened again.
#include <gtest/gtest.h>

#include "local-retrieval/store/index_runs.hpp"
#include "store_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

TEST(StoreIndexRuns, TheNewestRunsAreKeptNewestFirstAcrossAReopen) {
  testing::TempDir dir;
  const auto path = dir.path() / STORE_FILE_NAME;
  {
    auto store = testing::open_or_die(path);
    EXPECT_TRUE(store_index_runs(store)->empty());
    for (std::uint64_t i = 1; i <= INDEX_RUNS_KEPT + 2; ++i)
      ASSERT_OK(store_record_index_run(store, {i * 100, i * 300, 2.5 * static_cast<double>(i)}));
  }
  auto store = testing::open_or_die(path);
  auto runs = store_index_runs(store);
  ASSERT_TRUE(runs.has_value()) << to_string(runs.error());
  ASSERT_EQ(runs->size(), static_cast<std::size_t>(INDEX_RUNS_KEPT));
  EXPECT_EQ(runs->front(), (IndexRunTiming{700, 2100, 17.5}));
  EXPECT_EQ(runs->back(), (IndexRunTiming{300, 900, 7.5}));
  EXPECT_EQ(testing::scalar(store.db(), "SELECT COUNT(*) FROM index_runs"), std::to_string(INDEX_RUNS_KEPT));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
