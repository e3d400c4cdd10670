// The real program with the login keyring locked and its unlock prompts
// cancelled: a start asks once, and its Cancel is an answer, the page saying
// what needs the keyring with a Try again that goes on once the keyring is
// unlocked; a sign-out asks once and says what was left, with a Try again; a
// start after that sign-out opens on the sign-in page as after any sign-out.
// Each prompt the test expects is queued with one after it that would unlock
// the keyring: a second prompt would take it, and the keyring would open. A
// start whose prompt is left waiting 40 s waits for it as a state of its own,
// with a Try again, and goes on signed in once it is unlocked. A quit while
// that prompt waits ends the program at once and leaves the keyring serving
// (gnome-keyring aborts on a dismissal of its shown unlock prompt, so the
// program sends none there).
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#ifdef BV_PAGE_HARNESS_AGENT

#include <signal.h>

#include <chrono>
#include <string>

#include "keychain/secure_store.hpp"
#include "page_harness.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "temp_dir.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using keychain::testing::TestKeyring;
using records::Json;

constexpr const char* kUnlock = "Unlock your login keyring";

bool says(PageHarness& page, const std::string& text) { return page_text(page).find(text) != std::string::npos; }

// No keyring text speaks of a code where none is used, or of settings.
void speaks_of_the_keyring_only(PageHarness& page) {
  const std::string text = page_text(page);
  EXPECT_NE(text.find(kUnlock), std::string::npos) << text;
  for (const char* wrong : {"code", "system's settings", "secure storage didn't"})
    EXPECT_EQ(text.find(wrong), std::string::npos) << wrong << " in " << text;
}

TEST(LockedKeyringProgram, OnePromptAtStartAndAtSignOutEachCancelAnAnswerAndTryAgainGoesOn) {
  TestKeyring keyring;
  TempDir home;
  PageHarness::Options options;
  options.home = home.path();
  {
    PageHarness page(options);
    ASSERT_TRUE(signed_in(page));
    auto session = page.run("return JSON.parse(localStorage.getItem('brisvander.session'));");
    ASSERT_TRUE(session && session->is_object()) << page_text(page);
    ASSERT_TRUE(stored_on_disk(home.path() / "data", (*session)["accessToken"].get<std::string>()));
  }

  // The start: one prompt, cancelled.
  keyring.lock_all();
  TestKeyring::expect_unlock(false);
  TestKeyring::expect_unlock(true);
  PageHarness page(options);
  ASSERT_TRUE(page.started()) << page.output();
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes(" + js(kUnlock) + ")", 90s))
      << page_text(page) << page.output();
  EXPECT_FALSE(TestKeyring::prompts_done()) << "the start asked more than once";
  speaks_of_the_keyring_only(page);
  // Its two choices stand apart, as two buttons do: side by side, or one under the other.
  auto gap = page.run(
      "const bs = [...document.querySelectorAll('main.start-screen button')];"
      "const a = bs.find((b) => b.textContent === 'Try again'), b = bs.find((b) => b.textContent === 'Sign in again');"
      "if (!a || !b) return null; const r = a.getBoundingClientRect(), s = b.getBoundingClientRect();"
      "return Math.max(s.left - r.right, s.top - r.bottom);");
  ASSERT_TRUE(gap && gap->is_number()) << page_text(page);
  EXPECT_GE(gap->get<double>(), 6.0) << "Try again and Sign in again touch";
  // Unlocked at the Try again's one prompt, the start goes on, signed in.
  ASSERT_TRUE(page.click("Try again")) << page_text(page);
  ASSERT_TRUE(page.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === " +
                                js(kSignedInPage),
                            60s))
      << page_text(page) << page.output();
  EXPECT_TRUE(TestKeyring::prompts_done());

  // The first-run guide is a modal over the bar, and a menu left open as it
  // takes the focus closes: it is put away first, as a new user does.
  ASSERT_TRUE(page.click("Skip the guide")) << page_text(page);
  ASSERT_TRUE(page.wait_for("!document.querySelector('.guide')", 10s)) << page_text(page);

  // The sign-out: one prompt, cancelled.
  keyring.lock_all();
  TestKeyring::expect_unlock(false);
  TestKeyring::expect_unlock(true);
  ASSERT_TRUE(page.click("Account")) << page_text(page);
  ASSERT_TRUE(page.click("Sign out")) << page_text(page);
  ASSERT_TRUE(page.wait_for("location.pathname === '/signin' && document.body.innerText.includes(" + js(kUnlock) + ")",
                            60s))
      << page_text(page) << page.output();
  EXPECT_FALSE(TestKeyring::prompts_done()) << "the sign-out asked more than once";
  speaks_of_the_keyring_only(page);
  ASSERT_TRUE(page.click("Try again")) << page_text(page);
  ASSERT_TRUE(page.wait_for("!document.body.innerText.includes(" + js(kUnlock) + ")", 60s)) << page_text(page);
  EXPECT_TRUE(TestKeyring::prompts_done());
  page.stop();

  // A start after the sign-out, the keyring locked and its prompt cancelled:
  // the sign-in page, with nothing to sign in again to.
  keyring.lock_all();
  TestKeyring::expect_unlock(false);
  PageHarness again(options);
  ASSERT_TRUE(again.started()) << again.output();
  ASSERT_TRUE(again.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === '/signin' "
                             "&& !!document.querySelector('.signin-desktop button')",
                             90s))
      << page_text(again) << again.output();
  EXPECT_FALSE(says(again, "Please sign in again")) << page_text(again);
  EXPECT_FALSE(says(again, kUnlock)) << page_text(again);
  EXPECT_TRUE(TestKeyring::prompts_done());
}

