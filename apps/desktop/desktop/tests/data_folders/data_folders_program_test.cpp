// The real program in several data folders under one login's keyring, as a
// person with two profiles has, or one who deleted the data folder to start
// over: each folder keeps its own sign-in, keys and notes; a fresh folder
// opens signed out and sends nothing of another folder's computer; and a
// folder an earlier version used keeps what that version kept for the whole
// login, which no other folder takes; a copy of a folder is a folder of its own.
// A folder is one program's at a time: a second program on it, with a bus of
// its own, says so in a window and leaves the first's session alone; a
// program on another folder runs beside it, a launch reaches its own
// folder's program (so does a launch while the folder is moved away, which
// makes none in its place), and neither removes the copies the other opened in
// another application; a folder that cannot be written at the start
// (read-only, its disk full, or too full for setup's first writes) is said
// in a window too, with what to do for that reason; a launch beside a drive
// that stopped answering still reaches the running program; a window the tray asks for after a start in the tray waits on
// no file of the folder.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#ifdef BV_PAGE_HARNESS_AGENT

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "fake_account_service.hpp"
#include "keychain/device_key.hpp"
#include "keychain/folder_store.hpp"
#include "keychain/originals_key_store.hpp"
#include "keychain/session_store.hpp"
#include "desktop/app.hpp"
#include "desktop/window_rules.hpp"
#include "local-retrieval/store/store.hpp"
#include "own_session_bus.hpp"
#include "page_harness.hpp"
#include "private-stores/folder_secrets.hpp"
#include "private-stores/sign_in.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "samplers/program_run.hpp"
#include "test-support/helper_spawn.hpp"
#include "temp_dir.hpp"
#include "test-support/poll.hpp"
#include "test_keyring.hpp"
#include "tray_host.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

constexpr const char* kNote = "The heirloom tomatoes need staking before the August heat wave.";

PageHarness::Options options_for(const TempDir& home, const std::string& account_service = "") {
  PageHarness::Options options;
  options.home = home.path();
  options.account_service = account_service;
  return options;
}

fs::path data_folder(const TempDir& home) { return home.path() / "data" / "app.brisvander.desktop"; }

// The page's session and enrollment records as browser storage holds them.
Json kept_records(PageHarness& page) {
  auto kept = page.run(
      "return [localStorage.getItem('brisvander.session'), localStorage.getItem('brisvander.deviceEnrollment')]"
      ".map((t) => t && JSON.parse(t));");
  return kept ? Json{{"session", (*kept)[0]}, {"enrollment", (*kept)[1]}} : Json{{"failed", kept.error()}};
}

// Signs in by code with the fake account service, until the page lands and
// its records are on the disk; the records.
Json signed_in_remotely(PageHarness& page, FakeAccountService& fake, const TempDir& home) {
  if (!sign_in_asked(page)) return Json{{"failed", "no sign-in"}};
  if (!fake.next("issued", 60s)) return Json{{"failed", "nothing issued\n" + page.output()}};
  if (!page.wait_for("location.pathname === '/live'", 60s)) return Json{{"failed", "not on Live: " + page_text(page)}};
  Json kept = kept_records(page);
  if (!kept["session"].is_object() || !stored_on_disk(home.path() / "data", kept["session"].value("accessToken", "")))
    return Json{{"failed", "the records never reached the disk: " + kept.dump()}};
  return kept;
}

// Signs in with the built-in account, until its records are on the disk of
// the data folder under `home`; `workspace` is its workspace.
void sign_in_stored(PageHarness& page, const TempDir& home, std::string& workspace) {
  ASSERT_TRUE(signed_in(page));
  Json kept = kept_records(page);
  ASSERT_TRUE(kept["session"].is_object()) << kept.dump();
  workspace = kept["session"]["workspaceId"].get<std::string>();
  ASSERT_TRUE(stored_on_disk(home.path() / "data", kept["session"].value("accessToken", "")));
}

bool opened_on(PageHarness& page, const std::string& path) {
  return page.started() &&
         page.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === " + js(path), 60s);
}

Json notes_of(PageHarness& page, const std::string& workspace) {
  return call(page, "note_list", {{"workspaceId", workspace}});
}

// Whether the program shows a window titled so, on the test's display.
bool shows_window(pid_t pid, std::string_view title) {
  return !program_windows(pid, title_pattern(title)).empty();
}

