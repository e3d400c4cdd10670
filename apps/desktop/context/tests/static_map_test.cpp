#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "context/static_map.hpp"

namespace {
namespace BV_UNITY_ID {

using namespace bv::context;

TEST(StaticMap, KnownDisplacementsPlaceTheStartPageOnItsSlot) {
  // Only pair 37 matters for this key: g mod 60 selects it.
  std::vector<Displacement> disps(60);
  disps[37] = {0, 104};
  EXPECT_EQ(static_slot("/index.html", 0xe207de9eb6020399ULL, disps, 299), 37u);
}

TEST(StaticMap, EveryKeyIsFoundAtItsOwnSlotAndOthersMiss) {
  for (std::size_t n : {1u, 2u, 5u, 6u, 40u, 299u}) {
    std::vector<std::string> owned;
    for (std::size_t i = 0; i < n; ++i) owned.push_back("/f" + std::to_string(i * 7919) + ".js");
    std::vector<std::string_view> keys(owned.begin(), owned.end());
    auto layout = build_static_layout(keys);
    ASSERT_TRUE(layout) << layout.error();
    EXPECT_EQ(layout->displacements.size(), (n + 4) / 5);
    std::vector<StaticEntry<int>> entries;
    for (std::size_t slot : layout->slot_to_key) entries.push_back({keys[slot], static_cast<int>(slot)});
    StaticHashMap<int> map{layout->seed, layout->displacements, entries};
    std::set<std::size_t> slots;
    for (std::size_t i = 0; i < n; ++i) {
      const auto* e = map.find(keys[i]);
      ASSERT_NE(e, nullptr) << keys[i];
      EXPECT_EQ(e->value, static_cast<int>(i));
      slots.insert(static_cast<std::size_t>(e - entries.data()));
    }
    EXPECT_EQ(slots.size(), n);
    for (std::string_view miss : {"/", "/f0.j", "/F0.js", "/f0.js/", ""}) {
      EXPECT_EQ(map.find(miss), nullptr) << miss;
    }
  }
}

TEST(StaticMap, EmptyMapFindsNothingAndDuplicatesAreRefused) {
  StaticHashMap<int> empty;
  EXPECT_EQ(empty.find("/index.html"), nullptr);
  auto none = build_static_layout({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->displacements.empty());
  std::vector<std::string_view> dup{"/a", "/b", "/a"};
  auto bad = build_static_layout(dup);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("duplicate key"), std::string::npos);
}

}  // namespace BV_UNITY_ID
}  // namespace
