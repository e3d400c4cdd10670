#include "dispatch/app_permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace bv::dispatch {
namespace {
namespace BV_UNITY_ID {

using webview_shell::PageOrigin;
using webview_shell::PermissionAuthority;
using webview_shell::ResolvedGrants;

std::unique_ptr<PermissionAuthority> granted_authority() {
  auto a = std::make_unique<PermissionAuthority>(app_manifests(), ResolvedGrants{});
  EXPECT_TRUE(add_app_capabilities(*a).has_value());
  return a;
}

const std::set<std::string_view> kSessionToken = {"session_token_store",      "session_token_load",
                                                  "session_token_clear",      "keychain_heads_up_needed",
                                                  "keychain_heads_up_done",   "keychain_prepare",
                                                  "keychain_try_again"};
const std::set<std::string_view> kReaderOnly = {"kept_ocr_next",         "kept_ocr_page_image",
                                                "kept_ocr_page_layout",  "kept_ocr_prepared_page",
                                                "kept_ocr_finish",       "kept_ocr_idle"};
const std::set<std::string_view> kShared = {"live_session_runs", "power_low_battery"};

TEST(AppManifest, ThreeHundredPermissionsOneAllowAndOneDenyPerCommand) {
  auto manifests = app_manifests();
  const auto& m = manifests.at(std::string(webview_shell::kAppManifestKey));
  ASSERT_EQ(command_names().size(), 173u);
  EXPECT_TRUE(std::is_sorted(command_names().begin(), command_names().end()));
  EXPECT_EQ(std::set<std::string_view>(command_names().begin(), command_names().end()).size(), 173u);
  ASSERT_EQ(m.permissions.size(), 346u);
  EXPECT_FALSE(m.default_set.has_value());
  EXPECT_TRUE(m.sets.empty());
  EXPECT_EQ(m.permissions.begin()->first, "allow-account-service-address");
  EXPECT_EQ(m.permissions.rbegin()->first, "deny-update-ready");
  for (auto c : command_names()) {
    std::string cmd(c);
    const auto& allow = m.permissions.at(webview_shell::allow_permission_for(c));
    const auto& deny = m.permissions.at(webview_shell::deny_permission_for(c));
    EXPECT_EQ(allow.allow, std::vector<std::string>{cmd});
    EXPECT_TRUE(allow.deny.empty());
    EXPECT_EQ(deny.deny, std::vector<std::string>{cmd});
    EXPECT_TRUE(deny.allow.empty());
  }
  EXPECT_EQ(m.permissions.at("allow-transcript-bridge-provide-cloud-socket").allow,
            std::vector<std::string>{"transcript_bridge_provide_cloud_socket"});
  EXPECT_EQ(m.permissions.at("deny-kept-get").deny, std::vector<std::string>{"kept_get"});
  EXPECT_FALSE(m.permissions.contains("allow-note_put"));
  EXPECT_FALSE(m.permissions.contains("Allow-Note-Put"));
  EXPECT_TRUE(webview_shell::is_valid_permission_identifier("allow-transcript-bridge-provide-cloud-socket"));
}

TEST(AppCapabilities, ListsAndCountsOfTheThreeCapabilities) {
  auto caps = app_capabilities();
  ASSERT_EQ(caps.size(), 3u);
  EXPECT_EQ(caps[0].identifier, "localhost");
  EXPECT_EQ(caps[0].windows, (std::vector<std::string>{"main", "live-compact"}));
  ASSERT_EQ(caps[0].permissions.size(), 163u);
  EXPECT_EQ(caps[0].permissions.front(), "allow-update-check");
  EXPECT_EQ(caps[0].permissions[137], "allow-power-low-battery");
  EXPECT_EQ(caps[0].permissions[138], "allow-account-service-address");
  EXPECT_EQ(caps[0].permissions[139], "allow-desktop-quit");
  EXPECT_EQ(caps[0].permissions[142], "allow-desktop-limits");
  EXPECT_EQ(caps[0].permissions[143], "allow-desktop-set-theme");
  EXPECT_EQ(caps[0].permissions[144], "allow-live-session-checkpoint");
  EXPECT_EQ(caps[0].permissions[146], "allow-live-session-end-mark");
  EXPECT_EQ(caps[0].permissions[147], "allow-live-session-recover");
  EXPECT_EQ(caps[0].permissions[148], "allow-sound-check-play");
  EXPECT_EQ(std::vector<std::string>(caps[0].permissions.end() - 3, caps[0].permissions.end()),
            (std::vector<std::string>{"core:app:allow-version", "core:event:allow-listen", "core:event:allow-unlisten"}));
  EXPECT_EQ(caps[1].identifier, "session-token");
  EXPECT_EQ(caps[1].windows, std::vector<std::string>{"main"});
  EXPECT_EQ(caps[1].permissions.size(), 7u);
  EXPECT_EQ(caps[2].identifier, "kept-ocr-reader");
  EXPECT_EQ(caps[2].windows, std::vector<std::string>{"kept-ocr"});
  EXPECT_EQ(caps[2].permissions.size(), 8u);
  for (const auto& c : caps) {
    EXPECT_TRUE(c.local);
    EXPECT_TRUE(c.description.empty());
    EXPECT_TRUE(c.webviews.empty());
  }

  // Together they name every allow permission, the shared two twice, no deny.
  std::multiset<std::string> named;
  for (const auto& c : caps)
    for (const auto& p : c.permissions)
      if (!p.starts_with("core:")) named.insert(p);
  EXPECT_EQ(named.size(), 175u);
  for (auto cmd : command_names()) {
    std::string allow = webview_shell::allow_permission_for(cmd);
    EXPECT_EQ(named.count(allow), kShared.contains(cmd) ? 2u : 1u) << cmd;
  }
  EXPECT_TRUE(std::none_of(named.begin(), named.end(), [](const std::string& p) { return p.starts_with("deny-"); }));
}

TEST(AppCapabilities, WhatEachWindowMayCall) {
  auto a = granted_authority();
  PageOrigin local{true, ""};
  std::map<std::string, int> counts;
  for (std::string_view window : {"main", "live-compact", "kept-ocr"}) {
    for (auto cmd : command_names()) {
      bool allowed = a->allows(cmd, window, window, local);
      counts[std::string(window)] += allowed;
      bool expected;
      if (window == "kept-ocr") {
        expected = kReaderOnly.contains(cmd) || kShared.contains(cmd);
      } else {
        expected = !kReaderOnly.contains(cmd) && (window == "main" || !kSessionToken.contains(cmd));
      }
      EXPECT_EQ(allowed, expected) << cmd << " from " << window;
    }
  }
  EXPECT_EQ(counts["main"], 167);
  EXPECT_EQ(counts["live-compact"], 160);
  EXPECT_EQ(counts["kept-ocr"], 8);

  struct Case {
    std::string_view key, window;
    bool allowed;
  } shell_calls[] = {
      {"plugin:app|version", "main", true},         {"plugin:event|listen", "live-compact", true},
      {"plugin:event|unlisten", "main", true},      {"plugin:event|listen", "kept-ocr", false},
      {"plugin:app|version", "kept-ocr", false},    {"plugin:event|emit", "main", false},
      {"plugin:event|emit_to", "main", false},      {"note_list", "some-other-window", false},
      {"Note_list", "main", false},                 {"note_list ", "main", false},
  };
  for (const auto& c : shell_calls) EXPECT_EQ(a->allows(c.key, c.window, c.window, local), c.allowed) << c.key;
  EXPECT_FALSE(a->allows("note_list", "main", "main", PageOrigin{false, "https://example.com/"}));
}

TEST(AppCapabilities, FreshAuthorityRefusesEveryCommand) {
  PermissionAuthority a(app_manifests(), ResolvedGrants{});
  for (auto cmd : command_names()) EXPECT_FALSE(a.allows(cmd, "main", "main", PageOrigin{})) << cmd;
  EXPECT_FALSE(a.allows("plugin:event|listen", "main", "main", PageOrigin{}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::dispatch
