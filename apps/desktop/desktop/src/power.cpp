#include "desktop/power.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/atomic_file.hpp"
#include "base/spawn_attributes.hpp"
#include "base/utf8.hpp"
#include "desktop/paths.hpp"

extern char** environ;

namespace bv::desktop {

namespace fs = std::filesystem;

namespace {
std::string read_or_empty(const fs::path& path) { return read_file(path, 4096).value_or(std::string()); }

}  // namespace

PowerSupplyAttributes read_power_supply_attributes(const fs::path& entry) {
  return {read_or_empty(entry / "type"), read_or_empty(entry / "status"), read_or_empty(entry / "capacity")};
}

std::optional<std::vector<PowerSupplyAttributes>> read_power_supplies(const fs::path& root) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  std::vector<PowerSupplyAttributes> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(read_power_supply_attributes(it->path()));
  }
  return out;
}

std::optional<std::uint8_t> parse_capacity(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + unsigned(c - '0');
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::vector<std::uint8_t> parse_low_battery(std::span<const PowerSupplyAttributes> records) {
  std::vector<std::uint8_t> out;
  for (const auto& r : records) {
    if (trim_ascii(r.type) != "Battery" || trim_ascii(r.status) != "Discharging") continue;
    if (auto cap = parse_capacity(trim_ascii(r.capacity))) out.push_back(*cap);
  }
  return out;
}

bool LowBatteryProbe::on_low_battery() {
  Instant now = clock_->now();
  std::lock_guard lock(mutex_);
  if (computed_at_ && now - *computed_at_ < std::chrono::seconds(60)) return answer_;
  bool answer = false;
  if (auto records = read_power_supplies(root_)) {
    auto caps = parse_low_battery(*records);
    if (!caps.empty()) {
      std::uint8_t lowest = 255;
      for (auto c : caps) lowest = std::min(lowest, c);
      answer = lowest < 20;
    }
  }
  computed_at_ = now;
  answer_ = answer;
  return answer;
}

bool on_low_battery() {
  static LowBatteryProbe probe("/sys/class/power_supply", system_clock());
  return probe.on_low_battery();
}

std::optional<fs::path> find_program(std::string_view name, const char* search_path) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    fs::path p(name);
    if (p.is_absolute() && ::access(p.c_str(), X_OK) == 0) return p;
    return std::nullopt;
  }
  std::string_view rest = search_path ? search_path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Relative entries (and the empty one, meaning the working folder) are
    // skipped, so a program in the current folder is never picked up.
    if (dir.starts_with('/')) {
      fs::path candidate = fs::path(dir) / name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> run_command_stdout(std::string_view program, std::span<const std::string> args) {
  auto path = find_program(program, std::getenv("PATH"));
  if (!path) return std::nullopt;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> argv_store;
  argv_store.push_back(path->filename().string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path->c_str(), &actions, SpawnAttributes().get(), argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::nullopt;
  }
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      // Outputs of these probes are a few lines; a runaway program is cut off.
      if (out.size() < (1u << 20)) out.append(buf, std::size_t(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return utf8_lossy(out);
}

std::string_view root_source_device(std::string_view findmnt_output) {
  std::string_view source = trim_ascii(findmnt_output);
  // Btrfs and bind mounts print "/dev/sda2[/@]": the device is the part before '['.
  if (source.ends_with(']')) {
    auto open = source.find('[');
    if (open != std::string_view::npos && open > 0) source = source.substr(0, open);
  }
  return source;
}

std::vector<std::string> nonempty_trimmed_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = trim_ascii(text.substr(0, nl));
    if (!line.empty()) out.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

records::DiskEncryptionStatus disk_encryption_state() {
  using records::DiskEncryptionStatus;
  const std::string findmnt_args[] = {"-no", "SOURCE", "/"};
  auto root = run_command_stdout("findmnt", findmnt_args);
  if (!root) return DiskEncryptionStatus::Unknown;
  std::string device(root_source_device(*root));
  // A source that would read as an option is no device.
  if (device.empty() || device.starts_with('-')) return DiskEncryptionStatus::Unknown;
  const std::string lsblk_args[] = {"-s", "-no", "TYPE", device};
  auto types = run_command_stdout("lsblk", lsblk_args);
  if (!types) return DiskEncryptionStatus::Unknown;
  auto lines = nonempty_trimmed_lines(*types);
  if (lines.empty()) return DiskEncryptionStatus::Unknown;
  for (const auto& l : lines)
    if (l == "crypt") return DiskEncryptionStatus::On;
  return DiskEncryptionStatus::Off;
}

}  // namespace bv::desktop

