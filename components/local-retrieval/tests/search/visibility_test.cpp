// The one visibility rule, and every reader of chunk rows obeying it under
// pins: the keyword, code-term and vector arms and the neighbour lookup.
#include <gtest/gtest.h>

#include "search_fixture.hpp"

namespace bv::local_retrieval {
namespace {
namespace BV_UNITY_ID {

using testing::ok;

TEST(ChunkVisible, PinnedSourcesSeeTheirVersionOthersOnlyLiveRows) {
  struct Case {
    Pins pins;
    std::string source;
    std::int64_t added;
    std::optional<std::int64_t> removed;
    bool visible;
  };
  const SourcePins s5{{"s", 5}};
  const std::vector<Case> cases = {
      {std::nullopt, "s", 9, std::nullopt, true},
      {std::nullopt, "s", 1, 3, false},
      {SourcePins{}, "s", 1, 3, false},  // present but empty: as no pins
      {SourcePins{}, "s", 9, std::nullopt, true},
      {s5, "s", 5, std::nullopt, true},
      {s5, "s", 6, std::nullopt, false},  // added after the pin
      {s5, "s", 2, 6, true},              // removed after the pin
      {s5, "s", 2, 5, false},             // removed at the pin
      {s5, "t", 2, 4, false},             // another source: live rows only
      {s5, "t", 99, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunk_visible(c.pins, c.source, c.added, c.removed), c.visible)
        << c.source << " added " << c.added << " removed " << c.removed.value_or(-1) << " pins "
        << (c.pins ? c.pins->size() : 99);
  }
}

TEST(SearchHitRecord, CodeSpanNeedsAllThreeColumnsAndKeysNameTheSource) {
  EXPECT_EQ(code_span_from_columns("go", 3U, 7U), (CodeSpan{"go", 3, 7}));
  EXPECT_EQ(code_span_from_columns("go", 3U, std::nullopt), std::nullopt);
  EXPECT_EQ(code_span_from_columns(std::nullopt, 3U, 7U), std::nullopt);
  EXPECT_EQ(code_span_from_columns("go", std::nullopt, 7U), std::nullopt);
  SearchHit a, b;
  a.source_id = "s";
  b.source_id = "t";
  a.id = b.id = "c1";
  std::vector<SearchHit> hits = {a, b};
  EXPECT_EQ(hit_keys(hits), (std::vector<std::string>{"s:c1", "t:c1"}));
}

class PinnedReaders : public testing::SearchIndex {
 protected:
  void SetUp() override {
    SearchIndex::SetUp();
    // Version v holds kept, gone and the code chunk gone_fn; after the pin
    // "gone" and "gone_fn" are replaced by "fresh" and "fresh_fn".
    write("s", "notes/a.md",
          {prose("kept", "zebra kept passage", {1.0F, 0.0F}), prose("gone", "zebra gone passage", {0.9F, 0.1F}),
           code("gone_fn", "fn parse_zebra_config() {}", {0.8F, 0.2F})});
    pin_ = current_version("s");
    write("s", "notes/a.md",
          {prose("kept", "zebra kept passage", {1.0F, 0.0F}), prose("fresh", "zebra fresh passage", {0.9F, 0.1F}),
           code("fresh_fn", "fn parse_zebra_config_fresh() {}", {0.8F, 0.2F})},
          pin_);
  }
  Pins pins() const { return SourcePins{{"s", pin_}}; }
  std::int64_t pin_ = 0;
};

TEST_F(PinnedReaders, EveryArmSeesThePinnedVersionOrLiveRowsWithoutAPin) {
  struct Case {
    Pins pins;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {{pins(), {"gone", "gone_fn", "kept"}},
                                   {std::nullopt, {"fresh", "fresh_fn", "kept"}},
                                   {SourcePins{}, {"fresh", "fresh_fn", "kept"}},
                                   {SourcePins{{"t", 1}}, {"fresh", "fresh_fn", "kept"}}};
  const std::vector<float> q = {1.0F, 0.0F};
  for (const auto& c : cases) {
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    auto fts = ok(search_fts_arm(store(), FtsTable::Chunks, "\"zebra\" OR \"parse\"", c.pins));
    EXPECT_EQ(sorted(ids(fts)), c.want);
    auto vec = ok(search_load_vector_hits(store(), q, 40, c.pins));
    EXPECT_EQ(sorted(ids(vec)), c.want);
    auto code_ids = ids(ok(search_code_terms_arm(store(), "parse zebra config", c.pins)));
    ASSERT_EQ(code_ids.size(), 1U);
    EXPECT_EQ(code_ids[0], c.want[1]);
    auto fused = ok(search_passages(store(), "zebra", q, 10, c.pins));
    EXPECT_EQ(sorted(ids(fused)), c.want);
  }
}

TEST_F(PinnedReaders, NeighboursFollowThePin) {
  auto pinned = ok(search_neighbour_chunks(store(), "s", "kept", pins()));
  EXPECT_EQ(pinned.previous, std::nullopt) << "the first chunk of a file has no previous";
  EXPECT_EQ(pinned.next, "zebra gone passage");
  auto live = ok(search_neighbour_chunks(store(), "s", "kept", std::nullopt));
  EXPECT_EQ(live.next, "zebra fresh passage");
  auto middle = ok(search_neighbour_chunks(store(), "s", "fresh", std::nullopt));
  EXPECT_EQ(middle, (NeighbourTexts{"zebra kept passage", "fn parse_zebra_config_fresh() {}"}));
  EXPECT_EQ(ok(search_neighbour_chunks(store(), "s", "no-such-chunk", std::nullopt)), NeighbourTexts{});
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::local_retrieval