// What the program wrote until it has written these words, or until the limit.
std::string output_until(ProgramRun& program, std::string_view words, std::chrono::seconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (text.find(words) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    if (auto line = program.next_line(1s)) text += *line + "\n";
  return text;
}

TEST(DataFoldersProgram, ASecondProgramOnAFolderAnotherHoldsSaysSoAndLeavesItsSessionAlone) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  PageHarness first(options_for(home));
  ASSERT_TRUE(signed_in(first));
  const std::string workspace = kept_records(first)["session"]["workspaceId"].get<std::string>();
  // A running private session's record so far, as its page keeps it.
  const Json so_far = {{"startedAtMs", 1700000000000}, {"endedAtMs", 1700000000000}, {"durationSeconds", 0},
                       {"questions", 1}, {"answered", 1}, {"skipped", 0},
                       {"items", Json::array({{{"kind", "answered"}, {"question", "When do deploys run?"},
                                               {"answer", "Every night at two."}}})}};
  const Json checkpoint = call(first, "live_session_checkpoint", {{"workspace", workspace}, {"session", so_far}});
  ASSERT_TRUE(checkpoint.is_string()) << checkpoint.dump();
  const fs::path record = data_folder(home) / "live-checkpoints" / workspace / (checkpoint.get<std::string>() + ".bsc");
  ASSERT_TRUE(fs::exists(record));
  const auto written = fs::last_write_time(record);

  // Another login's program: a bus of its own, the same folder.
  OwnSessionBus bus(home.path() / "second-bus");
  ASSERT_TRUE(bus.ready());
  {
    ProgramRun second(BV_BRISVANDER_TEST_BINARY, home.path(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    ASSERT_TRUE(second);
    const std::string said = output_until(second, kFolderTakenText, 60s);
    EXPECT_NE(said.find(kFolderTakenText), std::string::npos) << said;
    EXPECT_TRUE(bv::testing::poll_until([&] { return shows_window(second.pid(), kFolderTakenTitle); }, std::chrono::steady_clock::now() + 60s)) << said;
    EXPECT_FALSE(second.wait_exit(0ms)) << "it ends once its window is closed";
  }

  // The first's session is as it was: its record where it kept it, and its end keeps it.
  ASSERT_TRUE(fs::exists(record));
  EXPECT_EQ(fs::last_write_time(record), written);
  Json ended = so_far;
  ended["endedAtMs"] = 1700000060000;
  ended["durationSeconds"] = 60;
  EXPECT_EQ(call(first, "private_session_save", {{"session", ended}, {"checkpoint", checkpoint}}), checkpoint);
  const Json list = call(first, "private_session_list");
  ASSERT_EQ(list.value("total", 0), 1) << list.dump();
  EXPECT_FALSE(list["sessions"][0].value("endedUnexpectedly", false)) << list.dump();
  EXPECT_FALSE(fs::exists(record));
}

// A program on another data folder of the same login runs beside the first,
// each with its own window: a launch reaches the program of its own folder,
// whose window it raises and focuses, and leaves the other as it is.
// A small file system of the test's own at the folder, in a mount namespace
// of the test's own; unmounted with it.
struct SmallDisk {
  SmallDisk(const fs::path& folder, std::string_view size) : path(folder.string()) {
    fs::create_directories(folder);
    const std::string options = "size=" + std::string(size) + ",mode=0700";
    mounted = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              ::mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
  std::string path;
  bool mounted = false;
};

// Fills the disk the file is made on to its last byte through it, then gives
// `pages` pages back: 0, or the error that stopped it before the disk was full.
int fill_disk_but(const fs::path& file, int pages) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const std::string chunk(1 << 16, 'x');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  while (::write(fd, chunk.data(), 4096) > 0) {
  }
  int why = errno == ENOSPC ? 0 : errno;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (why == 0 && pages > 0 && ::ftruncate(fd, size - off_t{pages} * 4096) != 0) why = errno;
  ::close(fd);
  return why;
}

// What the program said, once it has said in its window why the folder can't
// be written and what to do (by default, for a full disk).
std::string said_unwritable(ProgramRun& program, std::string_view why = kFolderFullText,
                            std::string_view what_to_do = kFolderFullWhatToDo) {
  const std::string said = output_until(program, what_to_do, 60s);
  EXPECT_NE(said.find(kFolderUnwritableTitle), std::string::npos) << said;
  EXPECT_NE(said.find(why), std::string::npos) << said;
  EXPECT_NE(said.find(what_to_do), std::string::npos) << said;
  EXPECT_TRUE(bv::testing::poll_until([&] { return shows_window(program.pid(), kFolderUnwritableTitle); },
                                      std::chrono::steady_clock::now() + 60s))
      << said;
  return said;
}

TEST(DataFoldersProgram, AProgramOnAnotherFolderRunsBesideTheFirstAndALaunchReachesItsOwnFolders) {
  keychain::testing::TestKeyring keyring;
  TempDir first_home, second_home;
  PageHarness first(options_for(first_home));
  ASSERT_TRUE(signed_in(first));
  PageHarness second(options_for(second_home));
  ASSERT_TRUE(opened_on(second, "/signin")) << "the second folder's program never opened its window: "
                                            << second.output();
  EXPECT_TRUE(opened_on(first, kSignedInPage)) << page_text(first);
  const auto focused = [](PageHarness& page) { return page.run("return document.hasFocus();").value_or(Json()) == true; };
  for (auto* home : {&first_home, &second_home, &first_home}) {
    PageHarness& to = home == &first_home ? first : second;
    PageHarness& other = home == &first_home ? second : first;
    SCOPED_TRACE(home == &first_home ? "launched on the first folder" : "launched on the second folder");
    ProgramRun launch(BV_BRISVANDER_TEST_BINARY, home->path(), {});
    ASSERT_TRUE(launch);
    EXPECT_EQ(launch.wait_exit(60s), std::optional(0)) << "it did not hand the launch to its folder's program";
    EXPECT_TRUE(bv::testing::poll_until([&] { return focused(to) && !focused(other); },
                                        std::chrono::steady_clock::now() + 30s))
        << "the launch did not reach its own folder's window";
  }
  EXPECT_FALSE(first.wait_exit(0ms));
  EXPECT_FALSE(second.wait_exit(0ms));
}

// The data folder moved away under a running program (as one moves it to
// another disk): a launch meanwhile is that program's. It is handed on and
// ends, and makes no folder in the place the program asks the folder back
// to, where a move back would nest it inside the new one.
TEST(DataFoldersProgram, ALaunchWhileTheFolderIsMovedAwayReachesItsProgramAndMakesNoFolderInItsPlace) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  PageHarness first(options_for(home));
  ASSERT_TRUE(opened_on(first, "/signin")) << page_text(first) << first.output();
  const fs::path folder = data_folder(home);
  const fs::path moved = home.path() / "moved-away";
  fs::rename(folder, moved);
  struct PutBack {
    fs::path from, to;
    ~PutBack() {
      std::error_code ec;
      if (!fs::exists(to, ec)) fs::rename(from, to, ec);
    }
  } put_back{moved, folder};

  ProgramRun launch(BV_BRISVANDER_TEST_BINARY, home.path(), {});
  ASSERT_TRUE(launch);
  const auto code = launch.wait_exit(60s);
  EXPECT_EQ(code, std::optional(0)) << "it did not hand the launch to the running program: "
                                    << output_until(launch, "\n\n", code ? 1s : 10s);
  EXPECT_FALSE(fs::exists(folder)) << "a folder was made where the running program's was";
  EXPECT_FALSE(first.wait_exit(0ms));
}

// A launch on the folder a program runs on, reached by another path (a link
// to its parent, the folder bound elsewhere, in a mount namespace of the
// test's own), is that program's launch: it is handed on and ends, where the
// folder's claim would have said in a window that another login has it.
TEST(DataFoldersProgram, ALaunchOnTheSameFolderByAnotherPathReachesItsProgram) {
  keychain::testing::TestKeyring keyring;
  TempDir home, linked, bound;
  fs::create_directories(data_folder(home));
  fs::create_directory_symlink(home.path() / "data", linked.path() / "data");
  fs::create_directories(data_folder(bound));
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "this test needs mount namespaces";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount(data_folder(home).c_str(), data_folder(bound).c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{data_folder(bound).string()};

  PageHarness first(options_for(home));
  ASSERT_TRUE(opened_on(first, "/signin")) << page_text(first) << first.output();
  for (const auto& [how, spelled] : {std::pair{"through a link to its parent", &linked},
                                     std::pair{"bound at another path", &bound}}) {
    SCOPED_TRACE(how);
    ProgramRun launch(BV_BRISVANDER_TEST_BINARY, spelled->path(), {});
    ASSERT_TRUE(launch);
    const auto code = launch.wait_exit(60s);
    EXPECT_EQ(code, std::optional(0)) << output_until(launch, kFolderTakenTitle, code ? 1s : 10s);
  }
  EXPECT_FALSE(first.wait_exit(0ms));
}

// Programs on two data folders share the login's cache folder: a copy the
// first opened in another application stays while the second starts and
// quits, and goes when the first quits.
TEST(DataFoldersProgram, AProgramOnAnotherFolderLeavesTheCopiesTheFirstOpenedInAnotherApplication) {
  ASSERT_EQ(::access("/usr/bin/xdg-open", X_OK), 0) << "xdg-open (xdg-utils) opens the copies";
  keychain::testing::TestKeyring keyring;
  TempDir first_home, second_home, shared;
  // The login's only handler for text: a desktop entry that writes down the
  // path it was given.
  const fs::path record = shared.path() / "opened-with";
  const fs::path handler = shared.path() / "handler.sh";
  write_text(handler, "#!/bin/sh\nprintf '%s' \"$1\" > '" + record.string() + ".partial'\nmv '" + record.string() +
                          ".partial' '" + record.string() + "'\n");
  fs::permissions(handler, fs::perms(0700));
  for (const auto* home : {&first_home, &second_home}) {
    write_text(home->path() / "data" / "applications" / "bv-test-recorder.desktop",
               "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + handler.string() +
                   " %f\nMimeType=text/markdown;text/plain;\nNoDisplay=true\n");
    write_text(home->path() / "config" / "mimeapps.list",
               "[Default Applications]\ntext/markdown=bv-test-recorder.desktop\ntext/plain=bv-test-recorder.desktop\n");
  }
  const auto options = [&](const TempDir& home) {
    PageHarness::Options o = options_for(home);
    o.env = {"XDG_CACHE_HOME=" + (shared.path() / "cache").string(), "XDG_DATA_DIRS=" + (shared.path() / "none").string()};
    return o;
  };
  const auto quit = [](PageHarness& page) {
    ASSERT_EQ(::kill(page.pid(), SIGTERM), 0);
    EXPECT_EQ(page.wait_exit(60s), std::optional(0)) << page.output();
  };

  PageHarness first(options(first_home));
  ASSERT_TRUE(opened_on(first, "/signin")) << page_text(first) << first.output();
  auto opening = first.run(
      "await window.__bvShell.invoke('originals_open_in_app', new TextEncoder().encode('# Notes\\n'),"
      "  {'x-file-name': btoa('notes.md')}); return true;",
      60s);
  ASSERT_TRUE(opening) << opening.error();
  ASSERT_TRUE(bv::testing::poll_until([&] { return fs::exists(record); }, std::chrono::steady_clock::now() + 60s))
      << "the handler never ran";
  const fs::path opened = read_text(record);
  ASSERT_EQ(read_text(opened), "# Notes\n");

  {
    PageHarness second(options(second_home));
    ASSERT_TRUE(opened_on(second, "/signin")) << page_text(second) << second.output();
    EXPECT_TRUE(fs::exists(opened)) << "the second program's start removed the first's copy";
    quit(second);
  }
  EXPECT_TRUE(fs::exists(opened)) << "the second program's quit removed the first's copy";
  quit(first);
  EXPECT_FALSE(fs::exists(opened));
  EXPECT_FALSE(fs::exists(shared.path() / "cache" / "app.brisvander.desktop" / "open-copies"));
}

// A data folder on a read-only mount (bound over itself read-only, in a mount
// namespace of the test's own) at the start: a window says so and what to do.
TEST(DataFoldersProgram, AReadOnlyDataFolderAtTheStartIsSaidInAWindow) {
  TempDir home;
  const fs::path folder = data_folder(home);
  fs::create_directories(folder);
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "this test needs mount namespaces";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{folder.string()};
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  {
    ProgramRun program(BV_BRISVANDER_TEST_BINARY, home.path(), {});
    ASSERT_TRUE(program);
    (void)said_unwritable(program, kFolderReadOnlyText, kFolderReadOnlyWhatToDo);
    EXPECT_FALSE(program.wait_exit(0ms)) << "it waits for its window to be closed";
  }
}

// A data folder on a small file system of the test's own (in a mount
// namespace of its own), used before and then filled: to its last byte, or
// left a few blocks short (room for a block's write, none for setup's own
// first writes). Either start opens the same window, which says the disk is
// full and what to do for it, and never setup's own failure.
TEST(DataFoldersProgram, AFullOrNearlyFullDataFolderAtTheStartIsSaidInAWindowWithWhatToDo) {
  struct Case {
    const char* name;
    int pages_free;
  };
  for (const Case& c : {Case{"full to its last byte", 0}, Case{"three pages given back", 3}}) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const fs::path folder = data_folder(home);
    SmallDisk disk(folder, "8m");
    ASSERT_TRUE(disk.mounted) << "this test needs mount namespaces";
    // What an earlier run leaves that a start opens without a block: its lock file.
    write_text(folder / std::string(kFolderLockFileName), "4242\n");
    ASSERT_EQ(fill_disk_but(folder / "filler", c.pages_free), 0);
    ProgramRun program(BV_BRISVANDER_TEST_BINARY, home.path(), {});
    ASSERT_TRUE(program);
    const std::string said = said_unwritable(program);
    EXPECT_EQ(said.find("Failed to setup app"), std::string::npos) << said;
    EXPECT_FALSE(program.wait_exit(0ms)) << "it waits for its window to be closed";
  }
}

// A folder signed in before, on a small file system of the test's own, then
// filled but for a few pages: room for a block's write, none for the sign-in
// the start reads back and writes again. The start says the
// disk, in the same window as a full one, never the sign-in page as if the
// user had signed out; once space is freed the same folder opens signed in.
TEST(DataFoldersProgram, ASignedInFolderWithAFewPagesFreeSaysTheDiskNotSignedOut) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const fs::path folder = data_folder(home);
  SmallDisk disk(folder, "64m");
  ASSERT_TRUE(disk.mounted) << "this test needs mount namespaces";
  std::string workspace;
  {
    PageHarness page(options_for(home));
    ASSERT_NO_FATAL_FAILURE(sign_in_stored(page, home, workspace));
  }
  const fs::path filler = folder / "filler";
  ASSERT_EQ(fill_disk_but(filler, 3), 0);
  {
    ProgramRun program(BV_BRISVANDER_TEST_BINARY, home.path(), {});
    ASSERT_TRUE(program);
    (void)said_unwritable(program);
  }
  fs::remove(filler);
  PageHarness again(options_for(home));
  ASSERT_TRUE(opened_on(again, kSignedInPage)) << page_text(again) << again.output();
  EXPECT_EQ(kept_records(again)["session"]["workspaceId"], workspace);
}

