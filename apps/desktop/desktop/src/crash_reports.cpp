#include "desktop/crash_reports.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "records/json.hpp"

namespace bv::desktop {

namespace fs = std::filesystem;

CrashFiles crash_files(const fs::path& log, const fs::path& marker) {
  std::string m = marker.string();
  return {log, marker, m + ".reports", m + ".claiming", m + ".reports.claiming"};
}

namespace {
void append_private(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) break;
    bytes.remove_prefix(std::size_t(n));
  }
  ::close(fd);
}

std::optional<std::string> read_all(const fs::path& path) {
  auto text = read_file(path, 4u << 20);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n';
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

// Keeps what follows the segment after `marker` (the folder that only names
// the machine's copy of the sources), when another '/' follows it.
std::optional<std::string> after_next_segment(std::string_view path, std::string_view marker) {
  auto at = path.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = path.substr(at + marker.size());
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::string(rest.substr(slash + 1));
}
}  // namespace

std::string reduce_panic_path(std::string_view file, std::optional<std::string_view> home) {
  std::string path(file);
  for (char& c : path)
    if (c == '\\') c = '/';
  // npm packages: ".../node_modules/<package>/..." keeps the package folder on.
  if (auto at = path.find("/node_modules/"); at != std::string::npos) {
    std::string rest = path.substr(at + 14);
    if (rest.find('/') != std::string::npos) return rest;
  }
  // The compiler's library headers: "/usr/include/c++/<version>/bits/x.h".
  if (path.starts_with("/usr/include/c++/")) {
    if (auto kept = after_next_segment(path, "/usr/include/c++/")) return *kept;
  }
  if (auto at = path.find("/components/"); at != std::string::npos) return path.substr(at + 1);
  if (path.starts_with("components/")) return path;
  if (auto at = path.find("/apps/"); at != std::string::npos) return path.substr(at + 1);
  bool absolute = path.starts_with('/') || (path.size() > 1 && path[1] == ':');
  if (!absolute) return path;
  std::vector<std::string_view> pieces;
  std::string_view rest = path;
  while (true) {
    auto slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string home_text = home ? std::string(*home) : std::string();
  for (char& c : home_text)
    if (c == '\\') c = '/';
  bool in_home = !home_text.empty() && home_text != "/" && path.starts_with(home_text);
  std::size_t keep = in_home ? 2 : 3;
  std::size_t from = pieces.size() > keep ? pieces.size() - keep : 0;
  std::string out;
  for (std::size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out.push_back('/');
    out.append(pieces[i]);
  }
  return out;
}

std::optional<records::CrashReport> parse_crash_record(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || j.size() != 2 || !j.contains("file") || !j.contains("line")) return std::nullopt;
  const auto& file = j["file"];
  const auto& l = j["line"];
  if (!file.is_string()) return std::nullopt;
  auto text = file.get<std::string>();
  if (text.empty() || text.size() > 120) return std::nullopt;
  if (!l.is_number_integer()) return std::nullopt;
  if (l.is_number_unsigned()) {
    if (l.get<std::uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
  } else if (l.get<std::int64_t>() < 0 || l.get<std::int64_t>() > 0xFFFFFFFFll) {
    return std::nullopt;
  }
  records::CrashReport r;
  r.file = std::move(text);
  r.line = static_cast<std::uint32_t>(l.get<std::int64_t>());
  return r;
}

void write_crash_record(const CrashFiles& files, const PanicInfo& info, std::int64_t unix_seconds) {
  const char* home = std::getenv("HOME");
  if (!home) home = std::getenv("USERPROFILE");
  std::string file = info.file.empty() ? std::string("unknown") : info.file;
  // The message stays out: it may carry text the user typed or spoke. The
  // unit names the thread or command, which are the program's own names.
  std::string log_line = "[unix:" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + "] panic at " + file + ":" +
                         std::to_string(info.line) + ": in " + info.unit + "\n";
  append_private(files.log, log_line);

  nlohmann::ordered_json record;
  record["file"] = reduce_panic_path(file, home ? std::optional<std::string_view>(home) : std::nullopt);
  record["line"] = info.line;
  auto existing = read_all(files.reports);
  if (count_lines(existing ? *existing : std::string()) < kMaxCrashRecords)
    append_private(files.reports, record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  append_private(files.marker, "x");
}

// ---- fatal signals ---------------------------------------------------------------

namespace {
char g_signal_log[4096];
char g_signal_marker[4096];

void write_all(int fd, const char* text, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, text, n);
    if (w <= 0) return;
    text += w;
    n -= std::size_t(w);
  }
}

std::size_t format_unsigned(char* out, unsigned long long v) {
  char tmp[24];
  std::size_t n = 0;
  do {
    tmp[n++] = char('0' + v % 10);
    v /= 10;
  } while (v);
  for (std::size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// Only async-signal-safe calls: open, write, close, time, raise.
void on_fatal_signal(int sig) {
  int fd = ::open(g_signal_log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    char line[96];
    std::size_t n = 0;
    auto put = [&](const char* s) {
      while (*s && n < sizeof line) line[n++] = *s++;
    };
    put("[unix:");
    time_t now = ::time(nullptr);
    n += format_unsigned(line + n, now < 0 ? 0 : static_cast<unsigned long long>(now));
    put("] fatal signal ");
    n += format_unsigned(line + n, static_cast<unsigned long long>(sig));
    put("\n");
    write_all(fd, line, n);
    ::close(fd);
  }
  int mfd = ::open(g_signal_marker, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (mfd >= 0) {
    write_all(mfd, "x", 1);
    ::close(mfd);
  }
  ::raise(sig);  // the handler was reset: the default action ends the process
}

void install_signal_path(const fs::path& log, const fs::path& marker) {
  if (log.string().size() >= sizeof g_signal_log || marker.string().size() >= sizeof g_signal_marker) return;
  std::strcpy(g_signal_log, log.c_str());
  std::strcpy(g_signal_marker, marker.c_str());
  static std::vector<char> alt_stack(1 << 16);
  stack_t ss{};
  ss.ss_sp = alt_stack.data();
  ss.ss_size = alt_stack.size();
  ::sigaltstack(&ss, nullptr);
  struct sigaction sa{};
  sa.sa_handler = on_fatal_signal;
  sa.sa_flags = SA_RESETHAND | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) ::sigaction(sig, &sa, nullptr);
}
}  // namespace

void install_panic_hook(const fs::path& log, const fs::path& marker) {
  CrashFiles files = crash_files(log, marker);
  auto previous = std::make_shared<CrashRecorder>();
  *previous = set_crash_recorder([files, previous](const PanicInfo& info) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    write_crash_record(files, info, secs.count());
    if (*previous) (*previous)(info);
  });
  install_signal_path(log, marker);
}

// ---- the two commands --------------------------------------------------------------

namespace {
// The claim's size, or 0 when it cannot be removed (so it is never counted twice).
std::uint64_t claim_size_and_remove(const fs::path& claim) {
  std::error_code ec;
  auto size = fs::file_size(claim, ec);
  if (ec) return 0;
  if (!fs::remove(claim, ec) || ec) return 0;
  return size;
}
}  // namespace

std::uint64_t CrashReports::count() {
  std::uint64_t total = 0;
  std::error_code ec;
  if (fs::exists(files_.count_claim, ec)) total += claim_size_and_remove(files_.count_claim);
  fs::rename(files_.marker, files_.count_claim, ec);
  if (!ec) total += claim_size_and_remove(files_.count_claim);
  return total;
}

std::vector<records::CrashReport> CrashReports::take() {
  std::string text;
  std::error_code ec;
  if (auto left = read_all(files_.take_claim)) {
    text += *left;
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    fs::remove(files_.take_claim, ec);
  }
  fs::rename(files_.reports, files_.take_claim, ec);
  if (!ec) {
    if (auto claimed = read_all(files_.take_claim)) text += *claimed;
    fs::remove(files_.take_claim, ec);
  }
  std::vector<records::CrashReport> out;
  std::string_view rest = text;
  // A line that does not parse is skipped and does not count toward the limit.
  while (!rest.empty() && out.size() < kMaxCrashRecords) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (auto r = parse_crash_record(line)) out.push_back(std::move(*r));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace bv::desktop
