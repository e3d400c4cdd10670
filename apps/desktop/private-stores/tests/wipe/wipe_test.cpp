// The wipe of every workspace's kept items and cached originals with their
// store keys, and the measure of the originals folder.
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "../support/private_stores_fixture.hpp"

namespace bv::private_stores {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::StoresFixture;
using testing::write_text;

struct WipeTest : StoresFixture {
  // Keys for every name the test lays out, valid ids or not.
  void give_keys(std::initializer_list<std::string_view> names) {
    for (auto name : names)
      ASSERT_TRUE(backing->write(keychain::kOriginalsKeyService, name, keychain::kOriginalsKeyLabel,
                                 keychain::Secret(std::string(32, 'k'))));
  }
};

TEST_F(WipeTest, WithNeitherFolderTheWipeSucceedsAndTouchesNothing) {
  ASSERT_TRUE(wipe_kept_and_originals(*state));
  EXPECT_EQ(counting->calls(), 0);
  EXPECT_FALSE(fs::exists(originals()));
  EXPECT_EQ(originals_folder_bytes(*state).value(), 0u);
}

TEST_F(WipeTest, EveryWorkspaceFolderGoesWithItsKeyAndOtherNamesKeepTheirs) {
  const std::string long_name(65, 'l');
  ASSERT_TRUE(kept().put_item("ws-1", "c1", 1, "talk").value());  // open in the kept slot
  ASSERT_TRUE(kept().put_note("ws_2", "n1", "note").value());
  ASSERT_TRUE(state->pin("ws-3", "kb", true).value());  // open in the originals slot
  fs::create_directories(kept_root() / long_name);
  fs::create_directories(kept_root() / "a b");
  write_text(kept_root() / "readme.txt", "not a workspace");
  fs::create_directories(originals() / "has.dot");
  write_text(originals() / "notes.txt", "a plain file stays");
  fs::create_directories(dir / "outside" / "inner");
  write_text(dir / "outside" / "inner" / "kept.txt", "never followed");
  fs::create_directory_symlink(dir / "outside", originals() / "linked");
  give_keys({"readme.txt", "a b", "has.dot", "linked", "untouched"});
  give_keys({long_name});

  ASSERT_TRUE(wipe_kept_and_originals(*state));
  EXPECT_FALSE(fs::exists(kept_root()));
  EXPECT_TRUE(fs::is_directory(originals()));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(originals())) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  EXPECT_EQ(testing::read_text(dir / "outside" / "inner" / "kept.txt"), "never followed");
  for (const char* gone : {"ws-1", "ws_2", "ws-3", "linked"}) EXPECT_FALSE(has_key(gone)) << gone;
  for (std::string kept_key : {std::string("readme.txt"), std::string("a b"), std::string("has.dot"),
                               std::string("untouched"), long_name})
    EXPECT_TRUE(has_key(kept_key)) << kept_key;

  // Both slots were closed: the stores open afresh, empty, with new keys.
  EXPECT_TRUE(kept().list_items("ws-1").value().empty());
  EXPECT_TRUE(kept().put_item("ws-1", "c2", 1, "again").value());
  EXPECT_EQ(kept().list_items("ws-1").value().size(), 1u);
  EXPECT_TRUE(state->pinned("ws-3").value().empty());
}

TEST_F(WipeTest, MeasuringCountsEveryRegularFileOfAllWorkspaces) {
  ASSERT_TRUE(kept().put_note("ws-1", "n1", "note"));
  ASSERT_TRUE(state->pin("ws-1", "kb", true).value());
  ASSERT_TRUE(state->pin("ws-2", "kb", true).value());
  write_text(originals() / "ws-2" / "extra", "12345");
  std::uint64_t sum = 0;
  int index_files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(originals()))
    if (entry.is_regular_file()) {
      sum += entry.file_size();
      index_files += entry.path().filename() == "index.json";
    }
  EXPECT_EQ(index_files, 3);
  EXPECT_EQ(originals_folder_bytes(*state).value(), sum);
}

struct WipeWithoutSecretStore : StoresFixture {
  WipeWithoutSecretStore() : StoresFixture(std::make_shared<testing::NoSecretStore>()) {}
};