// The data folder on a FUSE drive of the test's own (bindfs over a folder
// beside it, in a mount namespace of the test's own) with a program running
// on it; the drive's daemon then stops answering (SIGSTOP), as a network
// home's server stalls. A second launch hands over to the running program
// and ends at once, where it waited on the folder's files before asking it.
TEST(DataFoldersProgram, ALaunchBesideAStoppedDataFolderDriveHandsOverToTheRunningProgram) {
  ASSERT_EQ(::access("/usr/bin/bindfs", X_OK), 0) << "bindfs makes the test's FUSE drive";
  keychain::testing::TestKeyring keyring;
  TempDir home;
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "this test needs mount namespaces";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const fs::path backing = home.path() / "data-backing";
  const fs::path folder = data_folder(home);
  fs::create_directories(backing);
  fs::create_directories(folder);
  const pid_t daemon =
      bv::testing::spawn_helper(bv::testing::HelperSpawn({"/usr/bin/bindfs", "-f", backing.string(), folder.string()}));
  ASSERT_GT(daemon, 0) << "bindfs did not start";
  struct Drive {
    pid_t daemon;
    std::string folder;
    ~Drive() {
      ::kill(daemon, SIGCONT);
      ::umount2(folder.c_str(), MNT_DETACH);
      ::kill(daemon, SIGTERM);
      ::waitpid(daemon, nullptr, 0);
    }
  } drive{daemon, folder.string()};
  const auto mounted = [&] {
    std::ifstream in("/proc/self/mountinfo");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find(" " + folder.string() + " ") != std::string::npos;
  };
  ASSERT_TRUE(bv::testing::poll_until(mounted, std::chrono::steady_clock::now() + 60s)) << "the drive was not mounted";

  PageHarness first(options_for(home));
  ASSERT_TRUE(opened_on(first, "/signin")) << page_text(first) << first.output();
  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  const auto asked = std::chrono::steady_clock::now();
  ProgramRun launch(BV_BRISVANDER_TEST_BINARY, home.path(), {});
  ASSERT_TRUE(launch);
  const auto code = launch.wait_exit(60s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  std::printf("[data folders, real program] a launch beside a stopped data folder drive ended after %lld ms\n",
              static_cast<long long>(took.count()));
  EXPECT_EQ(code, std::optional(0)) << "it did not hand the launch to the running program: "
                                    << output_until(launch, "\n\n", 1s);
  EXPECT_FALSE(first.wait_exit(0ms));
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  EXPECT_TRUE(first.run("return true;", 60s)) << first.output();
}

// A start in the tray, as at login, with a look chosen in Settings; then the
// look's file in the data folder is made a pipe that no one writes to, which
// an open waits on for ever, as it does on a drive that stopped answering.
// The tray's click opens the window all the same: its look was read at the
// start, before any window.
TEST(DataFoldersProgram, AWindowTheTrayAsksForWaitsOnNoFileOfTheDataFolder) {
  TempDir home;
  const fs::path theme = data_folder(home) / std::string(kThemeChoiceFile);
  write_text(theme, "dark");
  OwnSessionBus bus(home.path() / "bus");
  ASSERT_TRUE(bus.ready());
  TrayHost host(bus.address());
  ASSERT_TRUE(host.ready());
  ProgramRun program(BV_BRISVANDER_TEST_BINARY, home.path(), {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()}, {"--hidden"});
  ASSERT_TRUE(program);
  // The tray's item is there once the start has made the tray, its last step in the tray.
  const auto item = host.wait_for_item(60s);
  ASSERT_TRUE(item) << output_until(program, "\n\n", 1s);

  const fs::path pipe = theme.parent_path() / "window-theme.pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << std::strerror(errno);
  fs::rename(pipe, theme);
  // Whatever waits on it is let go before the program is ended.
  struct LetGo {
    fs::path pipe;
    ~LetGo() {
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  } let_go{theme};
  std::string error;
  GVariant* clicked = host.call(*item, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0), &error);
  EXPECT_NE(clicked, nullptr) << error;
  if (clicked) g_variant_unref(clicked);
  EXPECT_TRUE(bv::testing::poll_until([&] { return shows_window(program.pid(), tray_look(LiveLook::Idle).title); },
                                      std::chrono::steady_clock::now() + 60s))
      << "no window";
}

TEST(DataFoldersProgram, AnotherFoldersSignInLeavesAFoldersNotesAndItsOwnSignIn) {
  keychain::testing::TestKeyring keyring;
  TempDir a, b;
  FakeAccountService fake(b.path() / "fake");
  ASSERT_FALSE(fake.url().empty()) << "the fake account service did not start";

  std::string workspace;
  {
    PageHarness page(options_for(a));
    ASSERT_NO_FATAL_FAILURE(sign_in_stored(page, a, workspace));
    ASSERT_EQ(call(page, "note_put", {{"workspaceId", workspace}, {"id", "n-1"}, {"note", kNote}}), Json(true));
  }
  {
    PageHarness page(options_for(b, fake.url()));
    Json kept = signed_in_remotely(page, fake, b);
    ASSERT_FALSE(kept.contains("failed")) << kept.dump();
    ASSERT_NE(kept["session"]["workspaceId"], workspace);
  }

  PageHarness again(options_for(a));
  ASSERT_TRUE(opened_on(again, kSignedInPage)) << page_text(again) << again.output();
  EXPECT_EQ(kept_records(again)["session"]["workspaceId"], workspace);
  Json notes = notes_of(again, workspace);
  ASSERT_TRUE(notes.is_array() && notes.size() == 1) << notes.dump();
  EXPECT_EQ(notes[0]["note"], kNote);
}

TEST(DataFoldersProgram, AFreshFolderBesideASignedInOneOpensSignedOutAndSendsNoOtherDeviceId) {
  keychain::testing::TestKeyring keyring;
  TempDir signed_in_home, fresh;
  FakeAccountService fake(signed_in_home.path() / "fake");
  ASSERT_FALSE(fake.url().empty()) << "the fake account service did not start";
  std::string other_device;
  {
    PageHarness page(options_for(signed_in_home, fake.url()));
    Json kept = signed_in_remotely(page, fake, signed_in_home);
    ASSERT_FALSE(kept.contains("failed")) << kept.dump();
    other_device = kept["enrollment"]["deviceId"].get<std::string>();
    auto hello = fake.next("hello", 60s);
    ASSERT_TRUE(hello) << page.output();
    EXPECT_EQ((*hello)["deviceId"], other_device);
  }

  PageHarness page(options_for(fresh, fake.url()));
  ASSERT_TRUE(opened_on(page, "/signin")) << page_text(page) << page.output();
  EXPECT_EQ(kept_records(page), (Json{{"session", nullptr}, {"enrollment", nullptr}}));
  EXPECT_TRUE(page.wait_for("!!document.querySelector('.signin-desktop button')")) << page_text(page);
  EXPECT_EQ(page_text(page).find("disconnected"), std::string::npos) << page_text(page);

  // Its first device id is the one its own sign-in is given.
  Json kept = signed_in_remotely(page, fake, fresh);
  ASSERT_FALSE(kept.contains("failed")) << kept.dump();
  const std::string own_device = kept["enrollment"]["deviceId"].get<std::string>();
  EXPECT_NE(own_device, other_device);
  auto hello = fake.next("hello", 60s);
  ASSERT_TRUE(hello) << page.output();
  EXPECT_EQ((*hello)["deviceId"], own_device);
  EXPECT_TRUE(fake.refused().empty()) << fake.refused().front().dump();
}

// A copy of a signed-in folder (a second profile made from the first, a
// backup put back beside it) is a folder of its own: it opens signed out,
// still opens the notes it holds, and what it does, a sign-in elsewhere with
// the removal of the other account's data that follows, leaves the original
// its sign-in and its notes.
TEST(DataFoldersProgram, ACopiedFolderOpensSignedOutAndItsSignInElsewhereLeavesTheOriginalAlone) {
  keychain::testing::TestKeyring keyring;
  TempDir original, copy;
  FakeAccountService fake(copy.path() / "fake");
  ASSERT_FALSE(fake.url().empty()) << "the fake account service did not start";

  std::string workspace;
  {
    PageHarness page(options_for(original));
    ASSERT_NO_FATAL_FAILURE(sign_in_stored(page, original, workspace));
    ASSERT_EQ(call(page, "note_put", {{"workspaceId", workspace}, {"id", "n-1"}, {"note", kNote}}), Json(true));
  }
  ASSERT_EQ(run_program({"cp", "-a", (original.path() / "data").string(), (copy.path() / "data").string()}), 0);

  {
    // With the same account service as the original, which would take its sign-in.
    PageHarness page(options_for(copy));
    ASSERT_TRUE(opened_on(page, "/signin")) << page_text(page) << page.output();
    EXPECT_EQ(page_text(page).find("Please sign in again"), std::string::npos) << page_text(page);
    // It says why.
    EXPECT_TRUE(page.wait_for("document.body.innerText.includes('This data folder is a copy of another one, so it opens "
                              "signed out')",
                              30s))
        << page_text(page);
    Json notes = notes_of(page, workspace);
    ASSERT_TRUE(notes.is_array() && notes.size() == 1) << notes.dump();
    EXPECT_EQ(notes[0]["note"], kNote);
  }
  {
    PageHarness page(options_for(copy, fake.url()));
    Json kept = signed_in_remotely(page, fake, copy);
    ASSERT_FALSE(kept.contains("failed")) << kept.dump();
    ASSERT_NE(kept["session"]["workspaceId"], workspace);
    // Signed in to another account, the copy removes the first account's
    // data it holds, store keys and all.
    EXPECT_TRUE(bv::testing::poll_until([&] { return !fs::exists(data_folder(copy) / "originals" / "kept-conversations"); },
                                        std::chrono::steady_clock::now() + 60s))
        << page_text(page) << page.output();
  }

  PageHarness again(options_for(original));
  ASSERT_TRUE(opened_on(again, kSignedInPage)) << page_text(again) << again.output();
  EXPECT_EQ(kept_records(again)["session"]["workspaceId"], workspace);
  Json notes = notes_of(again, workspace);
  ASSERT_TRUE(notes.is_array() && notes.size() == 1) << notes.dump();
  EXPECT_EQ(notes[0]["note"], kNote);
}

// The folder's items as an earlier version kept them: for the whole login,
// with no id in the folder. That version's copy of the records had no count.
void keep_as_an_earlier_version(const fs::path& data, const std::string& workspace) {
  const std::string id =
      Json::parse(read_text(data / std::string(private_stores::kFolderIdFile)))["id"].get<std::string>();
  auto login = keychain::secret_service_store();
  auto folder = keychain::folder_store(login, id);
  const std::pair<std::string_view, std::string_view> items[] = {
      {keychain::kSessionService, private_stores::kRefreshTokenAccount},
      {keychain::kSessionService, private_stores::kDeviceRefreshTokenAccount},
      {keychain::kSessionService, private_stores::kSignInRecordsAccount},
      {keychain::kDeviceKeyService, keychain::kDeviceKeyAccount},
      {keychain::kOriginalsKeyService, workspace}};
  for (const auto& [service, account] : items) {
    SCOPED_TRACE(account);
    auto secret = folder->read(service, account);
    ASSERT_TRUE(secret && *secret);
    keychain::Secret kept = std::move(**secret);
    if (account == private_stores::kSignInRecordsAccount) {
      Json records = Json::parse(kept.text());
      records.erase("generation");
      kept = keychain::Secret(std::string_view(records.dump()));
    }
    ASSERT_TRUE(login->write(service, account, "Brisvander", kept));
    ASSERT_TRUE(folder->remove(service, account));
  }
  fs::remove(data / std::string(private_stores::kFolderIdFile));
}

// Put back from a backup where it was (tar -c, rm -rf, tar -x): a new inode
// at the same path, and the same folder, signed in with its notes.
TEST(DataFoldersProgram, AFolderRestoredInPlaceWithTarOpensSignedInWithItsNotes) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  std::string workspace;
  {
    PageHarness page(options_for(home));
    ASSERT_NO_FATAL_FAILURE(sign_in_stored(page, home, workspace));
    ASSERT_EQ(call(page, "note_put", {{"workspaceId", workspace}, {"id", "n-1"}, {"note", kNote}}), Json(true));
  }
  const auto recorded = private_stores::folder_place(data_folder(home));
  ASSERT_TRUE(recorded);
  const std::string h = home.path().string();
  // The removed folder is held elsewhere until the backup is out, so that the
  // folder put back cannot be given its inode again.
  ASSERT_EQ(std::system(("tar -cf '" + h + "/backup.tar' -C '" + h + "' data && mkdir '" + h + "/gone' && mv '" + h +
                         "/data' '" + h + "/gone/' && tar -xf '" + h + "/backup.tar' -C '" + h + "' && rm -rf '" + h +
                         "/gone' '" + h + "/backup.tar'")
                            .c_str()),
            0);
  ASSERT_NE(private_stores::folder_place(data_folder(home))->inode, recorded->inode);

  PageHarness again(options_for(home));
  ASSERT_TRUE(opened_on(again, kSignedInPage)) << page_text(again) << again.output();
  EXPECT_EQ(kept_records(again)["session"]["workspaceId"], workspace);
  Json notes = notes_of(again, workspace);
  ASSERT_TRUE(notes.is_array() && notes.size() == 1) << notes.dump();
  EXPECT_EQ(notes[0]["note"], kNote);
}

