#include "desktop/paths.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/panic.hpp"
#include "base/thread.hpp"

namespace bv::desktop {

std::string_view app_version() { return BV_VERSION; }

namespace {
std::optional<std::filesystem::path> xdg_folder(const char* variable, const char* home_relative) {
  const char* xdg = std::getenv(variable);
  if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / kAppIdentifier;
  const char* home = std::getenv("HOME");
  if (!home) return std::nullopt;
  return std::filesystem::path(home) / home_relative / kAppIdentifier;
}
}  // namespace

std::optional<std::filesystem::path> app_data_dir_path() { return xdg_folder("XDG_DATA_HOME", ".local/share"); }

std::optional<std::filesystem::path> app_cache_dir_path() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }

void stop_startup(std::string_view message, std::string_view detail) {
  std::string line(message);
  if (!detail.empty()) line.append(": ").append(detail);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(1);
}

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view ws = " \t\n\r\f\v";
  auto first = text.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

bool has_hidden_argument(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--hidden") return true;
  return false;
}

std::filesystem::path launcher_program(const std::filesystem::path& read_path) {
  // /proc/self/exe of a program replaced while it runs (an upgrade).
  constexpr std::string_view kDeleted = " (deleted)";
  std::string text = read_path.string();
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  const std::filesystem::path real_path(text);
  const auto folder = real_path.parent_path();
  if (real_path.filename() != "brisvander" || folder.filename() != "brisvander" ||
      folder.parent_path().filename() != "lib")
    return real_path;
  const auto on_path = folder.parent_path().parent_path() / "bin" / "brisvander";
  std::error_code ec;
  if (!std::filesystem::is_symlink(on_path, ec) || !std::filesystem::equivalent(on_path, real_path, ec) || ec)
    return real_path;
  return on_path;
}

std::string desktop_exec_argument(std::string_view program) {
  std::string out = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$') out += "\\\\";
    if (c == '\\') out += "\\\\\\";
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

void spawn_detached(std::string name, std::function<void()> body) {
  try {
    bv::spawn_named(std::move(name), std::move(body)).detach();
  } catch (const std::system_error&) {
    stop_startup("failed to spawn thread");
  }
}

void spawn_unnamed(std::string unit, std::function<void()> body) {
  try {
    std::thread([unit = std::move(unit), body = std::move(body)] { (void)catch_panic(unit, body); }).detach();
  } catch (const std::system_error&) {
    stop_startup("failed to spawn thread");
  }
}

}  // namespace bv::desktop
