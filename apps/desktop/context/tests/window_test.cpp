// The main window under a real display: the start page comes from the
// packed table, runs under its policy, reaches the back end through the
// bridge and draws; a screenshot of the screen is kept beside the test.
#include <gdk/gdk.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "context/built_front_end.hpp"
#include "context/context.hpp"
#include "dispatch/app_permissions.hpp"
#include "webview-shell/shell.hpp"

namespace {
namespace BV_UNITY_ID {

using namespace bv::context;
namespace ws = bv::webview_shell;

struct Pixels {
  std::size_t dark = 0, light = 0;
};

Pixels count_pixels(GdkPixbuf* shot) {
  Pixels p;
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot), n = gdk_pixbuf_get_n_channels(shot);
  const guchar* px = gdk_pixbuf_read_pixels(shot);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const guchar* q = px + y * stride + x * n;
      if (q[0] < 70 && q[1] < 70 && q[2] < 70) ++p.dark;
      if (q[0] > 240 && q[1] > 240 && q[2] > 240) ++p.light;
    }
  return p;
}

TEST(MainWindow, ShowsTheStartPageFromThePackedTable) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 0);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);

  auto ctx = build_context_on_thread(built_front_end());
  ASSERT_TRUE(ctx) << ctx.error();
  auto shell = ws::Shell::create(shell_config(*ctx));
  ASSERT_TRUE(shell) << shell.error();
  ws::Shell& sh = **shell;

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;  // command, window
  sh.set_dispatcher([&](ws::Invocation&& inv, ws::Reply reply) {
    {
      std::lock_guard lock(mu);
      calls.emplace_back(inv.command, inv.window);
    }
    if (inv.command == "desktop_platform_info") return reply.json(R"({"os":"linux"})"), true;
    reply.error("not in this test");
    return true;
  });
  for (const auto& cap : bv::dispatch::app_capabilities()) ASSERT_TRUE(sh.add_capability(cap));

  auto run = sh.run([&]() -> bv::Result<void> {
    ws::WindowOptions main;
    main.label = "main";
    main.path = "/";
    main.title = "Brisvander";
    main.width = 1280;
    main.height = 800;
    if (auto r = sh.open_window(main); !r) return r;
    const bool called = sh.run_until(
        [&] {
          std::lock_guard lock(mu);
          return !calls.empty();
        },
        std::chrono::seconds(60));
    if (!called) return bv::fail("the start page never reached the back end");
    // The page draws some time after its first call, longer on a busy
    // machine with software rendering: look again until it has drawn.
    // The drawn sign-in text is dark on the light page; the placeholder
    // before the application starts has no dark pixels at all.
    Pixels p;
    std::string why = "no screenshot";
    auto next_look = std::chrono::steady_clock::now();
    const bool drawn = sh.run_until(
        [&] {
          // A look costs a whole-screen copy: a few a second is enough.
          if (std::chrono::steady_clock::now() < next_look) return false;
          next_look = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
          GdkWindow* root = gdk_get_default_root_window();
          GdkPixbuf* shot =
              gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
          if (!shot) return false;
          p = count_pixels(shot);
          const bool done = p.light >= 100000 && p.dark >= 50;
          if (done) gdk_pixbuf_save(shot, "main-window.png", "png", nullptr, nullptr);
          g_object_unref(shot);
          why = p.light < 100000 ? "the page is not drawn" : "the application did not draw its page";
          return done;
        },
        std::chrono::seconds(60));
    if (!drawn) return bv::fail(why);
    sh.quit();
    return {};
  });
  ASSERT_TRUE(run) << run.error();
  std::lock_guard lock(mu);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), (std::pair<std::string, std::string>{"desktop_platform_info", "main"}));
}

}  // namespace BV_UNITY_ID
}  // namespace