TEST_F(WipeWithoutSecretStore, EveryFolderIsStillRemoved) {
  fs::create_directories(kept_root() / "ws-1");
  fs::create_directories(originals() / "ws-2");
  ASSERT_TRUE(wipe_kept_and_originals(*state));
  EXPECT_FALSE(fs::exists(kept_root()));
  EXPECT_TRUE(fs::is_empty(originals()));
  EXPECT_GT(counting->removes, 0);
}

TEST(WipeLocks, APoisonedLockStopsTheWipeWithItsText) {
  testing::TempDir dir;
  auto store = std::make_shared<keychain::testing::PanickingStore>();
  store->panicking = false;
  auto keys = keychain::make_originals_key_store(store);
  {
    OriginalsState state(keys, dir / "originals");
    ASSERT_TRUE(state.kept.put_note("ws-1", "n1", "note").value());
    ASSERT_TRUE(state.pin("ws-2", "kb", true).value());
    store->panicking = true;
    EXPECT_THROW((void)state.pin("ws-3", "kb", true), bv::Panic);
    store->panicking = false;
    // The kept phase ran; the originals phase stopped at its lock.
    EXPECT_EQ(wipe_kept_and_originals(state).error(), "originals lock poisoned");
    EXPECT_FALSE(fs::exists(dir / "originals" / "kept-conversations"));
    EXPECT_TRUE(fs::exists(dir / "originals" / "ws-2"));
  }
  OriginalsState state(keys, dir / "originals");
  ASSERT_TRUE(state.kept.put_note("ws-1", "n1", "note").value());
  store->panicking = true;
  EXPECT_THROW((void)state.kept.put_note("ws-4", "n1", "note"), bv::Panic);
  store->panicking = false;
  EXPECT_EQ(wipe_kept_and_originals(state).error(), "kept conversations lock poisoned");
  EXPECT_TRUE(fs::exists(dir / "originals" / "kept-conversations" / "ws-1"));
  EXPECT_TRUE(fs::exists(dir / "originals" / "ws-2"));
}

// Store keys from memory whose deletion for one account waits until released.
class HeldKeys final : public keychain::OriginalsKeyStore {
 public:
  explicit HeldKeys(std::string held) : held_(std::move(held)) {}
  keychain::StoreResult<keychain::StoreKey> get_or_create(std::string_view) override {
    std::array<std::uint8_t, 32> key{};
    key.fill(7);
    return keychain::StoreKey(false, key);
  }
  keychain::StoreResult<std::optional<keychain::StoreKey>> get(std::string_view account) override {
    return std::optional<keychain::StoreKey>(*get_or_create(account));
  }
  keychain::StoreResult<std::vector<std::string>> list() override { return std::vector<std::string>{}; }
  keychain::StoreResult<void> remove(std::string_view account) override {
    if (account != held_) return {};
    std::unique_lock l(m_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(l, [&] { return released_; });
    return {};
  }
  void wait_entered() {
    std::unique_lock l(m_);
    changed_.wait(l, [&] { return entered_; });
  }
  void release() {
    std::lock_guard l(m_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::string held_;
  std::mutex m_;
  std::condition_variable changed_;
  bool entered_ = false, released_ = false;
};

TEST(WipeLocks, AKeptCommandDuringTheOriginalsPhaseCompletes) {
  testing::TempDir dir;
  auto keys = std::make_shared<HeldKeys>("ws-3");
  OriginalsState state(keys, dir / "originals");
  ASSERT_TRUE(state.kept.put_note("ws-1", "n1", "note").value());
  ASSERT_TRUE(state.pin("ws-3", "kb", true).value());

  auto wipe = std::async(std::launch::async, [&] { return wipe_kept_and_originals(state); });
  keys->wait_entered();  // the originals lock is held now
  auto kept = std::async(std::launch::async, [&] { return state.kept.put_note("ws-1", "n2", "while wiping"); });
  ASSERT_EQ(kept.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(kept.get().value());
  EXPECT_EQ(wipe.wait_for(50ms), std::future_status::timeout);
  keys->release();
  EXPECT_TRUE(wipe.get());
  EXPECT_EQ(state.kept.list_notes("ws-1").value().size(), 1u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::private_stores