TEST(LockedKeyringProgram, APromptLeftWaitingIsWaitedForAndTheLaterUnlockGoesOnSignedIn) {
  TestKeyring keyring;
  TempDir home;
  PageHarness::Options options;
  options.home = home.path();
  {
    PageHarness page(options);
    ASSERT_TRUE(signed_in(page));
    auto session = page.run("return JSON.parse(localStorage.getItem('brisvander.session'));");
    ASSERT_TRUE(session && session->is_object()) << page_text(page);
    ASSERT_TRUE(stored_on_disk(home.path() / "data", (*session)["accessToken"].get<std::string>()));
  }

  // The start: its one prompt unlocked 40 s after it showed, as by a user who came back to it.
  keyring.lock_all();
  struct AtOnceAgain {
    ~AtOnceAgain() { TestKeyring::answer_prompts_after(std::chrono::milliseconds(0)); }
  } at_once_again;
  TestKeyring::answer_prompts_after(40s);
  TestKeyring::expect_unlock(true);
  const auto started = std::chrono::steady_clock::now();
  PageHarness page(options);
  ASSERT_TRUE(page.started()) << page.output();
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes('Waiting for your login keyring to be unlocked') && "
                            "[...document.querySelectorAll('button')].some((b) => b.textContent === 'Try again')",
                            30s))
      << page_text(page) << page.output();
  ASSERT_TRUE(page.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === " +
                                js(kSignedInPage),
                            120s))
      << page_text(page) << page.output();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 40s) << "signed in before the prompt was answered";
  // Never taken for a start that failed: no reload, and no such word.
  EXPECT_EQ(page.run("return document.documentElement.getAttribute('data-boot-reloads');").value_or(Json("?")), Json(nullptr))
      << page_text(page);
  EXPECT_FALSE(says(page, "didn't start")) << page_text(page);
  EXPECT_TRUE(TestKeyring::prompts_done());
}

TEST(LockedKeyringProgram, AQuitWhileTheStartsPromptWaitsEndsTheProgramAndLeavesTheKeyringServing) {
  TestKeyring keyring;
  TempDir home;
  PageHarness::Options options;
  options.home = home.path();
  {
    PageHarness page(options);
    ASSERT_TRUE(signed_in(page));
    auto session = page.run("return JSON.parse(localStorage.getItem('brisvander.session'));");
    ASSERT_TRUE(session && session->is_object()) << page_text(page);
    ASSERT_TRUE(stored_on_disk(home.path() / "data", (*session)["accessToken"].get<std::string>()));
  }

  keyring.lock_all();
  struct AtOnceAgain {
    ~AtOnceAgain() { TestKeyring::answer_prompts_after(std::chrono::milliseconds(0)); }
  } at_once_again;
  // A prompt the user leaves on screen.
  TestKeyring::answer_prompts_after(600s);
  TestKeyring::expect_unlock(true);
  PageHarness page(options);
  ASSERT_TRUE(page.started()) << page.output();
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes('Waiting for your login keyring to be unlocked')", 60s))
      << page_text(page) << page.output();
  ASSERT_TRUE(TestKeyring::prompting());
  ASSERT_EQ(::kill(page.pid(), SIGTERM), 0);
  const auto status = page.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << "the program did not end: " << page.output();
  EXPECT_EQ(*status, 0) << page.output();
  // The keyring still answers: the quit did not take it down.
  auto listed = keychain::secret_service_store()->list("Brisvander Session");
  EXPECT_TRUE(listed) << listed.error().message;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif
