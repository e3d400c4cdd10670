// The real program signed in by code against the fake account service, on
// the test keyring: Knowledge's "Session files" shows this computer's store
// and the account's, each with its picker. A CV (a PDF) added on this
// computer is read by the back end and kept without the name at its top,
// its email address and phone number; an agenda added to the account is uploaded there. Both are
// listed with their purpose, their text can be viewed, they are still there
// when the page is opened again, and deleting one, or all, empties its store.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <chrono>
#include <filesystem>
#include <string>

#include "base/base64.hpp"
#include "fake_account_service.hpp"
#include "page_harness.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "temp_dir.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

// The two stores' parts of the section, as JavaScript expressions.
const std::string kHere = "document.querySelector('[aria-labelledby=\"session-files-here-title\"]')";
const std::string kAccount = "document.querySelector('[aria-labelledby=\"session-files-account-title\"]')";

std::string list_of(const std::string& store, const std::string& title) {
  return store + ".querySelector('ul[aria-label=\"Session files " + title + "\"]')";
}
std::string row_of(const std::string& store, const std::string& title, const std::string& name) {
  return "[...(" + list_of(store, title) + "?.querySelectorAll('li') ?? [])].find((li) => li.querySelector('strong')?.textContent === " +
         js(name) + ")";
}
std::string empty(const std::string& store) {
  return store + ".innerText.includes('No session files are kept here.')";
}

bool click_in(PageHarness& page, const std::string& within, const std::string& text) {
  auto v = page.run("const b = [...(" + within + ").querySelectorAll('button')].find((e) => e.textContent.trim() === " + js(text) +
                    "); if (!b) return false; b.click(); return true;");
  return v && *v == true;
}

// Adds a file to a store through its picker as a user does: the purpose
// chosen, the file picked for the slot, kept for next time.
void add_file(PageHarness& page, const std::string& store, const std::string& purpose, const std::string& slot,
              const std::string& name, const std::string& type, const std::string& bytes) {
  ASSERT_TRUE(click_in(page, store, "Add files")) << page_text(page);
  ASSERT_TRUE(page.wait_for("!!" + store + ".querySelector('[role=combobox][name=purpose]')")) << page_text(page);
  ASSERT_TRUE(page.run("const s = " + store + ".querySelector('[role=combobox][name=purpose]'); s.click();"
                       "await new Promise((r) => setTimeout(r, 0));"
                       "const l = document.getElementById(s.getAttribute('aria-controls'));"
                       "const o = l && [...l.querySelectorAll('[role=option]')].find((x) => x.dataset.value === " + js(purpose) + ");"
                       "if (!o) return false; o.click(); return true;")
                  .value_or(Json()) == true);
  const std::string input = store + ".querySelector('[role=group][aria-label=" + js(slot) + "] input[type=file]')";
  ASSERT_TRUE(page.wait_for("!!" + input)) << page_text(page);
  ASSERT_TRUE(page.run("const i = " + input + "; const bytes = Uint8Array.from(atob(" + js(base64_encode(bytes)) +
                       "), (c) => c.charCodeAt(0)); const t = new DataTransfer();"
                       "t.items.add(new File([bytes], " + js(name) + ", {type: " + js(type) + "})); i.files = t.files;"
                       "i.dispatchEvent(new Event('change', {bubbles: true})); return true;")
                  .value_or(Json()) == true);
  const std::string keep = store + ".querySelector('[role=dialog][aria-label=\"Keep these files for next time?\"]')";
  ASSERT_TRUE(page.wait_for("!!" + keep)) << page_text(page);
  ASSERT_TRUE(click_in(page, keep, "Keep for next time"));
  // Read (or uploaded), it is the slot's file.
  ASSERT_TRUE(page.wait_for(store + ".querySelector('.session-file strong')?.textContent === " + js(name), 60s))
      << page_text(page) << page.output();
  ASSERT_TRUE(click_in(page, store, "Done"));
}

// The text a row shows once "View text" is pressed.
std::string viewed_text(PageHarness& page, const std::string& row) {
  if (!click_in(page, row, "View text") || !page.wait_for("!!" + row + ".querySelector('pre')", 30s)) return "";
  return page.run("return " + row + ".querySelector('pre').textContent;").value_or(Json("")).get<std::string>();
}

// Leaves Knowledge and opens it again, so both stores are read anew.
void open_knowledge_again(PageHarness& page) {
  ASSERT_TRUE(open_page(page, "Home", "/home", ".home-page"));
  ASSERT_TRUE(click_link(page, "Knowledge"));
  ASSERT_TRUE(page.wait_for("location.pathname === '/knowledge' && !!" + kHere + " && !!" + kAccount, 60s)) << page_text(page);
}

