// Signing out through the real program in each state of the models banner:
// with every model on this computer (no banner), and offline with the
// search model missing, once the banner says its download didn't finish.
// The sign-in page shows, the Account menu is closed, the page keeps
// answering, and its web process's memory stays flat for 30 s after.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "page_harness.hpp"
#include "program_models.hpp"
#include "program_pages.hpp"
#include "retrieval/models.hpp"
#include "temp_dir.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A render or navigation loop grows the web process by tens of megabytes a
// second; a page at rest moves by a few.
constexpr std::uint64_t kFlatKib = 64 * 1024;

struct BannerState {
  const char* name;
  bool offline_without_search_model;
  const char* banner;  // what the banner says before the sign-out; empty: no banner
};

void sign_out_in(const BannerState& state) {
  SCOPED_TRACE(state.name);
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const fs::path pins = install_generated_models(home.path());
  ASSERT_FALSE(pins.empty()) << "the model generators failed";
  if (state.offline_without_search_model) {
    const auto embedder =
        retrieval::default_model_catalogue({})[static_cast<std::size_t>(retrieval::ModelId::Embedder)];
    fs::remove_all(home.path() / "data" / "app.brisvander.desktop" / "models" / embedder.id);
  }
  PageHarness::Options options;
  options.home = home.path();
  options.env = {"BV_TEST_MODEL_CATALOGUE=" + pins.string()};
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));
  const std::string banner = "(document.querySelector('[data-banner=models]') || {}).textContent || ''";
  if (*state.banner) {
    ASSERT_TRUE(page.wait_for(banner + ".includes(" + js(state.banner) + ")", 120s)) << page_text(page) << page.output();
  } else {
    ASSERT_TRUE(page.wait_for("(" + banner + ") === '' && !!document.querySelector('h1')", 60s)) << page_text(page);
  }

  ASSERT_TRUE(page.click("Account")) << page_text(page);
  ASSERT_TRUE(page.click("Sign out")) << page_text(page);
  ASSERT_TRUE(page.wait_for("location.pathname === '/signin' && !!document.querySelector('.signin-desktop button')", 60s))
      << page_text(page) << page.output();
  EXPECT_TRUE(page.wait_for("![...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Sign out')", 10s))
      << "the Account menu stayed open: " << page_text(page);

  // The sign-in page at rest: it answers every second and its memory stays flat.
  const std::uint64_t at_rest = web_processes_rss_kib(home.path());
  ASSERT_GT(at_rest, 0u) << "no web process of the program";
  std::uint64_t most = at_rest;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    auto answer = page.run("return location.pathname;", 10s);
    ASSERT_TRUE(answer) << "the page stopped answering after the sign-out: " << answer.error();
    EXPECT_EQ(*answer, "/signin");
    most = std::max(most, web_processes_rss_kib(home.path()));
    std::this_thread::sleep_for(1s);
  }
  EXPECT_LT(most - at_rest, kFlatKib) << "the web process grew from " << at_rest << " KiB to " << most << " KiB";
  // The sign-out took effect.
  auto session = page.run("return localStorage.getItem('brisvander.session');");
  ASSERT_TRUE(session);
  EXPECT_TRUE(session->is_null()) << session->dump();
}

TEST(SignOutProgram, TheSignInPageShowsAndRestsInEveryStateOfTheModelsBanner) {
  sign_out_in({"every model here", false, ""});
  // No route anywhere from here on: the missing model's download fails at once, as offline.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "this test needs network namespaces";
  sign_out_in({"offline, the search model's download failed", true, "are waiting for the internet"});
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing

#endif
