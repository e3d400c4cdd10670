#pragma once
// The application context: the configuration built into the program with
// the front end it serves. Until the embedded front-end tables are wired in,
// generated_context() serves one placeholder root page from memory; the
// embedded tables replace the asset provider and nothing else changes.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::optional<WindowIcon> window_icon;
};

// Builds the context; desktop_main runs it on a thread with an 8 MiB stack.
AppContext generated_context();

// The front-end package manifest (JSON) built into the program.
std::string_view frontend_package_manifest();

// The program's icon, drawn at the given size.
WindowIcon draw_app_icon(std::uint32_t size);

}  // namespace bv::desktop
