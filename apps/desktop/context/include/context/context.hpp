#pragma once
// The application context: everything the shell learns about the program
// that is not code, made once at start-up from constants of the build.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "context/config.hpp"
#include "context/front_end.hpp"
#include "webview-shell/permissions.hpp"
#include "webview-shell/shell.hpp"

namespace bv::context {

struct PackageDetails {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// RGBA pixels, row after row from the top; the bytes stay in read-only data.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

enum class PagePattern { Plain, Isolated };

struct ApplicationContext {
  AppConfiguration config;
  PackageDetails package;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<Icon> default_window_icon;
  std::optional<Icon> tray_icon;
  PagePattern pattern = PagePattern::Plain;
  std::shared_ptr<webview_shell::PermissionAuthority> authority;
  std::shared_ptr<const FrontEndSource> assets;
  std::optional<std::vector<std::string>> global_scripts;
};

// The program's 32 x 32 icon.
Icon default_icon();

// Builds the context from the constants of the build and the front-end
// tables; panics when a built-in value does not parse.
ApplicationContext generated_context(const FrontEndTables& tables);

// Builds it on a thread of its own with an 8 MiB stack and waits. A panic
// there comes back as the error text; the caller ends the process (101).
using ContextBuilder = std::function<ApplicationContext(const FrontEndTables&)>;
bv::Result<ApplicationContext> build_context_on_thread(const FrontEndTables& tables,
                                                       const ContextBuilder& build = generated_context);

// The shell's asset provider over the front end: every page request goes
// through the file table with its fallbacks and policy.
std::shared_ptr<const webview_shell::AssetProvider> make_asset_provider(const ApplicationContext& context,
                                                                         std::string scheme = "app");

// The shell settings the context fixes: version, assets, authority.
webview_shell::ShellConfig shell_config(const ApplicationContext& context, std::string scheme = "app");

}  // namespace bv::context
