#include "desktop/platform.hpp"

#include <gtest/gtest.h>

#include "desktop/machine.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using K = PlatformCheck::Kind;
using records::PlatformLine;

PlatformLine line(std::string id, std::string status, std::optional<std::string> min,
                  std::string platform = "linux", std::string arch = "x86_64") {
  return {std::move(id), std::move(platform), std::move(arch), std::move(status), std::move(min)};
}

TEST(PlatformCheck, BuiltInManifestAgainstCLibraryVersions) {
  // The manifest as shipped asks for 2.39 on this line.
  auto shipped = records::platform_lines_or_empty(records::kPlatformsManifest);
  struct Case {
    std::optional<std::string> libc;
    PlatformCheck expect;
  };
  const Case cases[] = {
      {"2.39", {K::Untested, "platform_not_tested"}},
      {"2.40", {K::Untested, "platform_not_tested"}},
      {"2.35", {K::Unsupported, "os_too_old"}},
      {std::nullopt, {K::Supported, ""}},
      {"garbage", {K::Supported, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.libc.value_or("none"));
    EXPECT_EQ(cloud_transcription_platform_check(shipped, "linux", "x86_64", c.libc), c.expect);
  }
}

TEST(PlatformCheck, RulesOnSmallManifests) {
  struct Case {
    const char* name;
    std::vector<PlatformLine> lines;
    std::optional<std::string> libc;
    PlatformCheck expect;
  };
  const Case cases[] = {
      {"no line for the platform", {line("w", "supported", "1", "windows")}, "2.36", {K::Untested, "platform_not_listed"}},
      {"highest qualifying minVersion decides",
       {line("a", "not supported", "2.10"), line("b", "supported", "2.30"), line("c", "supported", "2.99")},
       "2.36",
       {K::Supported, ""}},
      {"later line wins a tie", {line("a", "supported", "2.30"), line("b", "not supported", "2.30.0")}, "2.36",
       {K::Unsupported, "platform_not_supported"}},
      {"line without minVersion qualifies", {line("a", "beta", std::nullopt)}, "2.36",
       {K::Untested, "platform_not_tested"}},
      {"unknown version, every line not supported", {line("a", "not supported", "2.1")}, std::nullopt,
       {K::Unsupported, "platform_not_supported"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cloud_transcription_platform_check(c.lines, "linux", "x86_64", c.libc), c.expect);
  }
}

TEST(PlatformCheck, WindowsLinesOfTheBuiltInManifest) {
  auto shipped = records::platform_lines_or_empty(records::kPlatformsManifest);
  struct Case {
    const char* version;
    PlatformCheck expect;
  };
  const Case cases[] = {
      {"22631", {K::Supported, ""}},
      {"19045", {K::Untested, "platform_not_tested"}},
      {"9600", {K::Unsupported, "os_too_old"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cloud_transcription_platform_check(shipped, "windows", "x86_64", std::string(c.version)), c.expect)
        << c.version;
  EXPECT_EQ(cloud_transcription_platform_check(shipped, "linux", "aarch64", "2.39"),
            (PlatformCheck{K::Untested, "platform_not_listed"}));
  EXPECT_EQ(cloud_transcription_platform_check({}, "linux", "x86_64", "2.39"),
            (PlatformCheck{K::Untested, "platform_not_listed"}))
      << "an unparseable manifest has no lines";
}

TEST(PlatformCheck, VersionTextsAndUnparseableMinVersions) {
  const std::vector<PlatformLine> lines = {line("old", "not supported", "2.10"), line("new", "beta", "2.39")};
  struct Case {
    const char* name;
    std::optional<std::string> libc;
    PlatformCheck expect;
  };
  const Case cases[] = {
      {"plain", "2.39", {K::Untested, "platform_not_tested"}},
      {"white space around", " 2.39 ", {K::Untested, "platform_not_tested"}},
      {"Unicode white space around", "\u00a02.39\u3000\n", {K::Untested, "platform_not_tested"}},
      {"leading plus", "+2.39", {K::Untested, "platform_not_tested"}},
      {"below the newer line", "2.38", {K::Unsupported, "platform_not_supported"}},
      // Does not parse: the rule without a version, where "beta" counts.
      {"distribution suffix", "2.39-ubuntu", {K::Supported, ""}},
      {"zero-width space is text", "\u200b2.39", {K::Supported, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cloud_transcription_platform_check(lines, "linux", "x86_64", c.libc), c.expect);
  }

  // A minVersion that does not parse never covers, whatever the version.
  for (const char* min : {"2.x", "", "ubuntu", "-1"}) {
    SCOPED_TRACE(min);
    EXPECT_EQ(cloud_transcription_platform_check(std::vector{line("a", "supported", min)}, "linux", "x86_64", "2.39"),
              (PlatformCheck{K::Unsupported, "os_too_old"}));
    EXPECT_EQ(cloud_transcription_platform_check(std::vector{line("a", "not supported", "2.1"), line("b", "supported", min)},
                                                 "linux", "x86_64", "2.39"),
              (PlatformCheck{K::Unsupported, "platform_not_supported"}));
  }
}

TEST(PlatformCheck, ThisBuildDoesNotCallItsOwnPlatformUnsupported) {
  // The running C library is at least the one the program was built against.
  EXPECT_NE(compare_dotted_versions(libc_version(), build_libc_version()), VersionOrder::Less);
  auto lines = builtin_platform_lines();
  auto check = cloud_transcription_platform_check(lines, "linux", "x86_64", build_libc_version());
  EXPECT_NE(check.kind, K::Unsupported);
  EXPECT_TRUE(platform_support().supported);
}

TEST(DottedVersions, Comparisons) {
  EXPECT_EQ(compare_dotted_versions("2.39", "2.39.0"), VersionOrder::Equal);
  EXPECT_EQ(compare_dotted_versions(" 2.4 ", "2.39"), VersionOrder::Less);
  EXPECT_EQ(compare_dotted_versions("10", "9.99"), VersionOrder::Greater);
  EXPECT_EQ(compare_dotted_versions("", "1"), VersionOrder::Unknown);
  EXPECT_EQ(compare_dotted_versions("1..2", "1"), VersionOrder::Unknown);
  EXPECT_EQ(compare_dotted_versions("2.x", "1"), VersionOrder::Unknown);
  EXPECT_EQ(compare_dotted_versions("+3", "3.0"), VersionOrder::Equal);
  EXPECT_EQ(compare_dotted_versions("2.+40", "2.39"), VersionOrder::Greater);
  EXPECT_EQ(compare_dotted_versions("\u20032.39\u2029", "2.39"), VersionOrder::Equal);
  EXPECT_EQ(compare_dotted_versions("\u3000", "1"), VersionOrder::Unknown);
  for (const char* unreadable : {"+", "-", "2.+", "2.-1", "++3", "2.18446744073709551616"})
    EXPECT_EQ(compare_dotted_versions(unreadable, "1"), VersionOrder::Unknown) << unreadable;
}

TEST(PlatformInfo, WeakMachineBoundaries) {
  constexpr std::uint64_t k8GiB = 8589934592ull;
  EXPECT_TRUE(is_weak_machine({4, k8GiB, false}));
  EXPECT_FALSE(is_weak_machine({4, k8GiB + 1, false}));
  EXPECT_TRUE(is_weak_machine({4, k8GiB + 1, true}));
  EXPECT_TRUE(is_weak_machine({2, 64 * k8GiB, false}));
  auto info = collect_platform_info({8, 4 * k8GiB, false});
  EXPECT_EQ(info.os, "linux");
  EXPECT_EQ(info.os_version, "linux");
  EXPECT_EQ(info.version, BV_TEST_VERSION);
  EXPECT_FALSE(info.weak_machine);
  {
    testing::ScopedEnv home("HOME", "/srv/users/ana");
    EXPECT_EQ(collect_platform_info({8, 4 * k8GiB, false}).home, "/srv/users/ana");
  }
  {
    testing::ScopedEnv home("HOME", "relative");
    EXPECT_EQ(collect_platform_info({8, 4 * k8GiB, false}).home, std::nullopt);
  }

  testing::ScopedEnv floor("BRISVANDER_PROFILE", "floor");
  auto p = machine_profile_from_env(64 * k8GiB, false, 0);
  EXPECT_TRUE(is_weak_machine({p.cores, p.memory_bytes, p.constrained}));
}

TEST(MachineProfile, DecodeThreadsAndDescription) {
  constexpr std::uint64_t GiB = 1ull << 30;
  struct Case {
    std::uint64_t cores, memory;
    bool low;
    std::uint64_t threads;
  };
  const Case cases[] = {{16, 32 * GiB, false, 4}, {8, 16 * GiB, false, 2}, {12, 9 * GiB, false, 3},
                        {3, 64 * GiB, false, 1},  {16, 8 * GiB, false, 1}, {16, 32 * GiB, true, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ((MachineProfile{static_cast<unsigned>(c.cores), c.memory, 0, c.low}.worker_threads()), c.threads);
  }
  EXPECT_EQ((MachineProfile{8, 16 * GiB, 0, false}.describe()),
            "profile cores=8 ram_gb=16 embed_per_s=0 constrained=false -> decode_threads=2 round_files=500 "
            "rerank_depth=20 model_idle_grace_s=300");
  testing::ScopedEnv floor("BRISVANDER_PROFILE", "floor");
  EXPECT_EQ(machine_profile_from_env(64 * GiB, false, 0).worker_threads(), 1u);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
