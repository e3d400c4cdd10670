#include "desktop/power.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using records::DiskEncryptionStatus;
using testing::TempDir;
using testing::write_text;

struct Supply {
  std::string name, type, status, capacity;
};

void write_supplies(const std::filesystem::path& root, const std::vector<Supply>& supplies) {
  std::filesystem::create_directories(root);
  for (const auto& s : supplies) {
    if (!s.type.empty()) write_text(root / s.name / "type", s.type);
    if (!s.status.empty()) write_text(root / s.name / "status", s.status);
    if (!s.capacity.empty()) write_text(root / s.name / "capacity", s.capacity);
    std::filesystem::create_directories(root / s.name);
  }
}

TEST(LowBattery, PowerSupplyFixtures) {
  struct Case {
    const char* name;
    std::vector<Supply> supplies;
    bool low;
  };
  const Case cases[] = {
      {"charging at 5 %", {{"BAT0", "Battery\n", "Charging\n", "5\n"}}, false},
      {"full at 5 %", {{"BAT0", "Battery\n", "Full\n", "5\n"}}, false},
      {"two discharging, one at 15 %", {{"BAT0", "Battery", "Discharging", "80"}, {"BAT1", "Battery", "Discharging", "15"}}, true},
      {"capacity with blanks and a line end", {{"BAT0", "Battery\n", "Discharging\n", "  18\n"}}, true},
      {"plus sign", {{"BAT0", "Battery", "Discharging", "+7"}}, true},
      {"20 is not low", {{"BAT0", "Battery", "Discharging", "20"}}, false},
      {"negative capacity ignored", {{"BAT0", "Battery", "Discharging", "-1"}}, false},
      {"percent sign ignored", {{"BAT0", "Battery", "Discharging", "18%"}}, false},
      {"above 255 ignored", {{"BAT0", "Battery", "Discharging", "300"}}, false},
      {"mains only", {{"AC", "Mains", "", ""}}, false},
      {"no entries", {}, false},
      {"missing capacity file", {{"BAT0", "Battery", "Discharging", ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_supplies(dir / "ps", c.supplies);
    ManualClock clock;
    LowBatteryProbe probe(dir / "ps", clock);
    EXPECT_EQ(probe.on_low_battery(), c.low);
  }
}

TEST(LowBattery, AnswerIsCachedForAMinuteAndMissingFolderIsFalse) {
  TempDir dir;
  write_supplies(dir / "ps", {{"BAT0", "Battery", "Discharging", "50"}});
  ManualClock clock;
  LowBatteryProbe probe(dir / "ps", clock);
  EXPECT_FALSE(probe.on_low_battery());
  write_text(dir / "ps" / "BAT0" / "capacity", "5");
  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(probe.on_low_battery());  // not read again
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(probe.on_low_battery());

  LowBatteryProbe missing(dir / "nothing-here", clock);
  EXPECT_FALSE(missing.on_low_battery());
}

// Fake findmnt and lsblk on the search path; lsblk answers only for the
// device it expects, so a wrong argument shows up as "unknown".
class DiskProbe : public ::testing::Test {
 protected:
  void program(const std::string& name, const std::string& body) {
    auto p = dir_ / "bin" / name;
    write_text(p, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  void use_path(const std::string& path) { env_.emplace("PATH", path.c_str()); }
  std::string bin() const { return (dir_ / "bin").string(); }

  TempDir dir_;
  std::optional<testing::ScopedEnv> env_;
};

TEST_F(DiskProbe, EncryptedPlainBtrfsAndMissingPrograms) {
  struct Case {
    const char* name;
    std::string findmnt;  // empty: no findmnt
    std::string lsblk;
    DiskEncryptionStatus expect;
  };
  const std::string lsblk_for_sda2 = "[ \"$4\" = /dev/sda2 ] || exit 1\n";
  const Case cases[] = {
      {"LVM inside LUKS", "echo /dev/mapper/vg-root", "printf 'lvm\\ncrypt\\npart\\ndisk\\n'", DiskEncryptionStatus::On},
      {"plain partition", "echo /dev/sda2", lsblk_for_sda2 + "printf 'part\\ndisk\\n'", DiskEncryptionStatus::Off},
      {"btrfs subvolume suffix dropped", "echo '/dev/sda2[/@]'", lsblk_for_sda2 + "printf '  part \\n\\ndisk\\n'",
       DiskEncryptionStatus::Off},
      {"findmnt missing", "", "echo crypt", DiskEncryptionStatus::Unknown},
      {"findmnt fails", "exit 1", "echo crypt", DiskEncryptionStatus::Unknown},
      {"lsblk prints nothing", "echo /dev/sda2", "printf '\\n  \\n'", DiskEncryptionStatus::Unknown},
      {"lsblk fails", "echo /dev/sda2", "echo crypt; exit 2", DiskEncryptionStatus::Unknown},
      {"source that reads as an option", "echo --help", "echo crypt", DiskEncryptionStatus::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_ / "bin");
    std::filesystem::create_directories(dir_ / "bin");
    if (!c.findmnt.empty()) program("findmnt", c.findmnt);
    program("lsblk", c.lsblk);
    use_path(bin());
    EXPECT_EQ(disk_encryption_state(), c.expect);
  }
}

TEST_F(DiskProbe, RunsByAbsolutePathWithArgvAndSkipsRelativeSearchEntries) {
  std::filesystem::create_directories(dir_ / "bin");
  program("echoargs", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo oops >&2");
  use_path(bin());
  const std::string args[] = {"a b", "$(touch pwned)", ";"};
  auto out = run_command_stdout("echoargs", args);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "[a b][$(touch pwned)][;]");  // no shell: every argument arrives as it is
  EXPECT_FALSE(std::filesystem::exists("pwned"));

  // A relative entry of the search path (here the test's working folder) is never searched.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  use_path("bin");
  EXPECT_FALSE(find_program("echoargs", "bin").has_value());
  EXPECT_FALSE(run_command_stdout("echoargs", {}).has_value());
  std::filesystem::current_path(cwd);
  EXPECT_EQ(find_program("echoargs", (":relative:" + bin()).c_str()), dir_ / "bin" / "echoargs");

  program("badbytes", "printf 'a\\377b'");
  use_path(bin());
  EXPECT_EQ(run_command_stdout("badbytes", {}), "a\xEF\xBF\xBD" "b");
}

TEST(DiskProbeText, RootSourceAndLines) {
  EXPECT_EQ(root_source_device("  /dev/nvme0n1p3\n"), "/dev/nvme0n1p3");
  EXPECT_EQ(root_source_device("/dev/sda2[/@home]"), "/dev/sda2");
  EXPECT_EQ(nonempty_trimmed_lines(" a \n\n b\r\n"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
