#pragma once
// Steps of real-program tests that keep a folder: the program's X windows
// by name, the GTK folder chooser answered from the keyboard as a user
// would, a folder kept from Knowledge, and a wait for what the program does
// in the background.
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "own_x_server.hpp"
#include "page_harness.hpp"
#include "program_pages.hpp"
#include "samplers/program_run.hpp"

namespace bv::desktop::testing {

// X windows of the display whose name matches this pattern, mapped or not.
inline std::set<std::string> windows_named(const std::filesystem::path& home, const std::string& pattern,
                                           bool visible_only) {
  std::vector<std::string> args = {"search"};
  if (visible_only) args.push_back("--onlyvisible");
  args.insert(args.end(), {"--name", pattern});
  std::set<std::string> ids;
  ProgramRun search("/usr/bin/xdotool", home, {}, args);
  while (auto line = search.next_line(std::chrono::seconds(5))) ids.insert(*line);
  return ids;
}

// Opens the chooser with `open` and answers it with the folder `root`.
inline bool choose_folder(const std::filesystem::path& home, const std::function<bool()>& open,
                          const std::string& root) {
  // The chooser is titled for what it picks.
  const std::string title = "^Choose a folder to keep$";
  const auto before = windows_named(home, title, true);
  if (!open()) return false;
  std::string chooser;
  for (int tries = 0; tries < 100 && chooser.empty(); ++tries) {
    for (const auto& id : windows_named(home, title, true))
      if (!before.contains(id)) chooser = id;
    if (chooser.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (chooser.empty()) return false;
  // It opens in the home folder, where the location field takes a typed path
  // at once (Delete drops what its completion offers after it); Return
  // chooses it.
  return run_program({"xdotool", "windowfocus", chooser, "sleep", "0.5", "key", "ctrl+l", "sleep", "0.5"}) == 0 &&
         run_program({"xdotool", "type", "--delay", "20", root + "/"}) == 0 &&
         run_program({"xdotool", "sleep", "1", "key", "Delete", "sleep", "0.5", "key", "Return"}) == 0;
}

// Keeps the folder `root` from Knowledge through the real chooser and waits
// until its first indexing has ended.
inline void keep_folder(PageHarness& page, const std::filesystem::path& home, const std::string& root) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(click_link(page, "Knowledge")) << page.output();
  ASSERT_TRUE(page.wait_for(
      "location.pathname === '/knowledge' && document.body.innerText.includes('No folder is kept yet.')", 60s))
      << page_text(page) << page.output();
  ASSERT_TRUE(choose_folder(home, [&] { return page.click("Keep a folder"); }, root))
      << "no chooser window appeared\n" << page.output();
  ASSERT_TRUE(page.click("Keep this folder", 60s)) << page_text(page) << page.output();
  const std::string row = "document.querySelector('article.folder')";
  ASSERT_TRUE(page.wait_for(row + " && " + row + ".innerText.includes('Last indexed')", 120s))
      << page_text(page) << page.output();
}

// Polls the check until it holds or the limit passes; its last answer.
template <class F>
bool eventually(F check, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return check();
}

}  // namespace bv::desktop::testing
