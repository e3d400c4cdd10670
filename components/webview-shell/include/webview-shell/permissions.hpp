#pragma once
// Which window may call which command. Permissions live in manifests; a
// capability names windows and permission identifiers, and adding it to the
// authority turns every command those permissions allow into a grant for
// those windows. Every page call is decided against the grants before it
// reaches the application's dispatcher.
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace bv::webview_shell {

// Key of the application's own manifest in the manifest map. It sorts before
// every key of the shell's manifests, which are lowercase.
inline constexpr std::string_view kAppManifestKey = "__app__";
// Commands of the shell's own modules are invoked under this prefix
// ("plugin:event|listen"), so no such key can equal an application command.
inline constexpr std::string_view kShellCommandPrefix = "plugin:";

struct CommandPermission {
  std::string identifier;
  std::vector<std::string> allow;  // command names
  std::vector<std::string> deny;
};

struct NamedPermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // member identifiers, in order
};

struct PermissionManifest {
  std::optional<NamedPermissionSet> default_set;
  std::map<std::string, CommandPermission> permissions;  // ordered by identifier bytes
  std::map<std::string, NamedPermissionSet> sets;
  std::optional<std::string> global_scope_schema;  // JSON text
};

using ManifestMap = std::map<std::string, PermissionManifest>;

struct GrantEntry {
  bool local = true;              // the page is served by the program itself
  std::string remote_url_pattern;  // only for remote entries
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
};

struct ResolvedGrants {
  std::map<std::string, std::vector<GrantEntry>> allowed;
  std::map<std::string, std::vector<GrantEntry>> denied;
  // Set when the application's own commands need a grant.
  bool app_manifest_mark = true;
};

struct WindowCapability {
  std::string identifier;
  std::string description;
  bool local = true;
  std::vector<std::string> remote_urls;  // patterns, '*' matches any run of characters
  std::vector<std::string> windows;      // label patterns
  std::vector<std::string> webviews;
  std::vector<std::string> permissions;
};

struct PageOrigin {
  bool local = true;
  std::string url;  // the page's URL when remote
};

// "allow-" + the command with '_' turned into '-': note_put -> allow-note-put.
std::string allow_permission_for(std::string_view command);
std::string deny_permission_for(std::string_view command);

// One allow and one deny permission per command, no sets, no default set.
PermissionManifest command_manifest(std::span<const std::string_view> commands);

// The manifests of the shell's own modules: "core" (an umbrella whose default
// set is the modules' default sets), "core:app" (reading the version) and
// "core:event" (listen, unlisten, emit, emit_to).
ManifestMap shell_manifests();

// The key under which a permission of manifest `manifest_key` names
// `command`: the bare name for the application's manifest, otherwise the
// shell prefix, the module ("core:" dropped), '|' and the command.
std::string command_key(std::string_view manifest_key, std::string_view command);

// Identifier syntax: colon-separated segments of lowercase ASCII letters,
// digits and inner hyphens.
bool is_valid_permission_identifier(std::string_view identifier);

// '*' matches any run of characters (possibly empty); all else is literal.
bool glob_match(std::string_view pattern, std::string_view text);

class PermissionAuthority {
 public:
  PermissionAuthority(ManifestMap manifests, ResolvedGrants grants);

  // Resolves every permission of the capability and appends the grants; on
  // an error nothing of this capability is kept.
  bv::Result<void> add_capability(const WindowCapability& capability);

  // The grants that allow the call, or nothing. A granted deny wins.
  std::optional<std::vector<GrantEntry>> decide(std::string_view key, std::string_view window,
                                                std::string_view webview, const PageOrigin& origin) const;

  // The gate's yes or no for one page call (see decide); the shell's own
  // keys are always decided, application keys when the mark is set or the
  // origin is remote.
  bool allows(std::string_view key, std::string_view window, std::string_view webview,
              const PageOrigin& origin) const;

 private:
  mutable std::mutex mutex_;
  ManifestMap manifests_;
  ResolvedGrants grants_;
};

// "Command " + key + " not allowed by ACL"
std::string not_allowed_text(std::string_view key);

}  // namespace bv::webview_shell
