// The real program, signed in against the built-in account service on the
// test keyring, over small generated models, with a folder of notes kept
// through the real GTK chooser: practice on this computer shows the note's
// heading question, a typed answer is checked against the note and its
// coverage shown with the section it came from, and once practised the
// question is among the weak spots, which the page shows with its last
// score when it is opened again.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "kept_folder_steps.hpp"
#include "own_x_server.hpp"
#include "page_harness.hpp"
#include "program_models.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "samplers/program_run.hpp"
#include "temp_dir.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

TEST(PracticeProgram, ANoteQuestionIsAnsweredCheckedAndThenAWeakSpot) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const fs::path pins = install_generated_models(home.path());
  ASSERT_FALSE(pins.empty()) << "the model generators failed";
  // One note of one heading, so its question is the only one.
  const fs::path kept = home.path() / "Kept notes";
  write_text(kept / "deploys.md",
             "# Deploy pipeline\n\nThe release team runs the deploys every night at two o'clock.\n"
             "Each deploy first reaches a small group of users and then everyone.\n");
  const std::string root = fs::canonical(kept).string();

  PageHarness::Options options;
  options.home = home.path();
  options.env = {"BV_TEST_MODEL_CATALOGUE=" + pins.string()};
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));
  keep_folder(page, home.path(), root);
  if (HasFatalFailure()) return;

  // The back end's own questions of the note: one, from its heading.
  const Json notes = call(page, "practice_note_questions", {{"chunkLimit", 200}});
  ASSERT_TRUE(notes.contains("questions")) << notes.dump();
  ASSERT_EQ(notes["questions"].size(), 1u) << notes.dump();
  const Json question = notes["questions"][0];
  EXPECT_EQ(question["origin"], "heading");
  EXPECT_EQ(question["relativePath"], "deploys.md");
  EXPECT_EQ(question["attempts"], 0);

  // Practice on this computer shows it.
  ASSERT_TRUE(click_link(page, "Practice")) << page.output();
  ASSERT_TRUE(page.wait_for("location.pathname === '/practice'", 30s)) << page_text(page);
  // The account on this computer offers no Cloud AI practice, so the page
  // opens on practice on this computer with no choice of source.
  ASSERT_FALSE(page.run("return !!document.querySelector('input[name=practice-source]');").value_or(Json(true)) == true)
      << page_text(page);
  const std::string card = "document.querySelector('.practice-question h3')";
  ASSERT_TRUE(page.wait_for(card + " && " + card + ".textContent === " + js(question["text"].get<std::string>()), 60s))
      << page_text(page) << page.output();
  auto origin = page.run("return document.querySelector('.practice-origin').textContent;");
  ASSERT_TRUE(origin) << origin.error();
  EXPECT_EQ(*origin, "From your notes: deploys.md");
  auto badge = page.run("return !!document.querySelector('.practice-badge');");
  ASSERT_TRUE(badge) << badge.error();
  EXPECT_EQ(*badge, false);

  // A typed answer, checked against the note.
  ASSERT_TRUE(page.run("const t = document.querySelector('.practice-card textarea'); if (!t) return false;"
                       "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(t, "
                       "'The release team deploys every night at two.');"
                       "t.dispatchEvent(new Event('input', {bubbles: true})); return true;")
                  .value_or(Json(false)) == true);
  ASSERT_TRUE(page.click("Check against my notes", 60s)) << page_text(page);
  const std::string feedback = "document.querySelector('.practice-feedback')";
  ASSERT_TRUE(page.wait_for(feedback, 180s)) << page_text(page) << page.output();
  auto shown = page.run("return " + feedback + ".innerText;");
  ASSERT_TRUE(shown) << shown.error();
  const std::string shown_text = shown->get<std::string>();
  EXPECT_NE(shown_text.find("You covered "), std::string::npos) << shown_text;
  EXPECT_NE(shown_text.find("% of your notes' answer."), std::string::npos) << shown_text;
  EXPECT_NE(shown_text.find("From deploys.md: Deploy pipeline"), std::string::npos) << shown_text;

  // The attempt makes it a weak spot with the coverage the page showed.
  const Json spots = call(page, "practice_weak_spots", {{"limit", 50}});
  ASSERT_TRUE(spots.is_array()) << spots.dump();
  ASSERT_EQ(spots.size(), 1u) << spots.dump();
  EXPECT_EQ(spots[0]["id"], question["id"]);
  EXPECT_EQ(spots[0]["attempts"], 1);
  ASSERT_TRUE(spots[0]["lastCoverage"].is_number()) << spots.dump();
  const int percent = static_cast<int>(std::lround(spots[0]["lastCoverage"].get<double>() * 100));
  EXPECT_NE(shown_text.find("You covered " + std::to_string(percent) + "% "), std::string::npos) << shown_text;

  // Done for this visit; opened again, the page shows it with its last score.
  ASSERT_TRUE(page.click("Next question"));
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes(\"You've practiced every question here\")", 30s))
      << page_text(page);
  ASSERT_TRUE(open_page(page, "Home", "/home", ".home-page")) << page.output();
  ASSERT_TRUE(click_link(page, "Practice")) << page.output();
  const std::string weak_badge = "Weak spot: " + std::to_string(percent) + "% last time";
  ASSERT_TRUE(page.wait_for("location.pathname === '/practice' && " + card + " && " + card + ".textContent === " +
                                js(question["text"].get<std::string>()) +
                                " && document.querySelector('.practice-badge')?.textContent === " + js(weak_badge),
                            60s))
      << page_text(page) << page.output();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif
