// The tray as a desktop's status area sees it: a watcher and host of the
// test's own on the session bus take the item the tray registers, read its
// properties and menu, and click it as a tray does; the main window answers.
// Where no watcher runs, GTK's status icon stands in for the item.
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "desktop/app.hpp"
#include "internal.hpp"
#include "status_notifier.hpp"
#include "temp_dir.hpp"
#include "tray_host.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using testing::TrayHost;

constexpr const char* kItem = "org.kde.StatusNotifierItem";
constexpr const char* kMenu = "com.canonical.dbusmenu";

class TrayItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      GTEST_SKIP() << "needs a display and a session bus (run under xvfb-run -a dbus-run-session)";
    auto made = webview_shell::Shell::create({});
    ASSERT_TRUE(made) << made.error();
    shell_ = std::move(*made);
    // A 2 x 2 icon whose pixels tell their bytes apart.
    icon_ = WindowIcon{2, 2, {10, 20, 30, 255, 40, 50, 60, 128, 70, 80, 90, 0, 1, 2, 3, 4}};
    ASSERT_TRUE(detail::build_tray(*shell_, icon_));
  }

  // Runs fn on a thread of its own while the shell's loop turns: the item
  // answers on that loop.
  template <class F>
  auto beside_loop(F fn) {
    auto future = std::async(std::launch::async, std::move(fn));
    EXPECT_TRUE(shell_->run_until([&] { return future.wait_for(0s) == std::future_status::ready; }, 60s));
    return future.get();
  }

  std::optional<TrayHost::Item> registered(TrayHost& host) {
    std::optional<TrayHost::Item> item;
    EXPECT_TRUE(shell_->run_until([&] { return (item = host.wait_for_item(0ms)).has_value(); }, 30s));
    return item;
  }

  // Whether GTK's status icon, the item's stand-in, is shown.
  static bool stand_in_visible() {
    GtkStatusIcon* icon = detail::tray_status_icon();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    return icon && gtk_status_icon_get_visible(icon) == TRUE;
    G_GNUC_END_IGNORE_DEPRECATIONS
  }

  bool main_visible() {
    GtkWindow* w = detail::main_gtk_window();
    return w && gtk_widget_get_visible(GTK_WIDGET(w));
  }

  void open_hidden_main() {
    ASSERT_TRUE(open_main_window(*shell_));
    ASSERT_TRUE(shell_->run_until([&] { return main_visible(); }, 30s));
    ASSERT_TRUE(shell_->hide_window("main"));
    ASSERT_FALSE(main_visible());
  }

  // A call, then one more that the item answers only after the first one's
  // work is done (it takes calls in order on its loop).
  void call_and_settle(TrayHost& host, const TrayHost::Item& item, const char* interface, const char* method,
                       GVariant* args, const std::string& path = {}) {
    beside_loop([&] {
      std::string error;
      GVariant* reply = host.call(item, interface, method, args, &error, path);
      EXPECT_NE(reply, nullptr) << method << ": " << error;
      if (reply) g_variant_unref(reply);
      GVariant* marker = host.property(item, kItem, "Status");
      if (marker) g_variant_unref(marker);
      return 0;
    });
  }

  testing::TempDir dir_;
  WindowIcon icon_;
  std::unique_ptr<webview_shell::Shell> shell_;
};

