#include <gtest/gtest.h>

#include <thread>

#include "base/base64.hpp"
#include "base/panic.hpp"
#include "context/built_front_end.hpp"
#include "context/context.hpp"
#include "dispatch/app_permissions.hpp"
#include "support.hpp"

namespace {
namespace BV_UNITY_ID {

using namespace bv::context;

TEST(SemVer, ParsesAndComparesByPrecedence) {
  struct Case {
    std::string_view a, b;
    int order;
  };
  const Case cases[] = {{"0.11.1", "0.11.2", -1}, {"0.11.1", "0.12.0", -1}, {"0.11.1", "0.11.0", 1},
                        {"0.11.1", "0.11.1+build.5", 0}, {"1.0.0-alpha", "1.0.0", -1},
                        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-beta.2", "1.0.0-beta.11", -1},
                        {"1.0.0-rc.1", "1.0.0-beta", 1}, {"10.0.0", "9.99.99", 1}};
  for (const auto& c : cases) {
    auto a = parse_semver(c.a), b = parse_semver(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(compare_semver(*a, *b), c.order) << c.a << " vs " << c.b;
  }
  for (std::string_view bad : {"", "0.11", "0.11.1.2", "01.1.1", "a.b.c", "1.0.0-", "1.0.0-01", "1..0", "-1.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  auto v = parse_semver("2.3.4-rc.1+sha.9");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->pre, "rc.1");
  EXPECT_EQ(v->build, "sha.9");
}

TEST(Url, ParsesTheDevelopmentAddressAndRefusesBrokenOnes) {
  auto u = parse_url("http://localhost:5173/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->host, "localhost");
  EXPECT_EQ(u->port, 5173);
  EXPECT_EQ(u->path, "/");
  for (std::string_view bad : {"localhost:5173", "http://", "http://host:99999/", "http://host:x/", "://x"})
    EXPECT_FALSE(parse_url(bad)) << bad;
}

TEST(Configuration, UpdaterIsTheOnlyPluginWithItsKeyAndEndpoint) {
  const auto c = built_in_configuration();
  EXPECT_EQ(c.product_name, "Brisvander");
  EXPECT_EQ(c.version, "0.11.1");
  EXPECT_EQ(c.plugins.size(), 1u);
  EXPECT_EQ(c.plugin("dialog"), nullptr);
  const auto* up = c.plugin("updater");
  ASSERT_NE(up, nullptr);
  std::vector<std::string> keys;
  for (auto it = up->begin(); it != up->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));
  ASSERT_EQ((*up)["endpoints"].size(), 1u);
  const std::string endpoint = (*up)["endpoints"][0];
  EXPECT_EQ(endpoint.size(), 78u);
  EXPECT_TRUE(endpoint.starts_with("https://"));
  EXPECT_TRUE(endpoint.ends_with("/desktop/{{target}}/{{arch}}/{{current_version}}"));
  EXPECT_EQ((*up)["windows"], (nlohmann::json{{"installMode", "passive"}}));

  const std::string pubkey = (*up)["pubkey"];
  EXPECT_EQ(pubkey.size(), 152u);
  auto file = bv::base64_decode(pubkey);
  ASSERT_TRUE(file);
  const std::string text(file->begin(), file->end());
  ASSERT_EQ(text.size(), 114u);
  EXPECT_EQ(text.find('\n'), 56u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_TRUE(text.starts_with("untrusted comment: "));
  auto key = bv::base64_decode(text.substr(57, 56));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');

  EXPECT_TRUE(c.app.windows.empty());
  EXPECT_TRUE(c.security.capabilities.empty());
  EXPECT_FALSE(c.security.lock_prototypes);
  EXPECT_FALSE(exempts(c.security.policy_rewrite_exemptions, "style-src"));
  EXPECT_EQ(c.bundle.icons.size(), 5u);
}

TEST(Context, BuiltOnItsOwnThreadWithTheFixedMembers) {
  auto ctx = build_context_on_thread(fixture_front_end());
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_EQ(ctx->package.name, "Brisvander");
  EXPECT_EQ(ctx->package.package_name, "brisvander-desktop");
  EXPECT_EQ(compare_semver(ctx->package.version, *parse_semver("0.11.1")), 0);
  EXPECT_TRUE(ctx->package.authors.empty());
  EXPECT_FALSE(ctx->app_icon);
  EXPECT_FALSE(ctx->tray_icon);
  EXPECT_FALSE(ctx->global_scripts);
  EXPECT_EQ(ctx->pattern, PagePattern::Plain);
  ASSERT_TRUE(ctx->default_window_icon);
  EXPECT_EQ(ctx->default_window_icon->width, 32u);
  EXPECT_EQ(ctx->default_window_icon->height, 32u);
  EXPECT_EQ(ctx->default_window_icon->rgba.size(), 4096u);
  EXPECT_EQ(ctx->default_window_icon->rgba.data(), default_icon().rgba.data());  // referred to, not copied

  // No command is allowed until the windows get their capabilities.
  const bv::webview_shell::PageOrigin own;
  EXPECT_FALSE(ctx->authority->allows("desktop_platform_info", "main", "main", own));
  ASSERT_TRUE(bv::dispatch::add_app_capabilities(*ctx->authority));
  EXPECT_TRUE(ctx->authority->allows("desktop_platform_info", "main", "main", own));
  EXPECT_FALSE(ctx->authority->allows("desktop_platform_info", "nobody", "nobody", own));

  ctx->assets->prepare();
  EXPECT_EQ(ctx->assets->entries().size(), EmbeddedFrontEnd(fixture_front_end()).entries().size());
}

TEST(Context, TheBuiltFrontEndServesItsStartPageWithEveryKeyFound) {
  EmbeddedFrontEnd fe(built_front_end());
  ASSERT_FALSE(fe.entries().empty());
  std::size_t scripts = 0;
  for (const auto& e : fe.entries()) {
    EXPECT_TRUE(fe.read_file(e.key)) << e.key;
    EXPECT_EQ(fe.tables().files.find(e.key), &e);
    if (e.key.ends_with(".js")) ++scripts;
    if (e.key.ends_with(".html")) {
      EXPECT_NE(fe.tables().page_hash_sources.find(e.key), nullptr) << e.key;
    }
  }
  EXPECT_EQ(fe.tables().global_hash_sources.size(), scripts);
  auto ctx = generated_context(built_front_end());
  auto provider = make_asset_provider(ctx);
  auto page = provider->fetch("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->mime_type, "text/html");
  const std::string body(page->bytes.begin(), page->bytes.end());
  EXPECT_NE(body.find("<div id=\"root\""), std::string::npos);
  EXPECT_TRUE(page->headers.get("content-security-policy"));
  auto script = provider->fetch("/live/compact");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->mime_type, "text/html");
}

TEST(Context, APanicWhileBuildingComesBackAsTheNotice) {
  std::thread::id builder_thread;
  auto failed = build_context_on_thread(fixture_front_end(), [&](const FrontEndTables&) -> ApplicationContext {
    builder_thread = std::this_thread::get_id();
    bv::panic("version does not parse");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "the generated context panicked during creation: version does not parse");
  EXPECT_NE(builder_thread, std::this_thread::get_id());
}

}  // namespace BV_UNITY_ID
}  // namespace
