#include "webview-shell/permissions.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace bv::webview_shell {

namespace {

std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

CommandPermission permission(std::string identifier, std::vector<std::string> allow,
                             std::vector<std::string> deny = {}) {
  return CommandPermission{std::move(identifier), std::move(allow), std::move(deny)};
}

// A module manifest: allow and deny per operation, the given allows as default.
PermissionManifest module_manifest(std::span<const std::string_view> operations,
                                   std::span<const std::string_view> default_allows) {
  PermissionManifest m = command_manifest(operations);
  NamedPermissionSet def{"default", "", {}};
  for (auto op : default_allows) def.permissions.push_back(allow_permission_for(op));
  m.default_set = std::move(def);
  return m;
}

struct Split {
  std::string key;
  std::string name;
};

Split split_identifier(std::string_view identifier) {
  auto colon = identifier.rfind(':');
  if (colon == std::string_view::npos) return {std::string(kAppManifestKey), std::string(identifier)};
  return {std::string(identifier.substr(0, colon)), std::string(identifier.substr(colon + 1))};
}

bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return glob_match(p, label); });
}

}  // namespace

std::string allow_permission_for(std::string_view command) { return "allow-" + kebab(command); }
std::string deny_permission_for(std::string_view command) { return "deny-" + kebab(command); }

PermissionManifest command_manifest(std::span<const std::string_view> commands) {
  PermissionManifest m;
  for (auto c : commands) {
    std::string allow = allow_permission_for(c);
    std::string deny = deny_permission_for(c);
    m.permissions.emplace(allow, permission(allow, {std::string(c)}));
    m.permissions.emplace(deny, permission(deny, {}, {std::string(c)}));
  }
  return m;
}

ManifestMap shell_manifests() {
  ManifestMap map;
  static constexpr std::string_view kAppOps[] = {"version"};
  static constexpr std::string_view kEventOps[] = {"listen", "unlisten", "emit", "emit_to"};
  map.emplace("core:app", module_manifest(kAppOps, kAppOps));
  map.emplace("core:event", module_manifest(kEventOps, kEventOps));
  PermissionManifest umbrella;
  umbrella.default_set = NamedPermissionSet{"default", "", {"core:app:default", "core:event:default"}};
  map.emplace("core", std::move(umbrella));
  return map;
}

std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifestKey) return std::string(command);
  std::string_view module = manifest_key;
  if (module.starts_with("core:")) module.remove_prefix(5);
  return fmt::format("{}{}|{}", kShellCommandPrefix, module, command);
}

bool is_valid_permission_identifier(std::string_view id) {
  if (id.empty() || id.size() > 256) return false;
  std::size_t start = 0;
  while (true) {
    auto end = id.find(':', start);
    std::string_view seg = id.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg.front() == '-' || seg.back() == '-') return false;
    for (char c : seg) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with one backtrack point; linear in practice.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

PermissionAuthority::PermissionAuthority(ManifestMap manifests, ResolvedGrants grants)
    : manifests_(std::move(manifests)), grants_(std::move(grants)) {}

bv::Result<void> PermissionAuthority::add_capability(const WindowCapability& cap) {
  std::lock_guard lock(mutex_);
  std::vector<GrantEntry> entries;
  if (cap.local) {
    entries.push_back(GrantEntry{true, "", cap.windows, cap.webviews});
  } else {
    for (const auto& url : cap.remote_urls) entries.push_back(GrantEntry{false, url, cap.windows, cap.webviews});
  }
  // Collected first so that a failing identifier leaves the grants untouched.
  std::vector<std::pair<std::string, bool>> keys;  // command key, denied
  std::vector<std::string> seen_sets;

  auto resolve = [&](auto&& self, const std::string& identifier, int depth) -> bv::Result<void> {
    if (!is_valid_permission_identifier(identifier))
      return bv::fail(fmt::format("invalid permission identifier '{}'", identifier));
    if (depth > 16) return bv::fail(fmt::format("permission set '{}' nests too deeply", identifier));
    Split s = split_identifier(identifier);
    auto m = manifests_.find(s.key);
    if (m == manifests_.end())
      return bv::fail(fmt::format("permission '{}' names an unknown manifest '{}'", identifier, s.key));
    const PermissionManifest& manifest = m->second;
    const NamedPermissionSet* set = nullptr;
    if (s.name == "default") {
      if (!manifest.default_set) return {};
      set = &*manifest.default_set;
    } else if (auto it = manifest.sets.find(s.name); it != manifest.sets.end()) {
      set = &it->second;
    }
    if (set) {
      for (const auto& member : set->permissions) {
        std::string full = member.find(':') == std::string::npos && s.key != kAppManifestKey
                               ? s.key + ":" + member
                               : member;
        if (auto r = self(self, full, depth + 1); !r) return r;
      }
      return {};
    }
    auto p = manifest.permissions.find(s.name);
    if (p == manifest.permissions.end())
      return bv::fail(fmt::format("permission '{}' is not defined", identifier));
    for (const auto& c : p->second.allow) keys.emplace_back(command_key(s.key, c), false);
    for (const auto& c : p->second.deny) keys.emplace_back(command_key(s.key, c), true);
    return {};
  };

  for (const auto& id : cap.permissions) {
    if (auto r = resolve(resolve, id, 0); !r) return r;
  }
  for (const auto& [key, denied] : keys) {
    auto& target = denied ? grants_.denied[key] : grants_.allowed[key];
    target.insert(target.end(), entries.begin(), entries.end());
  }
  return {};
}

std::optional<std::vector<GrantEntry>> PermissionAuthority::decide(std::string_view key, std::string_view window,
                                                                   std::string_view webview,
                                                                   const PageOrigin& origin) const {
  std::lock_guard lock(mutex_);
  auto matching = [&](const std::vector<GrantEntry>& list) {
    std::vector<GrantEntry> out;
    for (const auto& e : list) {
      bool context = origin.local ? e.local : (!e.local && glob_match(e.remote_url_pattern, origin.url));
      if (!context) continue;
      if (label_matches(e.windows, window) || label_matches(e.webviews, webview)) out.push_back(e);
    }
    return out;
  };
  std::string k(key);
  if (auto d = grants_.denied.find(k); d != grants_.denied.end() && !matching(d->second).empty())
    return std::nullopt;
  auto a = grants_.allowed.find(k);
  if (a == grants_.allowed.end()) return std::nullopt;
  auto out = matching(a->second);
  if (out.empty()) return std::nullopt;
  return out;
}

bool PermissionAuthority::allows(std::string_view key, std::string_view window, std::string_view webview,
                                 const PageOrigin& origin) const {
  bool shell_key = key.starts_with(kShellCommandPrefix);
  bool mark;
  {
    std::lock_guard lock(mutex_);
    mark = grants_.app_manifest_mark;
  }
  if (!shell_key && !mark && origin.local) return true;
  return decide(key, window, webview, origin).has_value();
}

std::string not_allowed_text(std::string_view key) { return fmt::format("Command {} not allowed by ACL", key); }

}  // namespace bv::webview_shell
