#include "desktop/context.hpp"

#include <cmath>

#include "desktop/paths.hpp"
#include "webview-shell/memory_assets.hpp"

namespace bv::desktop {

namespace {
constexpr std::string_view kPlaceholderPage = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Brisvander</title>
<style>
html,body{margin:0;height:100%;font-family:sans-serif;background:#14213d;color:#f5f5f5}
main{display:flex;flex-direction:column;align-items:center;justify-content:center;height:100%}
h1{font-size:48px;margin:0 0 12px}
p{font-size:18px;color:#c9d1e0}
</style></head>
<body><main><h1>Brisvander</h1><p>The assistant is ready. The full interface is on its way.</p></main></body></html>
)html";
}  // namespace

std::string_view frontend_package_manifest() {
  static const std::string manifest = std::string(R"({"name":"brisvander-frontend","private":true,"version":")") +
                                      std::string(app_version()) + "\"}";
  return manifest;
}

WindowIcon draw_app_icon(std::uint32_t size) {
  WindowIcon icon{size, size, std::vector<std::uint8_t>(std::size_t(size) * size * 4, 0)};
  const float c = size / 2.0f;
  const float outer = size * 0.46f;
  const float inner = size * 0.20f;
  for (std::uint32_t y = 0; y < size; ++y)
    for (std::uint32_t x = 0; x < size; ++x) {
      float d = std::hypot(x + 0.5f - c, y + 0.5f - c);
      std::uint8_t* px = &icon.rgba[(std::size_t(y) * size + x) * 4];
      if (d <= inner) {
        px[0] = 245, px[1] = 245, px[2] = 245, px[3] = 255;
      } else if (d <= outer) {
        px[0] = 20, px[1] = 33, px[2] = 61, px[3] = 255;
      }
    }
  return icon;
}

AppContext generated_context() {
  AppContext ctx;
  ctx.version = std::string(app_version());
  std::map<std::string, webview_shell::MemoryAssets::File> files;
  files["/"] = {std::string(kPlaceholderPage), "text/html"};
  files["/index.html"] = {std::string(kPlaceholderPage), "text/html"};
  ctx.assets = std::make_shared<webview_shell::MemoryAssets>(std::move(files));
  ctx.window_icon = draw_app_icon(64);
  return ctx;
}

}  // namespace bv::desktop
