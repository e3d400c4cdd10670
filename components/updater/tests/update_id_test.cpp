#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "updater/updater.hpp"

namespace bv::updater {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;

class UpdateId : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("bv-updater-id-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  static void expect_fresh_id(const std::string& id) {
    ASSERT_EQ(id.size(), 22u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }

  fs::path root_;
};

TEST_F(UpdateId, CreatedWithMissingParentsAndThenKept) {
  const fs::path data = root_ / "a" / "b";
  const auto id = read_or_create_update_id(data);
  ASSERT_TRUE(id.has_value()) << id.error().message;
  expect_fresh_id(*id);
  EXPECT_EQ(read(data / "update-id"), *id);  // no line end
  EXPECT_EQ(read_or_create_update_id(data), id);
  const auto other = read_or_create_update_id(root_ / "c");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *id);
}

TEST_F(UpdateId, ValidFileIsKeptUnchanged) {
  for (const std::string& content :
       {std::string("AbCdEfGhIjKlMnOpQr-_09\n"), std::string(" \tAbCdEfGhIjKlMnOpQr-_09\r\n"),
        std::string("\xc2\xa0" "AbCdEfGhIjKlMnOpQr-_09\xe2\x80\xa8")}) {
    write(root_ / "update-id", content);
    const auto id = read_or_create_update_id(root_);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, "AbCdEfGhIjKlMnOpQr-_09");
    EXPECT_EQ(read(root_ / "update-id"), content);
  }
}

TEST_F(UpdateId, InvalidFileIsReplaced) {
  const std::string invalid[] = {
      "AbCdEfGhIjKlMnOpQr+/09",                         // standard alphabet
      "AbCdEfGhIjKlMnOpQr-_0",                          // too short
      "AbCdEfGhIjKlMnOpQr-_09x",                        // too long
      "AbCdEfGhIjKlMnOpQr-_0\xff",                      // not UTF-8
      "",                                               // empty
      "AbCdEfGhIjKlMnOpQr-_09" + std::string(1 << 20, ' '),  // valid id, but far beyond the read bound
  };
  for (const auto& content : invalid) {
    SCOPED_TRACE(content.substr(0, 30));
    write(root_ / "update-id", content);
    const auto id = read_or_create_update_id(root_);
    ASSERT_TRUE(id.has_value());
    expect_fresh_id(*id);
    EXPECT_EQ(read(root_ / "update-id"), *id);
  }
}

TEST_F(UpdateId, DataFolderUnderARegularFileGivesTheSystemText) {
  write(root_ / "file", "x");
  const auto id = read_or_create_update_id(root_ / "file" / "data");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), (UpdateError{UpdateErrorKind::Io, std::generic_category().message(ENOTDIR)}));
}

TEST_F(UpdateId, FailuresKeepTheirKind) {
  struct Case {
    const char* name;
    UpdateIdSystem sys;
    UpdateError want;
  };
  auto with = [](auto change) {
    UpdateIdSystem s = system_update_id_calls();
    change(s);
    return s;
  };
  const std::string denied = std::generic_category().message(EACCES);
  const Case cases[] = {
      {"folder denied",
       with([](UpdateIdSystem& s) { s.create_directories = [](const fs::path&) { return std::make_error_code(std::errc::permission_denied); }; }),
       {UpdateErrorKind::PermissionDenied, denied}},
      {"write denied",
       with([](UpdateIdSystem& s) {
         s.write_file = [](const fs::path&, std::string_view) { return std::make_error_code(std::errc::operation_not_permitted); };
       }),
       {UpdateErrorKind::PermissionDenied, std::generic_category().message(EPERM)}},
      {"write fails",
       with([](UpdateIdSystem& s) {
         s.write_file = [](const fs::path&, std::string_view) { return std::make_error_code(std::errc::no_space_on_device); };
       }),
       {UpdateErrorKind::Io, std::generic_category().message(ENOSPC)}},
      {"random source fails",
       with([](UpdateIdSystem& s) { s.random = [](std::span<std::uint8_t>) { return std::optional<std::string>("no entropy"); }; }),
       {UpdateErrorKind::Io, "no entropy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = read_or_create_update_id(root_ / "d", c.sys);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error(), c.want);
    EXPECT_FALSE(fs::exists(root_ / "d" / "update-id"));
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::updater