TEST_F(TrayItemTest, ALeftClickOnTheItemBringsTheHiddenWindowBack) {
  TrayHost host(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(host.ready());
  auto item = registered(host);
  ASSERT_TRUE(item);
  // Not a menu: the tray sends a left click to the program.
  GVariant* is_menu = beside_loop([&] { return host.property(*item, kItem, "ItemIsMenu"); });
  ASSERT_NE(is_menu, nullptr);
  EXPECT_FALSE(g_variant_get_boolean(is_menu));
  g_variant_unref(is_menu);

  open_hidden_main();
  ::testing::internal::CaptureStderr();
  setenv("BRISVANDER_DIAGNOSTICS", "1", 1);
  call_and_settle(host, *item, kItem, "Activate", g_variant_new("(ii)", 10, 10));
  unsetenv("BRISVANDER_DIAGNOSTICS");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(shell_->run_until([&] { return main_visible(); }, 30s));
  EXPECT_NE(err.find("[TI-02] \n"), std::string::npos) << err;

  // A middle click and a scroll do nothing.
  ASSERT_TRUE(shell_->hide_window("main"));
  call_and_settle(host, *item, kItem, "SecondaryActivate", g_variant_new("(ii)", 10, 10));
  call_and_settle(host, *item, kItem, "Scroll", g_variant_new("(is)", 1, "vertical"));
  EXPECT_FALSE(main_visible());
}

TEST_F(TrayItemTest, TheItemCarriesTheLookAndTheMenuOfTheTray) {
  TrayHost host(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(host.ready());
  auto item = registered(host);
  ASSERT_TRUE(item);
  struct Text {
    const char* name;
    const char* value;
  };
  for (const Text& t : {Text{"Title", "Brisvander"}, Text{"Status", "Active"}, Text{"Category", "ApplicationStatus"},
                        Text{"Id", "app.brisvander.desktop"}}) {
    GVariant* v = beside_loop([&] { return host.property(*item, kItem, t.name); });
    ASSERT_NE(v, nullptr) << t.name;
    EXPECT_STREQ(g_variant_get_string(v, nullptr), t.value) << t.name;
    g_variant_unref(v);
  }
  GVariant* menu_path = beside_loop([&] { return host.property(*item, kItem, "Menu"); });
  ASSERT_NE(menu_path, nullptr);
  const std::string menu = g_variant_get_string(menu_path, nullptr);
  g_variant_unref(menu_path);

  // The icon as the tray draws it: ARGB in network byte order.
  GVariant* pixmaps = beside_loop([&] { return host.property(*item, kItem, "IconPixmap"); });
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint32 w = 0, h = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &w, &h, &bytes);
  gsize n = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &n, 1));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(std::vector<std::uint8_t>(data, data + n),
            (std::vector<std::uint8_t>{255, 10, 20, 30, 128, 40, 50, 60, 0, 70, 80, 90, 4, 1, 2, 3}));
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
  // No picture file: a tray that goes by name finds none and takes the pixmap.
  GVariant* icon_name = beside_loop([&] { return host.property(*item, kItem, "IconName"); });
  ASSERT_NE(icon_name, nullptr);
  EXPECT_STREQ(g_variant_get_string(icon_name, nullptr), "");
  g_variant_unref(icon_name);

  // The four entries, in order, with their labels and whether they can be chosen.
  GVariant* layout = beside_loop([&] {
    return host.call(*item, kMenu, "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                     nullptr, menu);
  });
  ASSERT_NE(layout, nullptr);
  guint32 revision = 0;
  gint32 root = -1;
  GVariant* root_props = nullptr;
  GVariantIter* children = nullptr;
  g_variant_get(layout, "(u(i@a{sv}av))", &revision, &root, &root_props, &children);
  EXPECT_EQ(root, 0);
  const gchar* display = nullptr;
  EXPECT_TRUE(g_variant_lookup(root_props, "children-display", "&s", &display));
  EXPECT_STREQ(display, "submenu");
  std::vector<std::string> labels;
  std::vector<bool> enabled;
  std::vector<gint32> ids;
  GVariant* child = nullptr;
  while (g_variant_iter_loop(children, "v", &child)) {
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const gchar* label = nullptr;
    gboolean on = FALSE;
    EXPECT_TRUE(g_variant_lookup(props, "label", "&s", &label));
    EXPECT_TRUE(g_variant_lookup(props, "enabled", "b", &on));
    ids.push_back(id);
    labels.emplace_back(label ? label : "");
    enabled.push_back(on);
    g_variant_unref(props);
  }
  g_variant_iter_free(children);
  g_variant_unref(root_props);
  g_variant_unref(layout);
  EXPECT_EQ(labels, (std::vector<std::string>{"Show Brisvander", "End session", "Someone objected", "Quit"}));
  EXPECT_EQ(enabled, (std::vector<bool>{true, false, false, true}));

  // "Show Brisvander" chosen in the tray's menu brings the window back; a
  // disabled entry does nothing; an id the menu never had is refused.
  open_hidden_main();
  ASSERT_EQ(ids.size(), 4u);
  call_and_settle(host, *item, kMenu, "Event", g_variant_new("(isvu)", ids[2], "clicked", g_variant_new_int32(0), 0u),
                  menu);
  EXPECT_FALSE(main_visible());
  call_and_settle(host, *item, kMenu, "Event", g_variant_new("(isvu)", ids[0], "clicked", g_variant_new_int32(0), 0u),
                  menu);
  EXPECT_TRUE(shell_->run_until([&] { return main_visible(); }, 30s));
  std::string error;
  GVariant* refused = beside_loop([&] {
    return host.call(*item, kMenu, "Event", g_variant_new("(isvu)", 99, "clicked", g_variant_new_int32(0), 0u),
                     &error, menu);
  });
  EXPECT_EQ(refused, nullptr);
  if (refused) g_variant_unref(refused);
}

