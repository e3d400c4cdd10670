#pragma once
// Two probes of the machine: whether it runs on a low battery, and whether
// the root file system lies on an encrypted device.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "records/enums.hpp"

namespace bv::desktop {

// The "type", "status" and "capacity" files of one power-supply entry; a
// missing or unreadable file gives "".
struct PowerSupplyAttributes {
  std::string type;
  std::string status;
  std::string capacity;
};

PowerSupplyAttributes read_power_supply_attributes(const std::filesystem::path& entry);
// One record per entry of the folder, or none when it cannot be listed.
std::optional<std::vector<PowerSupplyAttributes>> read_power_supplies(const std::filesystem::path& root);

// An optional '+', then only digits, at most 255.
std::optional<std::uint8_t> parse_capacity(std::string_view text);
// Capacities of the discharging batteries.
std::vector<std::uint8_t> parse_low_battery(std::span<const PowerSupplyAttributes> records);

// The low-battery answer, computed at most once a minute; the whole
// computation runs under the cache's lock.
class LowBatteryProbe {
 public:
  LowBatteryProbe(std::filesystem::path root, const Clock& clock) : root_(std::move(root)), clock_(&clock) {}
  bool on_low_battery();

 private:
  std::filesystem::path root_;
  const Clock* clock_;
  std::mutex mutex_;
  std::optional<Instant> computed_at_;
  bool answer_ = false;
};

// Over "/sys/class/power_supply", process-wide.
bool on_low_battery();

// The program's absolute path: the name itself when it holds a '/', else
// the first executable match in an absolute entry of the search path.
std::optional<std::filesystem::path> find_program(std::string_view name, const char* search_path);

// Runs the program by path with argv (no shell), standard error discarded;
// its output as text (invalid UTF-8 replaced) when it exits with 0.
std::optional<std::string> run_command_stdout(std::string_view program, std::span<const std::string> args);

// The root source as findmnt prints it, without a "[/subvolume]" suffix.
std::string_view root_source_device(std::string_view findmnt_output);

std::vector<std::string> nonempty_trimmed_lines(std::string_view text);

records::DiskEncryptionStatus disk_encryption_state();

}  // namespace bv::desktop
