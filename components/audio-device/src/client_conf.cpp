#include "client_conf.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <pwd.h>
#include <regex.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace bv::audio_device {
namespace {

namespace fs = std::filesystem;

// A client.conf of more than this is no one's; what follows is not read.
constexpr std::size_t kMaxFileBytes = 64 * 1024;
constexpr int kMaxIncludeDepth = 8;
constexpr std::size_t kMaxFiles = 64;
// libpulse reads a file 4095 bytes of a line at a time: a longer line's
// rest is read as a line of its own.
constexpr std::size_t kLinePiece = 4095;

constexpr std::string_view kLeadingSpace = " \t\n";
constexpr std::string_view kComments = "#;\n";
constexpr std::string_view kSpace = "\n\r \t";

enum class Found : std::uint8_t { Read, Missing, Unreadable };

struct FileText {
  Found found = Found::Missing;
  std::string text;
};

// A regular file's first kMaxFileBytes; a FIFO or device is never opened
// for reading, so nothing here can block.
FileText read_bounded(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {errno == ENOENT ? Found::Missing : Found::Unreadable, {}};
  FileText out{Found::Unreadable, {}};
  struct stat st{};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.found = Found::Read;
    char buf[8192];
    while (out.text.size() < kMaxFileBytes) {
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxFileBytes - out.text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.text.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

std::string_view strip(std::string_view s) {
  const auto start = s.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kSpace) - start + 1);
}

// The locale's extended regular expression for a yes or a no, which
// libpulse matches beyond its own words; compiled once for a whole read, as
// a file at its bounds holds thousands of such values.
class LocaleAnswer {
 public:
  explicit LocaleAnswer(nl_item item) {
    const char* expr = ::nl_langinfo(item);
    compiled_ = expr != nullptr && *expr != '\0' && ::regcomp(&re_, expr, REG_EXTENDED | REG_NOSUB) == 0;
  }
  ~LocaleAnswer() {
    if (compiled_) ::regfree(&re_);
  }
  LocaleAnswer(const LocaleAnswer&) = delete;
  LocaleAnswer& operator=(const LocaleAnswer&) = delete;

  bool matches(const std::string& value) const {
    return compiled_ && ::regexec(&re_, value.c_str(), 0, nullptr, 0) == 0;
  }

 private:
  regex_t re_{};
  bool compiled_ = false;
};

// An unsigned 32-bit number in C's notation (decimal, 0x hex, 0 octal),
// nothing before or after it.
bool is_size(std::string_view v) {
  if (v.empty() || v.front() == '-' || v.front() == '+' || std::isspace(static_cast<unsigned char>(v.front())) != 0) {
    return false;
  }
  const std::string value(v);
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(value.c_str(), &end, 0);
  return errno == 0 && end != value.c_str() && *end == '\0' && n <= 0xFFFFFFFFul;
}

class Reader {
 public:
  std::optional<std::string> server;

  // A file libpulse's parse opens itself (an include, a ".d" file): one
  // missing reads as empty.
  bool parse_file(const std::string& path, int depth) {
    if (depth > kMaxIncludeDepth || files_ >= kMaxFiles) return false;
    FileText file = read_bounded(path);
    if (file.found == Found::Missing) return true;
    if (file.found != Found::Read) return false;
    return parse_text(path, file.text, depth);
  }

  // False where libpulse's parse of the file stops at a refused line.
  bool parse_text(const std::string& path, std::string_view text, int depth) {
    ++files_;
    while (!text.empty()) {
      const auto newline = text.find('\n');
      const std::size_t take = std::min(newline == std::string_view::npos ? text.size() : newline + 1, kLinePiece);
      std::string_view line = text.substr(0, take);
      text.remove_prefix(take);
      // The line is a C string: it ends at a NUL byte.
      line = line.substr(0, line.find('\0'));
      if (!parse_line(path, line, depth)) return false;
    }
    return true;
  }

