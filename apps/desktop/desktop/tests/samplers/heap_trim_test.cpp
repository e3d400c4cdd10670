// The heap trim's report: the released whole MiB from the two readings, and
// the diagnostics line written only with diagnostics on.
#include <gtest/gtest.h>

#include <regex>

#include "desktop/samplers.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using local_retrieval::TrimmedHeap;

TEST(HeapTrim, TheReportNamesTheReleasedWholeMebibytes) {
  const struct {
    std::string_view name;
    TrimmedHeap trim;
    std::uint64_t released;
  } cases[] = {
      {"released", {300 * kMiB, 100 * kMiB - 1}, 200}, {"less than one MiB", {kMiB + 5, 6}, 0},
      {"exactly one MiB", {kMiB + 5, 5}, 1},           {"grown meanwhile", {100 * kMiB, 101 * kMiB}, 0},
      {"no reading before", {std::nullopt, 5}, 0},     {"no reading after", {5 * kMiB, std::nullopt}, 0},
      {"neither", {std::nullopt, std::nullopt}, 0},    {"the whole range", {UINT64_MAX, 0}, UINT64_MAX / kMiB},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(released_mib(c.trim), c.released) << c.name;
    EXPECT_EQ(heap_trim_report(c.trim, true), "[WM-03] released " + std::to_string(c.released) + " MB\n") << c.name;
    EXPECT_EQ(heap_trim_report(c.trim, false), "") << c.name;
  }
}

TEST(HeapTrim, TheThreadBodyWritesItsLineOnlyWithDiagnosticsOn) {
  {
    testing::ScopedEnv on("BRISVANDER_DIAGNOSTICS", "1");
    ::testing::internal::CaptureStderr();
    trim_heap_after_window_change();
    const std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(written, std::regex(R"(\[WM-03\] released [0-9]+ MB\n)"))) << written;
  }
  for (const char* off : {static_cast<const char*>(nullptr), "0", ""}) {
    testing::ScopedEnv env("BRISVANDER_DIAGNOSTICS", off);
    ::testing::internal::CaptureStderr();
    trim_heap_after_window_change();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << (off ? off : "(unset)");
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
