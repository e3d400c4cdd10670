#pragma once
// Helpers of real-program page tests beside the page harness: a text as a
// JavaScript literal, the page's text, a command called from the page, a
// link clicked by its text, signing in as a new user does, and counts over
// the program's SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "page_harness.hpp"
#include "records/json.hpp"

namespace bv::desktop::testing {

inline std::string js(const std::string& text) { return records::Json(text).dump(); }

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

// The page a new user reaches once signed in: with the account on this
// computer a new user starts at Home.
inline constexpr const char* kSignedInPage = "/home";

// Waits for the started program's sign-in page and signs in with the built-in
// account service, as a new user does, until the signed-in page shows.
inline ::testing::AssertionResult signed_in(PageHarness& page) {
  using namespace std::chrono_literals;
  if (!page.started()) return ::testing::AssertionFailure() << "the program did not start\n" << page.output();
  if (!page.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === '/signin'", 60s))
    return ::testing::AssertionFailure() << "no sign-in page\n" << page.output();
  if (!page.click("Sign in with your phone or browser"))
    return ::testing::AssertionFailure() << "no sign-in button\n" << page.output();
  if (!page.wait_for("location.pathname === " + js(kSignedInPage), 60s))
    return ::testing::AssertionFailure() << "not signed in\n" << page_text(page) << page.output();
  return ::testing::AssertionSuccess();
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

}  // namespace bv::desktop::testing
