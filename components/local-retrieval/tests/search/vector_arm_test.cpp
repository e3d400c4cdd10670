// The exact vector arm: cosine in 64-bit, stable descending order, NaN last,
// vectors of another length at 0, and unreachable sources dropped.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "search_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::ok;
using Ids = std::vector<std::string>;

TEST(SearchCosine, MatchesTheDefinitionAndIsZeroForOtherLengthsAndZeroVectors) {
  const std::vector<float> q = {1.0F, 2.0F, 2.0F};
  const std::vector<float> e = {2.0F, 0.0F, 0.0F};
  EXPECT_DOUBLE_EQ(search_cosine(q, e), 2.0 / (2.0 * 3.0));
  EXPECT_EQ(search_cosine(q, std::vector<float>{1.0F, 2.0F}), 0.0);
  EXPECT_EQ(search_cosine(q, std::vector<float>{0.0F, 0.0F, 0.0F}), 0.0);
  EXPECT_EQ(search_cosine(std::vector<float>{0.0F, 0.0F, 0.0F}, e), 0.0);
  // Widened before multiplying: products of large floats do not overflow.
  const std::vector<float> big = {3e38F, 3e38F};
  EXPECT_NEAR(search_cosine(big, big), 1.0, 1e-12);
}

class VectorArm : public testing::SearchIndex {};

TEST_F(VectorArm, OrdersByDescendingSimilarityStablyWithNaNAndOtherLengthsLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  write("s", "v.md",
        {prose("best", "a", {1.0F, 0.0F}), prose("nan", "b", {nan, 1.0F}), prose("tie1", "c", {1.0F, 1.0F}),
         prose("short", "d", {1.0F}), prose("tie2", "e", {2.0F, 2.0F}), prose("neg", "f", {-1.0F, 0.0F}),
         prose("zero", "g", {0.0F, 0.0F})});
  const std::vector<float> q = {1.0F, 0.0F};
  auto hits = ok(search_load_vector_hits(store(), q, 40, std::nullopt));
  // short and zero score 0 in row order, before the negative and the NaN.
  EXPECT_EQ(ids(hits), (Ids{"best", "tie1", "tie2", "short", "zero", "neg", "nan"}));
  for (const auto& h : hits) EXPECT_EQ(h.score, 0.0);
  // A limit keeps the head of the same order, ties cut in row order.
  for (std::size_t limit : {0U, 1U, 2U, 3U, 4U, 6U}) {
    const Ids all = ids(hits);
    const Ids want(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(limit));
    EXPECT_EQ(ids(ok(search_load_vector_hits(store(), q, limit, std::nullopt))), want) << limit;
  }
  EXPECT_TRUE(ok(search_load_vector_hits(store(), std::vector<float>{}, 40, std::nullopt)).empty());
}

TEST_F(VectorArm, QueryVectorsOfAnyLengthOrHoldingNaNNeverFail) {
  std::vector<float> stored(384, 0.01F);
  write("s", "v.md", {prose("a", "alpha", stored), prose("b", "beta", stored)});
  for (std::size_t n : {0U, 1U, 383U, 384U, 385U}) {
    std::vector<float> q(n, 0.5F);
    if (n == 384U) q[7] = std::numeric_limits<float>::quiet_NaN();
    auto hits = search_load_vector_hits(store(), q, 40, std::nullopt);
    ASSERT_TRUE(hits.has_value()) << n;
    EXPECT_EQ(hits->size(), n == 0 ? 0U : 2U) << n;
    auto fused = search_passages(store(), "alpha", q, 1, std::nullopt);
    ASSERT_TRUE(fused.has_value()) << n;
    EXPECT_EQ(fused->size(), 1U);
  }
}

TEST_F(VectorArm, ATruncatedBlobReadsItsWholeFloats) {
  write("s", "v.md", {prose("a", "alpha", {1.0F, 0.0F})});
  testing::exec(db(), "UPDATE chunk_vectors SET embedding = CAST(embedding || x'0102' AS BLOB)");
  auto hits = ok(search_load_vector_hits(store(), std::vector<float>{1.0F, 0.0F}, 40, std::nullopt));
  ASSERT_EQ(hits.size(), 1U);
  testing::exec(db(), "UPDATE chunk_vectors SET embedding = 'text'");
  EXPECT_FALSE(search_load_vector_hits(store(), std::vector<float>{1.0F, 0.0F}, 40, std::nullopt).has_value())
      << "a value of the wrong type fails the read";
}

TEST_F(VectorArm, UnreachableSourcesAreDroppedOthersKeepTheirOrder) {
  write("s", "a.md", {prose("s1", "x", {1.0F, 0.0F})});
  write("t", "a.md", {prose("t1", "x", {0.9F, 0.1F})});
  write("u", "a.md", {prose("u1", "x", {0.8F, 0.2F})});
  auto hits = ok(search_load_vector_hits(store(), std::vector<float>{1.0F, 0.0F}, 40, std::nullopt));
  EXPECT_EQ(ids(ok(search_drop_unreachable(store(), hits))), (Ids{"s1", "t1", "u1"}));
  testing::tell_root_reach(store(), "t", folder_index::Reach::Missing);
  EXPECT_EQ(ids(ok(search_drop_unreachable(store(), hits))), (Ids{"s1", "u1"}));
}

TEST_F(VectorArm, HitsBelowAnAwayDirectoryAreDroppedTheirNeighboursKeepTheirOrder) {
  write("s", "usb/a.md", {prose("s1", "x", {1.0F, 0.0F})});
  write("s", "usbx/b.md", {prose("s2", "x", {0.95F, 0.05F})});
  write("s", "usb", {prose("s3", "x", {0.9F, 0.1F})});
  write("t", "usb/c.md", {prose("t1", "x", {0.85F, 0.15F})});
  write("s", "top.md", {prose("s4", "x", {0.8F, 0.2F})});
  auto hits = ok(search_load_vector_hits(store(), std::vector<float>{1.0F, 0.0F}, 40, std::nullopt));
  testing::tell_drives_away(store(), "s", {"usb"});
  EXPECT_EQ(ids(ok(search_drop_unreachable(store(), hits))), (Ids{"s2", "s3", "t1", "s4"}));
  // Back: the mark is cleared and the drive's passages return.
  testing::tell_drives_away(store(), "s", {});
  EXPECT_EQ(ids(ok(search_drop_unreachable(store(), hits))), (Ids{"s1", "s2", "s3", "t1", "s4"}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