TEST(SessionFilesProgram, FilesAddedToEitherStoreAreListedViewedKeptAndDeleted) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  FakeAccountService fake(home.path() / "fake");
  ASSERT_FALSE(fake.url().empty()) << "the fake account service did not start";
  const fs::path cv = home.path() / "cv.pdf";
  ASSERT_TRUE(write_pdf(cv, {"Jane Doe", "jane.doe@example.com", "+44 20 7946 0958",
                             "Led the billing migration at Northwind Freight."}));
  const std::string agenda = "Agenda: the Northwind renewal and the March price list.";

  PageHarness::Options options;
  options.home = home.path();
  options.account_service = fake.url();
  PageHarness page(options);
  ASSERT_TRUE(sign_in_asked(page));
  ASSERT_TRUE(page.wait_for("location.pathname !== '/signin' && !!document.querySelector('a[href=\"/knowledge\"]')", 60s))
      << page_text(page) << page.output();

  // Both stores, empty.
  ASSERT_TRUE(click_link(page, "Knowledge"));
  ASSERT_TRUE(page.wait_for(empty(kHere) + " && " + empty(kAccount), 60s)) << page_text(page) << page.output();

  // This computer: the back end reads the PDF; the kept text has lost the
  // CV's contact details and kept its experience.
  ASSERT_NO_FATAL_FAILURE(add_file(page, kHere, "job_interview", "Your CV or resume", "cv.pdf", "application/pdf", read_text(cv)));
  const std::string cv_row = row_of(kHere, "on this computer", "cv.pdf");
  ASSERT_TRUE(page.wait_for("!!" + cv_row, 60s)) << page_text(page) << page.output();
  const std::string cv_listed = page.run("return " + cv_row + ".innerText;").value_or(Json("")).get<std::string>();
  EXPECT_NE(cv_listed.find("Job interview: Your CV or resume (1 page)"), std::string::npos) << cv_listed;
  EXPECT_NE(cv_listed.find("Kept for next time"), std::string::npos) << cv_listed;
  const std::string cv_text = viewed_text(page, cv_row);
  EXPECT_NE(cv_text.find("Led the billing migration at Northwind Freight."), std::string::npos) << cv_text;
  EXPECT_EQ(cv_text.find("jane.doe@example.com"), std::string::npos) << cv_text;
  EXPECT_EQ(cv_text.find("7946"), std::string::npos) << cv_text;
  EXPECT_EQ(cv_text.find("Jane Doe"), std::string::npos) << cv_text;
  EXPECT_TRUE(page.wait_for(empty(kAccount))) << "the CV reached the account\n" << page_text(page);

  // The account: the agenda goes up to it, and its text comes back from it.
  ASSERT_NO_FATAL_FAILURE(add_file(page, kAccount, "meeting", "Agenda or brief", "agenda.md", "text/markdown", agenda));
  const std::string agenda_row = row_of(kAccount, "in your account", "agenda.md");
  ASSERT_TRUE(page.wait_for("!!" + agenda_row, 60s)) << page_text(page) << page.output();
  const std::string agenda_listed = page.run("return " + agenda_row + ".innerText;").value_or(Json("")).get<std::string>();
  EXPECT_NE(agenda_listed.find("Meeting: Agenda or brief"), std::string::npos) << agenda_listed;
  EXPECT_EQ(viewed_text(page, agenda_row), agenda);

  // Opened again, each store still lists its own file only.
  ASSERT_NO_FATAL_FAILURE(open_knowledge_again(page));
  ASSERT_TRUE(page.wait_for("!!" + cv_row + " && !!" + agenda_row, 60s)) << page_text(page);
  EXPECT_EQ(page.run("return [" + list_of(kHere, "on this computer") + ".querySelectorAll('li').length, " +
                     list_of(kAccount, "in your account") + ".querySelectorAll('li').length];")
                .value_or(Json()),
            Json::array({1, 1}))
      << page_text(page);

  // Deleting: the CV by itself, the account's files all at once behind a confirmation.
  ASSERT_TRUE(click_in(page, cv_row, "Delete"));
  ASSERT_TRUE(page.wait_for(empty(kHere), 30s)) << page_text(page);
  ASSERT_TRUE(click_in(page, kAccount, "Delete all"));
  const std::string confirm = "document.querySelector('[role=alertdialog]')";
  ASSERT_TRUE(page.wait_for("!!" + confirm)) << page_text(page);
  ASSERT_TRUE(click_in(page, confirm, "Delete all"));
  ASSERT_TRUE(page.wait_for("!" + confirm + " && " + empty(kAccount), 30s)) << page_text(page);
  ASSERT_NO_FATAL_FAILURE(open_knowledge_again(page));
  EXPECT_TRUE(page.wait_for(empty(kHere) + " && " + empty(kAccount), 60s)) << page_text(page);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif
