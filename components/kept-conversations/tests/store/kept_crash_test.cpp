#include <cstring>

#include <gtest/gtest.h>

#include "kept-conversations/kept_store.hpp"
#include "kill_child.hpp"
#include "store_test_dir.hpp"

namespace bv::kept_conversations {
namespace {
namespace BV_UNITY_ID {

TEST(KeptStoreCrash, AKilledKeepLeavesTheOldOrTheNewItemAndAReadableIndex) {
  constexpr std::size_t kSize = 3 << 20;
  for (long spin : {0L, 20'000L, 200'000L, 1'000'000L, 5'000'000L, 20'000'000L}) {
    store_test::TempDir dir;
    auto step = [&](std::uint64_t i) {
      static std::optional<KeptStore> store;
      if (!store) store.emplace(std::move(*open_kept_store(dir.path(), store_test::test_key())));
      // Six notes of 3 MiB in turn: past the fifth, every keep also evicts.
      const std::string id = "n" + std::to_string(i % 6);
      if (!store->keep(KeptKind::Note, id, 0, i, store_test::version_bytes(i, kSize))) std::_Exit(4);
    };
    const std::uint64_t done = store_test::run_and_kill(step, 3, spin);
    ASSERT_GE(done, 3u);

    auto s = open_kept_store(dir.path(), store_test::test_key());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "index.json.damaged")) << "spin " << spin;
    auto index = parse_kept_index(store_test::read_text(dir.path() / "index.json"));
    ASSERT_TRUE(index);
    std::uint64_t newest = 0;
    // A copy: get drops the entry of an item whose file a cut-short eviction
    // removed, which would pull the map out from under this loop.
    const auto entries = s->index().entries;
    for (const auto& [key, meta] : entries) {
      auto got = s->get(KeptKind::Note, meta.id, meta.kept_at_ms);
      ASSERT_TRUE(got);
      if (!*got) continue;  // evicted by the step that was cut short
      // A short item is a fault to show, not a read past its end.
      ASSERT_GE((*got)->size(), sizeof(std::uint64_t)) << "spin " << spin << " item " << meta.id;
      std::uint64_t v = 0;
      std::memcpy(&v, (*got)->data(), sizeof v);
      EXPECT_EQ(**got, store_test::version_bytes(v, kSize)) << "spin " << spin;
      EXPECT_EQ(meta.kept_at_ms, v);
      newest = std::max(newest, v);
    }
    // The last finished keep, or the one after it, is there whole.
    EXPECT_TRUE(newest == done || newest == done + 1) << "newest " << newest << " done " << done;
    for (const auto& name : store_test::names_in(dir.path())) EXPECT_EQ(name.find(".partial"), std::string::npos);
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::kept_conversations
