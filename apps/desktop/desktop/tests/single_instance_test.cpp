// The single instance is one per data folder: its bus name names the folder,
// the same however the folder is reached or moved, another for another folder.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <set>
#include <string>

#include "internal.hpp"
#include "own_session_bus.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

namespace fs = std::filesystem;
using testing::TempDir;

TEST(SingleInstance, EachDataFolderHasANameOfItsOwnHoweverItIsReached) {
  TempDir dir;
  const fs::path folder = dir / "data" / "app.brisvander.desktop";
  fs::create_directories(folder);
  fs::create_directories(dir / "other");
  fs::create_directory_symlink(dir / "data", dir / "linked");
  const std::string name = detail::instance_bus_name(folder);
  EXPECT_TRUE(g_dbus_is_name(name.c_str())) << name;
  EXPECT_FALSE(g_dbus_is_unique_name(name.c_str())) << name;
  EXPECT_TRUE(name.starts_with("app.brisvander.desktop.")) << name;
  struct Row {
    const char* how;
    fs::path spelled;
  };
  const Row same[] = {
      {"with a trailing slash", fs::path(folder.string() + "/")},
      {"through a parent step", dir / "other" / ".." / "data" / "app.brisvander.desktop"},
      {"through a link to its parent", dir / "linked" / "app.brisvander.desktop"},
  };
  for (const auto& r : same) EXPECT_EQ(detail::instance_bus_name(r.spelled), name) << r.how;
  // Moved while its program runs, it is the same folder.
  fs::rename(dir / "data", dir / "moved");
  EXPECT_EQ(detail::instance_bus_name(dir / "moved" / "app.brisvander.desktop"), name);
  // A folder not made yet has a name too (the claim makes it first).
  const std::string unmade = detail::instance_bus_name(dir / "later" / "app.brisvander.desktop");
  EXPECT_TRUE(g_dbus_is_name(unmade.c_str())) << unmade;
  fs::create_directories(dir / "other" / "app.brisvander.desktop");
  std::set<std::string> names{name, unmade, detail::instance_bus_name(dir / "other" / "app.brisvander.desktop")};
  EXPECT_EQ(names.size(), 3u) << "two folders share a name";
}

// The name a launch uses where the folder's drive does not answer: the path
// as spelled, its steps and slashes put in order without asking the drive,
// so that a folder not there at all is named too; never the folder's own.
TEST(SingleInstance, ThePathAsSpelledHasANameOfItsOwnMadeWithoutTheDrive) {
  TempDir dir;
  const fs::path folder = dir / "nowhere" / "app.brisvander.desktop";
  const std::string name = detail::spelled_instance_bus_name(folder);
  EXPECT_TRUE(g_dbus_is_name(name.c_str())) << name;
  EXPECT_FALSE(g_dbus_is_unique_name(name.c_str())) << name;
  EXPECT_FALSE(fs::exists(dir / "nowhere")) << "it asked the drive";
  EXPECT_EQ(detail::spelled_instance_bus_name(fs::path(folder.string() + "/")), name);
  EXPECT_EQ(detail::spelled_instance_bus_name(dir / "x" / ".." / "nowhere" / "app.brisvander.desktop"), name);
  EXPECT_NE(detail::spelled_instance_bus_name(dir / "elsewhere" / "app.brisvander.desktop"), name);
  fs::create_directories(folder);
  EXPECT_NE(detail::instance_bus_name(folder), name);
}

// A launch whose data folder is not there: only the bus's word that no
// program holds the path's name lets it make the folder. A bus that does
// not answer is no such word: nothing is made, and the start is told so.
TEST(SingleInstance, ABusThatDoesNotAnswerIsNotTakenForNoProgramOnTheMissingFolder) {
  TempDir dir;
  testing::OwnSessionBus own(dir / "bus");
  ASSERT_TRUE(own.ready());
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      own.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_NE(bus, nullptr) << (error ? error->message : "");
  const auto missing = [] {
    std::promise<detail::FirstLook> looked;
    detail::FirstLook first;
    first.folder_missing = true;
    looked.set_value(std::move(first));
    return looked.get_future().share();
  };
  const auto claim = [&](const fs::path& folder) {
    return detail::claim_single_instance_on(bus, folder, missing(), std::chrono::steady_clock::now(), {},
                                            [](std::vector<std::string>, std::string, LaunchActivation) {});
  };
  // The bus says no program holds it: the folder is made, and is this one's.
  const fs::path answered = dir / "answered" / "app.brisvander.desktop";
  EXPECT_EQ(claim(answered), detail::InstanceRole::Primary);
  EXPECT_TRUE(fs::is_directory(answered));

  ASSERT_EQ(::kill(own.pid(), SIGSTOP), 0);
  {
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{own.pid()};
    const fs::path silent = dir / "moved-away" / "app.brisvander.desktop";
    EXPECT_EQ(claim(silent), detail::InstanceRole::Unanswered);
    EXPECT_FALSE(fs::exists(dir / "moved-away")) << "made where a running program may claim its path";
  }
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
