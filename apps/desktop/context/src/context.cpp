#include "context/context.hpp"

#include <array>
#include <cstdio>
#include <fmt/format.h>

#include "base/panic.hpp"
#include "base/thread.hpp"
#include "dispatch/app_permissions.hpp"

namespace bv::context {

namespace {

constexpr std::uint32_t kIconSide = 32;

// The product mark: an indigo rounded square with a white ring, drawn once
// at compile time so the pixels sit in read-only data.
constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> make_icon() {
  std::array<std::uint8_t, kIconSide * kIconSide * 4> px{};
  for (std::uint32_t y = 0; y < kIconSide; ++y) {
    for (std::uint32_t x = 0; x < kIconSide; ++x) {
      const int dx = 2 * static_cast<int>(x) - 31, dy = 2 * static_cast<int>(y) - 31;  // doubled, centred
      const int cx = dx < 0 ? -dx : dx, cy = dy < 0 ? -dy : dy;
      const int ox = cx > 20 ? cx - 20 : 0, oy = cy > 20 ? cy - 20 : 0;
      const bool inside = ox * ox + oy * oy <= 121;
      const int r2 = dx * dx + dy * dy;
      const bool ring = r2 >= 12 * 12 && r2 <= 18 * 18;
      std::uint8_t* p = &px[(y * kIconSide + x) * 4];
      if (!inside) continue;  // transparent corners
      if (ring) {
        p[0] = p[1] = p[2] = 255;
      } else {
        p[0] = 0x4f;
        p[1] = 0x46;
        p[2] = 0xe5;
      }
      p[3] = 255;
    }
  }
  return px;
}

constexpr auto kIconPixels = make_icon();

constexpr std::string_view kDescription =
    "Brisvander listens alongside live conversations on this computer: it transcribes both sides, notices the "
    "questions asked and drafts answers from the user's own notes, documents and code, with everything kept on "
    "this computer unless the user chooses otherwise.";

// Serves shell page requests from the file table.
class TableAssets final : public webview_shell::AssetProvider {
 public:
  TableAssets(std::shared_ptr<const FrontEndSource> source, SecuritySettings security, std::string origin)
      : server_(std::move(source), std::move(security), std::move(origin)) {}

  std::optional<webview_shell::Asset> fetch(std::string_view path) const override {
    std::string address = server_.origin();
    if (!path.starts_with('/')) address += '/';
    address += path;
    FrontEndResponse r = server_.serve_front_end(address);
    webview_shell::Asset a;
    a.status = r.status;
    a.bytes.assign(r.body.begin(), r.body.end());
    for (auto& [name, value] : r.headers) {
      if (name == "Content-Type") a.mime_type = value;
      else a.headers.add(name, value);
    }
    return a;
  }

 private:
  FrontEndServer server_;
};

}  // namespace

Icon default_icon() { return Icon{kIconSide, kIconSide, std::span<const std::uint8_t>(kIconPixels)}; }

ApplicationContext generated_context(const FrontEndTables& tables) {
  ApplicationContext ctx;
  ctx.config = built_in_configuration();
  ctx.assets = std::make_shared<EmbeddedFrontEnd>(tables);
  auto version = parse_semver(kVersion);
  if (!version) bv::panic("package version does not parse: " + version.error());
  ctx.package = PackageDetails{std::string(kProductName), std::move(*version), "", std::string(kDescription),
                               "brisvander-desktop"};
  ctx.authority =
      std::make_shared<webview_shell::PermissionAuthority>(dispatch::app_manifests(), webview_shell::ResolvedGrants{});
  ctx.default_window_icon = default_icon();
  return ctx;
}

bv::Result<ApplicationContext> build_context_on_thread(const FrontEndTables& tables, const ContextBuilder& build) {
  std::optional<ApplicationContext> built;
  std::string failure;
  const bool ran = bv::run_on_thread_with_stack("context", 8u << 20, [&] {
    auto r = bv::catch_panic("generated context", [&] { return build(tables); });
    if (r) built = std::move(*r);
    else failure = r.error().message;
  });
  if (!ran) bv::panic("unable to create thread with 8MiB stack");
  if (!built) return bv::fail("the generated context panicked during creation: " + failure);
  return std::move(*built);
}

std::shared_ptr<const webview_shell::AssetProvider> make_asset_provider(const ApplicationContext& context,
                                                                         std::string scheme) {
  return std::make_shared<TableAssets>(context.assets, context.config.security, scheme + "://localhost");
}

webview_shell::ShellConfig shell_config(const ApplicationContext& context, std::string scheme) {
  webview_shell::ShellConfig c;
  c.scheme = scheme;
  c.version = context.config.version;
  c.assets = make_asset_provider(context, scheme);
  c.authority = context.authority;
  return c;
}

}  // namespace bv::context