  // Each file of the ".d" folder beside `path` that ends in ".conf", in
  // name order; a refused one ends only its own reading.
  void parse_folder(const std::string& path) {
    const std::string dir = path + ".d";
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name(e->d_name);
      if (name.ends_with(".conf") && names.size() < kMaxFiles) names.emplace_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) parse_file(dir + "/" + name, 0);
  }

 private:
  bool parse_line(const std::string& path, std::string_view line, int depth) {
    const auto start = line.find_first_not_of(kLeadingSpace);
    if (start == std::string_view::npos) return true;
    line.remove_prefix(start);
    line = line.substr(0, line.find_first_of(kComments));
    if (line.empty()) return true;
    if (line.starts_with(".include ")) {
      std::string included(strip(line.substr(9)));
      const auto slash = path.rfind('/');
      if (!included.starts_with('/') && slash != std::string::npos) included = path.substr(0, slash) + "/" + included;
      return parse_file(included, depth + 1);
    }
    if (line.front() == '[') {
      // A client's configuration has no properties section.
      return line.size() >= 2 && line.back() == ']' && line.substr(1, line.size() - 2) != "Properties";
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    return assign(strip(line.substr(0, eq)), strip(line.substr(eq + 1)));
  }

  bool assign(std::string_view key, std::string_view value) {
    static constexpr std::array<std::string_view, 6> kTexts = {"daemon-binary",  "extra-arguments",     "default-sink",
                                                               "default-source", "default-dbus-server", "cookie-file"};
    static constexpr std::array<std::string_view, 6> kBooleans = {
        "autospawn", "disable-shm", "enable-shm", "enable-memfd", "auto-connect-localhost", "auto-connect-display"};
    if (key == "default-server") {
      server = value.empty() ? std::nullopt : std::optional<std::string>(value);
      return true;
    }
    if (std::find(kTexts.begin(), kTexts.end(), key) != kTexts.end()) return true;
    if (std::find(kBooleans.begin(), kBooleans.end(), key) != kBooleans.end()) return is_boolean(std::string(value));
    if (key == "shm-size-bytes") return is_size(value);
    return false;
  }

  bool is_boolean(const std::string& value) const {
    for (const char* word : {"y", "t", "yes", "true", "on", "n", "f", "no", "false", "off"}) {
      if (::strcasecmp(value.c_str(), word) == 0) return true;
    }
    return value == "1" || value == "0" || yes_.matches(value) || no_.matches(value);
  }

  std::size_t files_ = 0;
  const LocaleAnswer yes_{YESEXPR};
  const LocaleAnswer no_{NOEXPR};
};

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME")) return std::string(home);
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir != nullptr) {
    return std::string(pw.pw_dir);
  }
  return std::nullopt;
}

// The user's client.conf candidates in libpulse's order; none where there
// is no home to look in.
std::optional<std::vector<std::string>> user_files() {
  if (const char* dir = std::getenv("PULSE_CONFIG_PATH")) return std::vector<std::string>{std::string(dir) + "/client.conf"};
  const auto home = home_dir();
  if (!home) return std::nullopt;
  // libpulse looks in ~/.config whatever XDG_CONFIG_HOME says.
  return std::vector<std::string>{*home + "/.pulse/client.conf", *home + "/.config/pulse/client.conf"};
}

}  // namespace

std::optional<std::string> client_conf_default_server(const fs::path& system_file) {
  std::string path;
  FileText file;
  if (const char* named = std::getenv("PULSE_CLIENTCONFIG")) {
    path = named;
    file = read_bounded(path);
  } else {
    const auto user = user_files();
    if (!user) return std::nullopt;
    for (const auto& candidate : *user) {
      path = candidate;
      file = read_bounded(path);
      if (file.found == Found::Read) break;
    }
    // A user's file that is there and cannot be read stands for the system's.
    if (file.found == Found::Missing) {
      path = system_file.string();
      file = read_bounded(path);
    }
  }
  if (file.found != Found::Read) return std::nullopt;
  Reader reader;
  reader.parse_text(path, file.text, 0);
  reader.parse_folder(path);
  return reader.server;
}

}  // namespace bv::audio_device
