#pragma once
// What the private-store tests share: a fresh folder per test, an in-memory
// secret store (or none at all) counted call by call, and the shared value
// over them with a clock moved by hand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "test-support/temp_dir.hpp"
#include "counting_store.hpp"
#include "panicking_store.hpp"
#include "private-stores/originals_state.hpp"

namespace bv::private_stores::testing {

namespace fs = std::filesystem;

using TempDir = bv::testing::TempDir;
using bv::testing::file_mode;
using bv::testing::read_text;
using bv::testing::write_text;

// A desktop without a secret store.
class NoSecretStore final : public keychain::SecureStore {
 public:
  keychain::StoreResult<std::optional<keychain::Secret>> read(std::string_view, std::string_view) const override {
    return keychain::store_fail(keychain::SecureStoreError::no_secure_store());
  }
  keychain::StoreResult<void> write(std::string_view, std::string_view, std::string_view,
                                    const keychain::Secret&) const override {
    return keychain::store_fail(keychain::SecureStoreError::no_secure_store());
  }
  keychain::StoreResult<void> remove(std::string_view, std::string_view) const override {
    return keychain::store_fail(keychain::SecureStoreError::no_secure_store());
  }
  keychain::StoreResult<std::vector<std::string>> list(std::string_view) const override {
    return keychain::store_fail(keychain::SecureStoreError::no_secure_store());
  }
};

inline std::shared_ptr<keychain::testing::PanickingStore> memory_store() {
  auto store = std::make_shared<keychain::testing::PanickingStore>();
  store->panicking = false;
  return store;
}

inline std::vector<Disk> roomy_disks() { return {{"/", 100ull << 30}}; }

// The shared value over a data folder of its own.
struct StoresFixture : ::testing::Test {
  explicit StoresFixture(std::shared_ptr<const keychain::SecureStore> inner = memory_store(),
                         DiskLister disks = roomy_disks)
      : backing(inner), counting(std::make_shared<keychain::testing::CountingStore>(std::move(inner))) {
    clock.set_wall(WallTime(std::chrono::milliseconds(1'700'000'000'000)));
    state = std::make_unique<OriginalsState>(keychain::make_originals_key_store(counting), dir / "originals", clock,
                                             std::move(disks));
  }

  fs::path originals() const { return dir / "originals"; }
  fs::path kept_root() const { return dir / "originals" / "kept-conversations"; }
  KeptState& kept() { return state->kept; }
  bool has_key(std::string_view workspace) const {
    auto read = backing->read(keychain::kOriginalsKeyService, workspace);
    return read && read->has_value();
  }

  TempDir dir;
  ManualClock clock;
  std::shared_ptr<const keychain::SecureStore> backing;
  std::shared_ptr<keychain::testing::CountingStore> counting;
  std::unique_ptr<OriginalsState> state;
};

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline webview_shell::Bytes byte_vector(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace bv::private_stores::testing