TEST(DataFoldersProgram, AFolderAnEarlierVersionUsedKeepsItsSignInAndKeysAndNoOtherFolderTakesThem) {
  keychain::testing::TestKeyring keyring;
  TempDir used, other;
  FakeAccountService fake(used.path() / "fake");
  ASSERT_FALSE(fake.url().empty()) << "the fake account service did not start";
  std::string device, workspace;
  Json key;
  {
    PageHarness page(options_for(used, fake.url()));
    Json kept = signed_in_remotely(page, fake, used);
    ASSERT_FALSE(kept.contains("failed")) << kept.dump();
    device = kept["enrollment"]["deviceId"].get<std::string>();
    workspace = kept["session"]["workspaceId"].get<std::string>();
    ASSERT_TRUE(fake.next("hello", 60s)) << page.output();
    key = call(page, "device_ensure_key_pair");
    ASSERT_TRUE(key.contains("public_key")) << key.dump();
    ASSERT_EQ(call(page, "note_put", {{"workspaceId", workspace}, {"id", "n-1"}, {"note", kNote}}), Json(true));
  }
  ASSERT_NO_FATAL_FAILURE(keep_as_an_earlier_version(data_folder(used), workspace));

  // Another folder that version used, never signed in, starts first.
  write_text(data_folder(other) / std::string(local_retrieval::STORE_FILE_NAME), "");
  {
    PageHarness page(options_for(other, fake.url()));
    ASSERT_TRUE(opened_on(page, "/signin")) << page_text(page) << page.output();
    EXPECT_EQ(kept_records(page), (Json{{"session", nullptr}, {"enrollment", nullptr}}));
  }

  PageHarness page(options_for(used, fake.url()));
  ASSERT_TRUE(opened_on(page, kSignedInPage)) << page_text(page) << page.output();
  EXPECT_EQ(call(page, "device_ensure_key_pair")["public_key"], key["public_key"]);
  // The relay took the hello the earlier device key signed.
  auto hello = fake.next("hello", 60s);
  ASSERT_TRUE(hello) << page.output();
  EXPECT_EQ((*hello)["deviceId"], device);
  EXPECT_TRUE(fake.refused().empty()) << fake.refused().front().dump();
  Json notes = notes_of(page, workspace);
  ASSERT_TRUE(notes.is_array() && notes.size() == 1) << notes.dump();
  EXPECT_EQ(notes[0]["note"], kNote);
  // The sign-in moved into the folder: nothing of it is left for the whole login.
  auto left = keychain::secret_service_store()->read(keychain::kSessionService, private_stores::kRefreshTokenAccount);
  ASSERT_TRUE(left);
  EXPECT_FALSE(left->has_value());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif
