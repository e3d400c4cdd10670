#pragma once
// Helpers of real-program page tests beside the page harness: a text as a
// JavaScript literal, the page's text, a command called from the page, a
// link clicked by its text, a page opened by its link, signing in as a new user does, starting a
// private live session, a PDF made with the extraction tests' writer, counts
// over the program's SQLite files, and whether a folder's files hold a text
// (or do once web storage reaches the disk).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "own_x_server.hpp"
#include "page_harness.hpp"
#include "records/json.hpp"
#include "temp_dir.hpp"

namespace bv::desktop::testing {

inline std::string js(const std::string& text) { return records::Json(text).dump(); }

// The visible windows of the program `pid` whose title matches `pattern` (an
// extended regular expression), on the test's display. Both conditions hold:
// xdotool's search takes any window that meets one of them unless told --all.
inline std::vector<std::string> program_windows(pid_t pid, const std::string& pattern) {
  std::string quoted = "'";
  for (char c : pattern) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const std::string find =
      "xdotool search --all --onlyvisible --pid " + std::to_string(pid) + " --name " + quoted + " 2>/dev/null";
  std::vector<std::string> ids;
  FILE* found = ::popen(find.c_str(), "r");
  if (!found) return ids;
  char line[64] = {};
  while (std::fgets(line, sizeof line, found) != nullptr) {
    std::string id(line);
    id.erase(id.find_last_not_of("\r\n") + 1);
    if (!id.empty()) ids.push_back(id);
  }
  ::pclose(found);
  return ids;
}

// A title as a pattern that matches that whole title and no other: the
// program's other windows' titles begin with its main window's.
inline std::string title_pattern(std::string_view title) {
  std::string pattern = "^";
  for (char c : title) {
    if (std::string_view(".[]()*+?{}|^$\\").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

// The page's visible text, for failure messages.
inline std::string page_text(PageHarness& page) {
  return page.run("return document.body.innerText;").value_or(records::Json("")).dump();
}

// A command called from the page as the pages call it; {"failed": text} on failure.
inline records::Json call(PageHarness& page, const std::string& command,
                          const records::Json& args = records::Json::object()) {
  auto v = page.run("return await window.__bvShell.invoke(" + js(command) + ", " + args.dump() + ");",
                    std::chrono::seconds(60));
  return v ? *v : records::Json{{"failed", v.error()}};
}

// Clicks the first link whose text is exactly this.
inline bool click_link(PageHarness& page, const std::string& text) {
  auto v = page.run("const a = [...document.querySelectorAll('a')].find((e) => e.textContent.trim() === " + js(text) +
                    "); if (!a) return false; a.click(); return true;");
  return v && *v == true;
}

// Goes to a page by its link and waits until that page is drawn, not only
// addressed: on a busy machine the address changes while the page's script
// still loads, and the page left stays on the screen meanwhile, keeping its
// state if the user comes straight back. `drawn` is the page's own element.
inline ::testing::AssertionResult open_page(PageHarness& page, const std::string& link, const std::string& path,
                                            const std::string& drawn,
                                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if (!click_link(page, link)) return ::testing::AssertionFailure() << "no link " << link << ": " << page_text(page);
  if (!page.wait_for("location.pathname === " + js(path) + " && !!document.querySelector(" + js(drawn) + ")", limit))
    return ::testing::AssertionFailure() << path << " is not drawn: " << page_text(page);
  return ::testing::AssertionSuccess();
}

// The page a new user reaches once signed in: the account on this computer
// connects the computer at once, and a connected computer opens on Live.
inline constexpr const char* kSignedInPage = "/live";

// Waits for the started program's sign-in page and asks to sign in with a
// code, as a new user does.
inline ::testing::AssertionResult sign_in_asked(PageHarness& page) {
  using namespace std::chrono_literals;
  if (!page.started()) return ::testing::AssertionFailure() << "the program did not start\n" << page.output();
  if (!page.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === '/signin'", 60s))
    return ::testing::AssertionFailure() << "no sign-in page\n" << page.output();
  // The account on this computer signs in with "Sign in"; a remote one by a phone or browser.
  const std::string button = "[...document.querySelectorAll('button')].find((e) => ['Sign in', "
                             "'Sign in with your phone or browser'].includes(e.textContent.trim()))";
  if (!page.wait_for("!!" + button, 60s) || page.run("const b = " + button + "; b.click(); return true;").value_or(records::Json(false)) != true)
    return ::testing::AssertionFailure() << "no sign-in button\n" << page_text(page) << page.output();
  return ::testing::AssertionSuccess();
}

// Signs in with the built-in account service as a new user does, until the
// signed-in page shows.
inline ::testing::AssertionResult signed_in(PageHarness& page) {
  using namespace std::chrono_literals;
  if (auto asked = sign_in_asked(page); !asked) return asked;
  if (!page.wait_for("location.pathname === " + js(kSignedInPage), 60s))
    return ::testing::AssertionFailure() << "not signed in\n" << page_text(page) << page.output();
  return ::testing::AssertionSuccess();
}

// Ticks a box or picks a choice of the live start form (one click, as a
// user makes it), and waits until the form shows it; a group of one choice
// is said as text and holds its value in the form, so it counts as picked.
// The page takes a click at once, but a form that has only just appeared
// may show it only a moment later: until the page's state store is
// subscribed to, the box is set back to the state it was drawn with, and
// its next drawing shows the choice.
inline bool choose_on_start(PageHarness& page, const std::string& selector) {
  using namespace std::chrono_literals;
  auto v = page.run("const i = document.querySelector(" + js(selector) +
                    "); if (!i) return false; if (i.type === 'hidden') return 'hidden'; i.click(); return true;");
  if (!v) return false;
  if (*v == "hidden") return true;
  return *v == true && page.wait_for("!!document.querySelector(" + js(selector + ":checked") + ")", 30s);
}

// The live start form's one Start, which reads "Start anyway" while the
// sound check finds a source not ready.
inline bool click_start(PageHarness& page) {
  using namespace std::chrono_literals;
  const std::string button = "document.querySelector('form.live-start button[type=submit]')";
  if (!page.wait_for("!!" + button + " && /^Start( anyway)?$/.test(" + button + ".textContent.trim())", 30s))
    return false;
  auto v = page.run("const b = " + button + "; if (!b) return false; b.click(); return true;");
  return v && *v == true;
}

// Starts a private live session from Live as a user does (a session with
// accessibility support, answered on this computer, the other side told),
// until the page says the capture started. A busy machine may be short of
// memory: the session then still runs here.
inline void start_private_session(PageHarness& page) {
  using namespace std::chrono_literals;
  ASSERT_TRUE(click_link(page, "Live")) << page_text(page);
  ASSERT_TRUE(page.wait_for("location.pathname === '/live' && !!document.querySelector('form.live-start')", 60s))
      << page_text(page) << page.run("const d = document.querySelector('details'); return d ? d.textContent : '';").value_or(records::Json("")).dump();
  for (const auto& [name, value] : {std::pair{"sessionType", "accessibility_supported"},
                                    std::pair{"answerSource", "private"}, std::pair{"thirdPartyNotified", ""}}) {
    const std::string selector =
        std::string("input[name=") + name + "]" + (*value ? std::string("[value=") + value + "]" : "");
    ASSERT_TRUE(choose_on_start(page, selector)) << name << page_text(page);
  }
  ASSERT_TRUE(click_start(page)) << page_text(page);
  ASSERT_TRUE(page.wait_for(
      "document.body.innerText.includes('Live capture started.') || !!document.querySelector('.live-memory')", 120s))
      << page_text(page) << page.output();
  if (auto memory = page.run("return !!document.querySelector('.live-memory');"); memory && *memory == true) {
    ASSERT_TRUE(page.click("Continue on this computer anyway")) << page_text(page);
  }
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes('Live capture started.')", 120s))
      << page_text(page) << page.output();
}

// A one-page PDF of these lines, made with the extraction tests' writer.
inline bool write_pdf(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  const std::string script = "import sys; sys.path.insert(0, sys.argv[1]); import pdf_writer as w; d = w.Document(); "
                             "d.page(w.text_ops(sys.argv[3:])); open(sys.argv[2], 'wb').write(d.build())";
  std::vector<std::string> args = {BV_PYTHON, "-c", script, BV_PDF_WRITER_DIR, file.string()};
  args.insert(args.end(), lines.begin(), lines.end());
  return run_program(args) == 0;
}

// The web processes of the program started under this home (their
// environment names it), whichever window each serves.
inline std::vector<pid_t> web_process_pids(const std::filesystem::path& home) {
  namespace fs = std::filesystem;
  const std::string mark = "HOME=" + home.string();
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    if (!read_text(it->path() / "comm").starts_with("WebKitWebProces")) continue;
    const std::string env = read_text(it->path() / "environ");
    for (std::size_t at = 0; at < env.size();) {
      const std::size_t next = std::min(env.find('\0', at), env.size());
      if (std::string_view(env).substr(at, next - at) == mark) {
        pids.push_back(static_cast<pid_t>(std::atol(it->path().filename().c_str())));
        break;
      }
      at = next + 1;
    }
  }
  return pids;
}

// The resident memory of those web processes together, in KiB.
inline std::uint64_t web_processes_rss_kib(const std::filesystem::path& home) {
  std::uint64_t total = 0;
  for (pid_t pid : web_process_pids(home)) {
    const std::string status = read_text("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("VmRSS:");
    if (at != std::string::npos) total += std::strtoull(status.c_str() + at + 6, nullptr, 10);
  }
  return total;
}

// The one value of a count query over a SQLite file, or -1.
inline long long index_count(const std::filesystem::path& db_file, const std::string& query) {
  sqlite3* db = nullptr;
  long long rows = -1;
  if (sqlite3_open_v2(db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW)
      rows = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

// The text as UTF-16LE, as web storage may keep it.
inline std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

// True when any file under the folder holds the text, as UTF-8 or UTF-16.
inline bool folder_holds(const std::filesystem::path& folder, const std::string& text) {
  const std::string wide = utf16(text);
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos) return true;
  }
  return false;
}

// Waits until a file under the folder holds the text: web storage reaches
// the disk a little after the page writes it, and a restart needs it there.
inline bool stored_on_disk(const std::filesystem::path& folder, const std::string& text,
                           std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!folder_holds(folder, text)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

}  // namespace bv::desktop::testing