TEST_F(TrayItemTest, WithoutAWatcherGtksStatusIconStandsInAndItsLeftClickCounts) {
  using Registration = detail::StatusNotifierItem::Registration;
  GtkStatusIcon* icon = detail::tray_status_icon();
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(shell_->run_until(stand_in_visible, 30s)) << "no stand-in while no watcher runs";
  {
    TrayHost host(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    ASSERT_TRUE(host.ready());
    EXPECT_TRUE(shell_->run_until(
        [&] { return detail::tray_item()->registration() == Registration::Accepted && !stand_in_visible(); }, 30s));
    EXPECT_TRUE(detail::tray_icon_shown());
  }
  // The watcher ended: the stand-in shows again.
  EXPECT_TRUE(shell_->run_until(stand_in_visible, 30s));

  // A left button's release restores the window; the other buttons do nothing.
  open_hidden_main();
  auto button = [&](GdkEventType type, guint which) {
    GdkEvent* event = gdk_event_new(type);
    event->button.button = which;
    gboolean handled = FALSE;
    g_signal_emit_by_name(icon, type == GDK_BUTTON_RELEASE ? "button-release-event" : "button-press-event",
                          &event->button, &handled);
    gdk_event_free(event);
  };
  button(GDK_BUTTON_RELEASE, 3);
  button(GDK_BUTTON_RELEASE, 2);
  EXPECT_FALSE(main_visible());
  button(GDK_BUTTON_RELEASE, 1);
  EXPECT_TRUE(main_visible());
}

TEST_F(TrayItemTest, AWatcherWithoutAHostShowsNoTrayUntilAHostRegistersAndAfterItGoes) {
  using Registration = detail::StatusNotifierItem::Registration;
  ASSERT_NE(detail::tray_status_icon(), nullptr);
  // A watcher whose desktop draws no tray: it takes the item, yet the
  // stand-in shows and no close may count on the item.
  TrayHost host(std::getenv("DBUS_SESSION_BUS_ADDRESS"), /*host_registered=*/false);
  ASSERT_TRUE(host.ready());
  ASSERT_TRUE(shell_->run_until(
      [&] { return detail::tray_item()->registration() == Registration::Accepted && detail::tray_watch_answered(); },
      30s));
  EXPECT_TRUE(shell_->run_until(stand_in_visible, 30s));
  EXPECT_FALSE(detail::tray_icon_shown());

  // A host registers: the item shows and the stand-in goes; the host goes
  // again: the stand-in is back and no tray shows the item.
  for (const bool registered : {true, false, true}) {
    SCOPED_TRACE(registered ? "host registered" : "host gone");
    host.set_host_registered(registered);
    EXPECT_TRUE(shell_->run_until(
        [&] { return stand_in_visible() != registered && detail::tray_icon_shown() == registered; }, 30s));
  }
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
