#include "base/checked_library.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "test-support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {
namespace BV_UNITY_ID {

const fs::path kSystemLibrary = "/usr/lib/x86_64-linux-gnu/libm.so.6";

TEST(CheckedLibrary, LoadsAPinnedLibraryFromAPrivateFolderAndFindsItsEntryPoint) {
  auto digest = bv::sha256_file_hex(kSystemLibrary);
  ASSERT_TRUE(digest) << digest.error();
  auto opened = bv::open_checked_library(kSystemLibrary, *digest, "cos", RTLD_LAZY | RTLD_LOCAL);
  ASSERT_TRUE(opened) << opened.error().text;
  auto cosine = reinterpret_cast<double (*)(double)>(opened->symbol);
  EXPECT_DOUBLE_EQ(cosine(0.0), 1.0);
  ::dlclose(opened->handle);
}

TEST(CheckedLibrary, RefusalsNameTheFileAndTheirReason) {
  const std::string wrong_pin(64, '0');
  auto mismatch = bv::open_checked_library(kSystemLibrary, wrong_pin, nullptr, RTLD_LAZY);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, bv::CheckedLibraryError::Kind::Refused);
  EXPECT_EQ(mismatch.error().text, kSystemLibrary.string() + " does not match its pinned SHA-256");

  auto no_symbol = bv::open_checked_library(kSystemLibrary, std::nullopt, "no_such_entry_point", RTLD_LAZY);
  ASSERT_FALSE(no_symbol);
  EXPECT_EQ(no_symbol.error().kind, bv::CheckedLibraryError::Kind::MissingSymbol);
  EXPECT_NE(no_symbol.error().text.find("no_such_entry_point"), std::string::npos) << no_symbol.error().text;

  // A folder others may write to could swap the file between check and load.
  const bv::testing::TempDir temp("bv-checked");
  const fs::path& dir = temp.path();
  fs::copy_file(kSystemLibrary, dir / "libm.so.6", fs::copy_options::overwrite_existing);
  ::chmod((dir / "libm.so.6").c_str(), 0644);
  ::chmod(dir.c_str(), 0777);
  auto shared = bv::open_checked_library(dir / "libm.so.6", std::nullopt, nullptr, RTLD_LAZY);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().text, dir.string() + " is not a private folder: other users can change it");
  EXPECT_FALSE(bv::private_to_us(dir));
  ::chmod(dir.c_str(), 0700);
  EXPECT_TRUE(bv::private_to_us(dir));
}

}  // namespace BV_UNITY_ID
}  // namespace
