#pragma once
// A real-program test on a computer that is offline: the test process (with
// the program it starts) is in a network namespace of its own with no route
// out, beside the test keyring and a home whose data folder holds the
// generated models and their pins file.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstddef>
#include <filesystem>
#include <optional>

#include "program_models.hpp"
#include "retrieval/models.hpp"
#include "temp_dir.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {

class OfflineProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "this test needs network namespaces";
    // Made after the move, so its bus is in the namespace the program runs in.
    keyring.emplace();
    pins = install_generated_models(home.path());
    ASSERT_FALSE(pins.empty()) << "the model generators failed";
  }

  // The program's data folder under home.
  std::filesystem::path data() const { return home.path() / "data" / "app.brisvander.desktop"; }
  // Where the search model is installed.
  std::filesystem::path search_model() const {
    const auto catalogue = retrieval::default_model_catalogue({});
    return data() / "models" / catalogue[static_cast<std::size_t>(retrieval::ModelId::Embedder)].id;
  }

  std::optional<keychain::testing::TestKeyring> keyring;
  TempDir home;
  std::filesystem::path pins;
};

}  // namespace bv::desktop::testing
