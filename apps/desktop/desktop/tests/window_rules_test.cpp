#include "desktop/window_rules.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>

#include "desktop/paths.hpp"
#include "temp_dir.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

TEST(MainWindowFit, MonitorSizes) {
  struct Case {
    double w, h;
    std::optional<LogicalSize> expect;
  };
  const Case cases[] = {
      {1366, 768, LogicalSize{1280, 729}},
      {2560.0 / 2, 1440.0 / 2, LogicalSize{1216, 684}},
      {800, 600, LogicalSize{960, 600}},
      {1920, 1080, std::nullopt},
      {1280, 800, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_main_window(c.w, c.h), c.expect) << c.w << "x" << c.h;
}

TEST(WindowTheme, DarkThemeNamesAreTheDarkVariants) {
  struct Case {
    const char* name;
    bool dark;
  };
  const Case cases[] = {
      {"Adwaita-dark", true}, {"Yaru-Dark", true}, {"Yaru:dark", true}, {"Arc-Dark", true},
      {"Adwaita", false},     {"HighContrast", false}, {"Darkroom", false}, {"", false}, {"dark", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dark_theme_name(c.name), c.dark) << c.name;
  // The window opens in the page's own background of each look.
  EXPECT_EQ(window_background(true), "#0f1117");
  EXPECT_EQ(window_background(false), "#ffffff");
}

TEST(WorkAreaFit, TheFrameIsMovedAndShrunkOntoTheArea) {
  const ScreenRect area{0, 32, 1280, 768};  // a panel along the top
  const LogicalSize content{420, 560}, minimum{320, 360};
  struct Case {
    const char* name;
    ScreenRect frame;  // content plus 2 px sides and a 30 px title bar
    ScreenRect area;
    std::optional<ScreenRect> expect;
  };
  const Case cases[] = {
      {"inside", {100, 100, 424, 592}, area, std::nullopt},
      {"touching every edge it can", {856, 32, 424, 592}, area, std::nullopt},
      {"past the right and bottom", {1000, 500, 424, 592}, area, ScreenRect{856, 208, 420, 560}},
      {"above the panel and left of the screen", {-50, 0, 424, 592}, area, ScreenRect{0, 32, 420, 560}},
      {"taller than the area", {100, 40, 424, 592}, ScreenRect{0, 0, 800, 480}, ScreenRect{100, 0, 420, 448}},
      {"an area below the minimum", {100, 40, 424, 592}, ScreenRect{0, 0, 300, 300}, ScreenRect{0, 0, 320, 360}},
      {"a second monitor to the right", {1200, 100, 424, 592}, ScreenRect{1280, 0, 1920, 1080},
       ScreenRect{1280, 100, 420, 560}},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_into_work_area(c.frame, content, c.area, minimum), c.expect) << c.name;
}

TEST(MainWindowClose, Decision) {
  struct Case {
    bool capturing, remote_ready, tray_shown, can_minimise;
    CloseAction expect;
  };
  const Case cases[] = {
      // A tray shows the window again as it was: it is hidden, not closed.
      {false, false, true, true, CloseAction::HideTrayNotice},
      {true, false, true, true, CloseAction::HideCaptureNotice},
      {true, true, true, true, CloseAction::HideCaptureNotice},
      {false, true, true, true, CloseAction::HideTrayNotice},
      {true, false, true, false, CloseAction::HideCaptureNotice},
      // No tray icon: nothing could bring a hidden window back or quit. A
      // capture's session is the user's to end, also where a minimised
      // window would stay in the task bar: it would record unseen there.
      {false, false, false, true, CloseAction::Quit},
      {true, false, false, true, CloseAction::AskEndSession},
      {true, true, false, true, CloseAction::AskEndSession},
      {false, true, false, true, CloseAction::Minimise},
      // Nor a minimise that can be relied on: nothing else keeps the program.
      {false, false, false, false, CloseAction::Quit},
      {true, false, false, false, CloseAction::AskEndSession},
      {true, true, false, false, CloseAction::AskEndSession},
      {false, true, false, false, CloseAction::Quit},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_main_close(c.capturing, c.remote_ready, c.tray_shown, c.can_minimise), c.expect)
        << c.capturing << c.remote_ready << c.tray_shown << c.can_minimise;
}

TEST(WindowTheme, TheDesktopsDarkAsTheWebViewReadsIt) {
  struct Case {
    bool prefer_dark;
    const char* theme;
    const char* env;
    bool dark;
  };
  const Case cases[] = {
      {false, "Adwaita", "", false},         {true, "Adwaita", "", true},
      {false, "Adwaita-dark", "", true},     {false, "Adwaita", "Adwaita:dark", true},
      {false, "Adwaita", "Adwaita", false},  {false, "Adwaita", "Adwaita:light", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(desktop_theme_is_dark(c.prefer_dark, c.theme, c.env), c.dark) << c.theme << " " << c.env;
}

TEST(WindowTheme, TheProgramsOwnChoiceIsKeptAndWinsOverTheDesktops) {
  testing::TempDir dir;
  const auto file = dir / "window-theme";
  EXPECT_EQ(read_theme_choice(file), ThemeChoice::Desktop);
  ASSERT_TRUE(keep_theme_choice(file, theme_choice_named("dark")));
  EXPECT_EQ(read_theme_choice(file), ThemeChoice::Dark);
  EXPECT_EQ(testing::file_mode(file), 0600u);
  EXPECT_TRUE(opens_dark(read_theme_choice(file), false));
  ASSERT_TRUE(keep_theme_choice(file, theme_choice_named("light")));
  EXPECT_FALSE(opens_dark(read_theme_choice(file), true));
  ASSERT_TRUE(keep_theme_choice(file, theme_choice_named(std::nullopt)));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(opens_dark(read_theme_choice(file), true));
  // A file that says something else follows the desktop.
  std::ofstream(file) << "purple";
  EXPECT_EQ(read_theme_choice(file), ThemeChoice::Desktop);
}

// The notice of a window hidden during a capture names what ends the
// session there: the tray, which every such close has, and nothing else.
TEST(MainWindowClose, TheCaptureNoticeNamesOnlyWhatEndsTheSession) {
  for (bool remote : {false, true})
    for (bool minimise : {false, true})
      if (decide_main_close(true, remote, true, minimise) != CloseAction::HideCaptureNotice) continue;
      else EXPECT_NE(kCaptureNoticeBody.find("tray"), std::string_view::npos);
  for (bool remote : {false, true})
    for (bool minimise : {false, true})
      EXPECT_NE(decide_main_close(true, remote, false, minimise), CloseAction::HideCaptureNotice) << remote << minimise;
  EXPECT_EQ(kCaptureNoticeBody.find("phone"), std::string_view::npos) << kCaptureNoticeBody;
}

TEST(MainWindowClose, NoticeMarkerIsCreatedOncePrivately) {
  testing::TempDir dir;
  auto marker = dir / "close-to-tray-explained";
  EXPECT_TRUE(mark_close_explained(marker));
  EXPECT_FALSE(mark_close_explained(marker));
  EXPECT_EQ(testing::file_mode(marker), 0600u);
  EXPECT_FALSE(mark_close_explained(dir / "missing" / "close-to-tray-explained"));
}

TEST(TrayIcon, RecordingDotOn32x32) {
  WindowIcon plain{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 7)};
  auto rec = recording_icon(plain);
  auto px = [&](int x, int y) {
    const std::uint8_t* p = &rec.rgba[(std::size_t(y) * 32 + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(px(23, 23), (std::array<int, 4>{224, 36, 36, 255}));
  EXPECT_EQ(px(31, 23), (std::array<int, 4>{255, 255, 255, 255}));
  EXPECT_EQ(px(0, 0), (std::array<int, 4>{7, 7, 7, 7}));
  EXPECT_EQ(recording_icon(WindowIcon{}).rgba.size(), 0u);
  WindowIcon short_data{4, 4, std::vector<std::uint8_t>(10, 0)};  // pixels past the data are skipped
  EXPECT_EQ(recording_icon(short_data).rgba.size(), 10u);
}

TEST(TrayLook, EachStateOfASession) {
  struct Case {
    LiveLook live;
    std::string_view words;
    bool session;
  };
  const Case cases[] = {
      {LiveLook::Idle, "Brisvander", false},
      {LiveLook::Recording, "Brisvander: recording", true},
      {LiveLook::Paused, "Brisvander: paused", true},
      {LiveLook::NoSound, "Brisvander: waiting for sound", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    const TrayLook look = tray_look(c.live);
    EXPECT_EQ(look.tooltip, c.words);
    EXPECT_EQ(look.title, c.words);
    // A running session can be ended whatever it hears, and its capture is open.
    EXPECT_EQ(look.session_items_enabled, c.session);
    EXPECT_EQ(look.recording_icon, c.session);
  }
}

TEST(LaunchArguments, OnlyTheExactHiddenArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  };
  const Case cases[] = {
      {{"brisvander", "--hidden"}, true},
      {{"brisvander", "--hidden", "x"}, true},
      {{"brisvander", "x", "--hidden"}, true},
      {{"--hidden"}, false},  // the program's own name
      {{"brisvander", "--Hidden"}, false},
      {{"brisvander", "-hidden"}, false},
      {{"brisvander", "--hidden=1"}, false},
      {{"brisvander"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_hidden_argument(c.args), c.hidden) << c.args.back();
}

// Launch at login names the program a user installed by the link on their
// path; anything else (a build tree, a look-alike folder, a link elsewhere)
// by the executable itself.
TEST(LaunchActivationIds, OnlyWhatAnIdMaySpellIsTakenFromAnotherProcess) {
  struct Case {
    const char* what;
    std::string id;
    bool taken;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"512 characters", std::string(512, 'a'), true},
      {"513 characters", std::string(513, 'a'), false},
      {"a space", "launcher-1 _TIME5", false},
      {"a tab", "launcher\t1", false},
      {"a control byte", std::string("launcher\x01"), false},
      {"DEL", "launcher\x7f", false},
      {"a non-ASCII byte", "launch\xc3\xa9r_TIME5", false},
      {"a startup id", "openbox-412-host-xterm-0_TIME1234", true},
      {"a Wayland token", "0b1f3a6c-6a0e-4b1b-9d1e-5cbd5f9b5a7e", true},
  };
  for (const auto& c : cases) EXPECT_EQ(activation_id_or_none(c.id), c.taken ? c.id : std::string()) << c.what;
}

TEST(LaunchActivationIds, TheLaunchersClickTimeIsReadOnlyFromAWholeTimeSuffix) {
  struct Case {
    std::string id;
    std::optional<std::uint32_t> time;
  };
  const Case cases[] = {
      {"xterm-0_TIME1234", 1234u},
      {"xterm-0_TIME", std::nullopt},
      {"xterm-0_TIMEnow", std::nullopt},
      {"xterm-0_TIME12a4", std::nullopt},
      {"xterm-0_TIME0", std::nullopt},
      {"xterm-0_TIME4294967295", 4294967295u},
      {"xterm-0_TIME4294967296", std::nullopt},
      {"xterm-0_TIME9999999999", std::nullopt},
      {"xterm-0_TIME12345678901", std::nullopt},
      {"xterm_TIME5-0_TIME77", 77u},
      {"xterm-0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(startup_id_time(c.id), c.time) << c.id;
}

TEST(LaunchActivationIds, OnWaylandTheStartupIdStandsInForAMissingToken) {
  EXPECT_EQ(wayland_activation_token("token-1", "id-2"), "token-1");
  EXPECT_EQ(wayland_activation_token("", "id-2"), "id-2");
  EXPECT_EQ(wayland_activation_token("token-1", ""), "token-1");
  EXPECT_EQ(wayland_activation_token("", ""), "");
}

// Read back as a desktop reads an Exec line: the key file's escapes, then
// field codes ('%%' is '%'), then the shell's quoting.
TEST(LaunchAtLoginProgram, AnyPathIsReadBackFromTheExecLineAsItIs) {
  for (const std::string path : {"/usr/bin/brisvander", "/home/a b/bin/brisvander", "/opt/100%/brisvander",
                                 "/opt/say \"hi\"/brisvander", "/opt/$HOME/`x`/brisvander", "/opt/back\\slash/brisvander",
                                 "/opt/%f %%/\\\"$/brisvander"}) {
    const std::string entry = "[Desktop Entry]\nExec=" + desktop_exec_argument(path) + " --hidden\n";
    GKeyFile* file = g_key_file_new();
    ASSERT_TRUE(g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) << entry;
    gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
    g_key_file_free(file);
    ASSERT_NE(exec, nullptr) << entry;
    std::string line;
    for (const char* c = exec; *c; ++c) {
      line.push_back(*c);
      if (*c == '%' && c[1] == '%') ++c;
    }
    g_free(exec);
    gint argc = 0;
    gchar** argv = nullptr;
    ASSERT_TRUE(g_shell_parse_argv(line.c_str(), &argc, &argv, nullptr)) << line;
    ASSERT_EQ(argc, 2) << line;
    EXPECT_EQ(std::string(argv[0]), path) << line;
    EXPECT_EQ(std::string(argv[1]), "--hidden") << line;
    g_strfreev(argv);
  }
}

TEST(LaunchAtLoginProgram, TheInstalledProgramIsNamedByItsLinkOnThePath) {
  testing::TempDir dir;
  namespace fs = std::filesystem;
  const fs::path installed = dir / "usr" / "lib" / "brisvander" / "brisvander";
  const fs::path other = dir / "opt" / "lib" / "brisvander" / "brisvander";
  const fs::path built = dir / "build" / "apps" / "desktop" / "brisvander";
  for (const auto& p : {installed, other, built}) {
    fs::create_directories(p.parent_path());
    testing::write_text(p, "program");
  }
  fs::create_directories(dir / "usr" / "bin");
  fs::create_symlink("../lib/brisvander/brisvander", dir / "usr" / "bin" / "brisvander");
  // A link beside the look-alike that leads to another program.
  fs::create_directories(dir / "opt" / "bin");
  fs::create_symlink(installed, dir / "opt" / "bin" / "brisvander");
  EXPECT_EQ(launcher_program(installed), dir / "usr" / "bin" / "brisvander");
  EXPECT_EQ(launcher_program(other), other);
  EXPECT_EQ(launcher_program(built), built);
  // A program replaced while it runs reads back with " (deleted)" after its
  // path; the path names the new one.
  EXPECT_EQ(launcher_program(installed.string() + " (deleted)"), dir / "usr" / "bin" / "brisvander");
  EXPECT_EQ(launcher_program(built.string() + " (deleted)"), built);
  EXPECT_EQ(launcher_program(dir / "usr" / "lib" / "brisvander" / "missing"), dir / "usr" / "lib" / "brisvander" / "missing");
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
