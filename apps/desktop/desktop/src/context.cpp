#include "desktop/context.hpp"

#include "context/built_front_end.hpp"
#include "context/context.hpp"
#include "desktop/paths.hpp"

namespace bv::desktop {

std::string_view frontend_package_manifest() {
  static const std::string manifest = std::string(R"({"name":"brisvander-frontend","private":true,"version":")") +
                                      std::string(app_version()) + "\"}";
  return manifest;
}

AppContext generated_context() {
  context::ApplicationContext built = context::generated_context(context::built_front_end());
  AppContext ctx;
  if (auto data = app_data_dir_path())
    ctx.account_address = account::read_service_address(*data, account::program_address_rules());
  if (!ctx.account_address.built_in)
    built.config.security.content_policy =
        context::built_in_content_policy(ctx.account_address.origin, account::socket_origin(ctx.account_address));
  const auto& v = built.package.version;
  ctx.version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) ctx.version += "-" + v.pre;
  ctx.product_name = built.package.name;
  ctx.authority = built.authority;
  ctx.assets = context::make_asset_provider(built);
  if (built.default_window_icon) {
    const auto& icon = *built.default_window_icon;
    ctx.window_icon = WindowIcon{icon.width, icon.height, {icon.rgba.begin(), icon.rgba.end()}};
  }
  return ctx;
}

}  // namespace bv::desktop
