#pragma once
// The application's commands as the permission authority knows them: one
// allow and one deny permission per command, and the three capabilities that
// give the windows "main", "live-compact" and "kept-ocr" their commands.
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "webview-shell/permissions.hpp"

namespace bv::dispatch {

inline constexpr std::size_t kCommandCount = 173;
inline constexpr std::size_t kLocalhostCommandCount = 160;

// The 160 command names, in byte order.
std::span<const std::string_view> command_names();
bool is_command_name(std::string_view name);

// The allow permissions of the "localhost" capability, in grant order.
std::span<const std::string_view> localhost_command_permissions();

// The shell's manifests plus the application's own (320 permissions).
webview_shell::ManifestMap app_manifests();

// "localhost", "session-token" and "kept-ocr-reader", in the order setup adds them.
std::vector<webview_shell::WindowCapability> app_capabilities();

// Adds the three in order; the first refusal stops and is returned.
bv::Result<void> add_app_capabilities(webview_shell::PermissionAuthority& authority);

}  // namespace bv::dispatch
