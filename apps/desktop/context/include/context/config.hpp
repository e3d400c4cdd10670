#pragma once
// The configuration built into the program: identity, where the front end
// comes from, security settings, packaging and plugin settings. Everything
// the configuration leaves out has the shell's default.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace bv::context {

struct Url {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "/" at least
};
// Absolute URLs of the form scheme://host[:port][/path]; anything else fails.
bv::Result<Url> parse_url(std::string_view text);

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release, without the '-'
  std::string build;  // build metadata, without the '+'
};
bv::Result<SemVer> parse_semver(std::string_view text);
// Precedence order: build metadata is ignored, a pre-release sorts first.
int compare_semver(const SemVer& a, const SemVer& b);

// Either a flag or a list of directive names that keep their policy as is.
using RewriteExemptions = std::variant<bool, std::vector<std::string>>;
bool exempts(const RewriteExemptions& exemptions, std::string_view directive);

struct LocalFileProtocol {
  bool enabled = false;
  std::vector<std::string> allowed_paths;
};

struct SecuritySettings {
  std::string content_policy;
  std::optional<std::string> development_policy;
  bool lock_prototypes = false;
  RewriteExemptions policy_rewrite_exemptions = false;
  LocalFileProtocol local_file_protocol;
  std::optional<std::string> isolation_frame;
  std::optional<std::map<std::string, std::string>> extra_response_headers;
  std::vector<std::string> capabilities;  // declared in the configuration: none
};

struct BuildSettings {
  std::string front_end_dist;  // relative to the configuration's folder; build time only
  Url dev_url;
  bool remove_unused_commands = false;
};

struct AppSettings {
  std::vector<std::string> windows;  // none: every window is made in code
  bool tray_icon = false;
  bool global_api = false;
};

struct PackagingSettings {
  std::vector<std::string> icons;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
  BuildSettings build;
  AppSettings app;
  SecuritySettings security;
  PackagingSettings bundle;
  std::map<std::string, nlohmann::json> plugins;

  // The plugin's settings, or nothing.
  const nlohmann::json* plugin(std::string_view name) const;
};

// The built-in values.
inline constexpr std::string_view kProductName = "Brisvander";
inline constexpr std::string_view kVersion = "0.11.1";
inline constexpr std::string_view kIdentifier = "app.brisvander.desktop";
inline constexpr std::string_view kApiOrigin = "https://api.brisvander.app";
inline constexpr std::string_view kApiSocketOrigin = "wss://api.brisvander.app";
inline constexpr std::string_view kDownloadsOrigin = "https://brisvander-downloads.s3.eu-central-1.amazonaws.com";
// The shell's command channel: its own scheme, and plain HTTP under a local name.
inline constexpr std::string_view kCommandOrigin = "app://localhost";
inline constexpr std::string_view kCommandHttpOrigin = "http://ipc.localhost";
inline constexpr std::string_view kUpdateEndpoint =
    "https://updates.brisvander.app/desktop/{{target}}/{{arch}}/{{current_version}}";

// The page policy; connect-src names the account service's remote origin
// and its socket origin when given (empty: the built-in service, under 'self').
std::string built_in_content_policy(std::string_view account_origin = {}, std::string_view account_socket_origin = {});
std::string built_in_update_pubkey();

// The configuration as compiled in; panics if a built-in value is broken.
AppConfiguration built_in_configuration();

}  // namespace bv::context
