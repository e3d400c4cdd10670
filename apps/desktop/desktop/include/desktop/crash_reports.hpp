#pragma once
// Crash records: every panic leaves a line in "crash.log", a reduced record
// (source file and line only) in "crash-pending.reports" (at most 20) and one
// byte in the marker "crash-pending". The front end counts and takes them;
// each command claims its file by a rename to a claim file of its own, so a
// count and a take never read each other's leftovers. A fatal signal leaves a
// log line and a mark through an async-signal-safe path.
//
// All of these are private files (0600); none holds a panic message, which
// may carry the user's text.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/panic.hpp"
#include "records/results.hpp"

namespace bv::desktop {

inline constexpr std::size_t kMaxCrashRecords = 20;

struct CrashFiles {
  std::filesystem::path log;          // "crash.log"
  std::filesystem::path marker;       // "crash-pending"
  std::filesystem::path reports;      // "crash-pending.reports"
  std::filesystem::path count_claim;  // "crash-pending.claiming"
  std::filesystem::path take_claim;   // "crash-pending.reports.claiming"
};

CrashFiles crash_files(const std::filesystem::path& log, const std::filesystem::path& marker);

// The source path of a panic with the machine-specific part dropped; home is
// HOME (or USERPROFILE), none when neither is set.
std::string reduce_panic_path(std::string_view file, std::optional<std::string_view> home);

// {"file": 1 to 120 bytes, "line": u32} and nothing else.
std::optional<records::CrashReport> parse_crash_record(std::string_view line);

// Writes the three traces of one panic; every file error is ignored.
void write_crash_record(const CrashFiles& files, const PanicInfo& info, std::int64_t unix_seconds);

// Makes the recorder of the panic boundary write crash records (the previous
// recorder still runs after it) and routes fatal signals to the log and marker.
void install_panic_hook(const std::filesystem::path& log, const std::filesystem::path& marker);

class CrashReports {
 public:
  explicit CrashReports(std::filesystem::path marker) : files_(crash_files(marker.parent_path() / "crash.log", marker)) {}
  // Panics recorded since the last count.
  std::uint64_t count();
  // The records since the last take, at most 20, in file order.
  std::vector<records::CrashReport> take();

 private:
  CrashFiles files_;
};

}  // namespace bv::desktop
