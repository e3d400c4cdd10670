#include "webview-shell/permissions.hpp"

#include <gtest/gtest.h>

namespace bv::webview_shell {
namespace {
namespace BV_UNITY_ID {

constexpr std::string_view kCommands[] = {"note_put", "note_list", "kept_get", "transcript_bridge_start"};

std::unique_ptr<PermissionAuthority> authority_with(std::vector<WindowCapability> caps) {
  ManifestMap map = shell_manifests();
  map.emplace(std::string(kAppManifestKey), command_manifest(kCommands));
  auto a = std::make_unique<PermissionAuthority>(std::move(map), ResolvedGrants{});
  for (const auto& c : caps) EXPECT_TRUE(a->add_capability(c).has_value()) << c.identifier;
  return a;
}

TEST(PermissionNames, AllowAndDenyFollowTheKebabRule) {
  struct Case {
    std::string_view command, allow, deny;
  } cases[] = {
      {"note_put", "allow-note-put", "deny-note-put"},
      {"kept_get", "allow-kept-get", "deny-kept-get"},
      {"live_compact_window_set_click_through", "allow-live-compact-window-set-click-through",
       "deny-live-compact-window-set-click-through"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allow_permission_for(c.command), c.allow);
    EXPECT_EQ(deny_permission_for(c.command), c.deny);
  }
}

TEST(PermissionNames, CommandManifestHoldsOneAllowAndOneDenyPerCommand) {
  PermissionManifest m = command_manifest(kCommands);
  ASSERT_EQ(m.permissions.size(), 8u);
  EXPECT_FALSE(m.default_set.has_value());
  EXPECT_TRUE(m.sets.empty());
  EXPECT_EQ(m.permissions.begin()->first, "allow-kept-get");
  EXPECT_EQ(m.permissions.rbegin()->first, "deny-transcript-bridge-start");
  const auto& p = m.permissions.at("allow-note-put");
  EXPECT_EQ(p.allow, std::vector<std::string>{"note_put"});
  EXPECT_TRUE(p.deny.empty());
  EXPECT_EQ(m.permissions.at("deny-note-put").deny, std::vector<std::string>{"note_put"});
}

TEST(PermissionNames, IdentifierSyntax) {
  struct Case {
    std::string_view id;
    bool ok;
  } cases[] = {
      {"allow-note-put", true},       {"core:event:allow-listen", true}, {"allow-note_put", false},
      {"Allow-note-put", false},      {"", false},                       {"core::allow-x", false},
      {"-allow", false},              {"allow-", false},                 {"core:event:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_permission_identifier(c.id), c.ok) << c.id;
}

TEST(PermissionNames, GlobMatch) {
  struct Case {
    std::string_view pattern, text;
    bool ok;
  } cases[] = {
      {"main", "main", true},   {"main", "main2", false}, {"main*", "main2", true},
      {"*", "", true},          {"a*c", "abbbc", true},   {"a*c", "abbb", false},
      {"https://x/*", "https://x/a/b", true},             {"https://x/*", "https://y/a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.ok) << c.pattern << " " << c.text;
}

TEST(Authority, GrantsFollowWindowLabelsAndLocalOrigin) {
  auto a = authority_with({
      WindowCapability{"localhost", "", true, {}, {"main", "live-compact"}, {},
                       {"allow-note-put", "allow-note-list", "core:event:allow-listen"}},
      WindowCapability{"reader", "", true, {}, {"kept-ocr"}, {}, {"allow-kept-get"}},
  });
  PageOrigin local{true, ""};
  PageOrigin remote{false, "https://example.com/"};
  struct Case {
    std::string_view key, window;
    PageOrigin origin;
    bool allowed;
  } cases[] = {
      {"note_put", "main", local, true},
      {"note_put", "live-compact", local, true},
      {"note_put", "kept-ocr", local, false},
      {"kept_get", "kept-ocr", local, true},
      {"kept_get", "main", local, false},
      {"note_put", "main", remote, false},
      {"note_put", "unknown", local, false},
      {"plugin:event|listen", "main", local, true},
      {"plugin:event|listen", "kept-ocr", local, false},
      {"plugin:event|emit", "main", local, false},
      {"Note_put", "main", local, false},
      {" note_put", "main", local, false},
      {"note_pu", "main", local, false},
      {"no_such_command", "main", local, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(a->allows(c.key, c.window, c.window, c.origin), c.allowed) << c.key << " from " << c.window;
}

TEST(Authority, FreshAuthorityRefusesEverything) {
  auto a = authority_with({});
  EXPECT_FALSE(a->allows("note_put", "main", "main", PageOrigin{}));
  EXPECT_FALSE(a->allows("plugin:app|version", "main", "main", PageOrigin{}));
}

TEST(Authority, WithoutTheMarkLocalAppCommandsPassButShellOnesStillNeedAGrant) {
  ResolvedGrants grants;
  grants.app_manifest_mark = false;
  PermissionAuthority a(shell_manifests(), grants);
  EXPECT_TRUE(a.allows("anything", "main", "main", PageOrigin{}));
  EXPECT_FALSE(a.allows("anything", "main", "main", PageOrigin{false, "https://x/"}));
  EXPECT_FALSE(a.allows("plugin:app|version", "main", "main", PageOrigin{}));
}

TEST(Authority, DefaultSetsExpandThroughTheUmbrella) {
  auto a = authority_with({WindowCapability{"c", "", true, {}, {"main"}, {}, {"core:default"}}});
  for (std::string_view key : {"plugin:app|version", "plugin:event|listen", "plugin:event|unlisten",
                               "plugin:event|emit", "plugin:event|emit_to"})
    EXPECT_TRUE(a->allows(key, "main", "main", PageOrigin{})) << key;
}

TEST(Authority, GrantedDenyWins) {
  auto a = authority_with({
      WindowCapability{"c", "", true, {}, {"main"}, {}, {"allow-note-put", "deny-note-put", "allow-note-list"}},
  });
  EXPECT_FALSE(a->allows("note_put", "main", "main", PageOrigin{}));
  EXPECT_TRUE(a->allows("note_list", "main", "main", PageOrigin{}));
}

TEST(Authority, RemoteCapabilityMatchesOnlyItsUrls) {
  auto a = authority_with({
      WindowCapability{"r", "", false, {"https://ok.example/*"}, {"main"}, {}, {"allow-note-put"}},
  });
  EXPECT_TRUE(a->allows("note_put", "main", "main", PageOrigin{false, "https://ok.example/page"}));
  EXPECT_FALSE(a->allows("note_put", "main", "main", PageOrigin{false, "https://bad.example/"}));
  EXPECT_FALSE(a->allows("note_put", "main", "main", PageOrigin{true, ""}));
}

TEST(Authority, BadCapabilitiesAreRefusedAndAddNothing) {
  ManifestMap map = shell_manifests();
  map.emplace(std::string(kAppManifestKey), command_manifest(kCommands));
  PermissionAuthority a(std::move(map), ResolvedGrants{});
  struct Case {
    std::string_view permission, error;
  } cases[] = {
      {"allow-note_put", "invalid permission identifier 'allow-note_put'"},
      {"allow-note-pick", "permission 'allow-note-pick' is not defined"},
      {"nope:allow-x", "permission 'nope:allow-x' names an unknown manifest 'nope'"},
  };
  for (const auto& c : cases) {
    auto r = a.add_capability(WindowCapability{"c", "", true, {}, {"main"}, {}, {"allow-note-list", std::string(c.permission)}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  // The good permission listed before the bad one was not kept either.
  EXPECT_FALSE(a.allows("note_list", "main", "main", PageOrigin{}));
}

TEST(Authority, RefusalText) {
  EXPECT_EQ(not_allowed_text("session_token_load"), "Command session_token_load not allowed by ACL");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::webview_shell
