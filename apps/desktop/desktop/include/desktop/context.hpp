#pragma once
// What the shell takes from the application context (the built-in
// configuration with the embedded front end).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/address.hpp"
#include "webview-shell/shell.hpp"

namespace bv::desktop {

struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // rows from the top, four bytes a pixel
};

struct AppContext {
  std::string version;
  std::string product_name = "Brisvander";
  std::shared_ptr<const webview_shell::AssetProvider> assets;
  std::shared_ptr<webview_shell::PermissionAuthority> authority;
  std::optional<WindowIcon> window_icon;
  // The account-service setting as read at start; the page policy names it.
  account::ServiceAddress account_address;
};

// Builds the context from the embedded front end; desktop_main runs it on a
// thread with an 8 MiB stack.
AppContext generated_context();

// The front-end package manifest (JSON) built into the program.
std::string_view frontend_package_manifest();

}  // namespace bv::desktop
