// The real program, signed in against the built-in account service on the
// test keyring, over small generated models: Home shows the set-up checklist
// from the program's own state, and on Knowledge a folder of notes and a PDF
// is kept through the real GTK chooser (answered with the keyboard, as a
// user would), its estimate and indexing progress are shown, a search for a
// phrase of one note shows that note's passage first, and stopping keeping
// the folder removes it, its passages and its index rows.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// Types into the ask box as React sees typing, and submits it.
bool search_for(PageHarness& page, const std::string& query) {
  auto v = page.run(
      "const i = document.querySelector('[data-ask-box]'); if (!i) return false;"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + js(query) + ");"
      "i.dispatchEvent(new Event('input', {bubbles: true})); i.form.requestSubmit(); return true;");
  return v && *v == true;
}

TEST(KnowledgeProgram, AFolderKeptFromKnowledgeIsSearchedAndForgotten) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const fs::path pins = install_generated_models(home.path());
  ASSERT_FALSE(pins.empty()) << "the model generators failed";

  // The folder: three notes on different subjects, a PDF and older notes.
  const fs::path kept = home.path() / "Kept notes";
  write_text(kept / "garden.md", "# Garden\n\nThe heirloom tomatoes need staking before the August heat wave.\n");
  write_text(kept / "travel.txt", "Trip plan: the night train to Vienna leaves at nine, seats in coach four.\n");
  write_text(kept / "work/standup.md", "# Standup\n\nThe billing migration ships on Thursday after the review.\n");
  ASSERT_TRUE(write_pdf(kept / "recipes.pdf", {"Lemon cake: two eggs, one cup of flour and the zest of a lemon."}));
  // Older notes, enough that the indexing lasts past a few progress events.
  for (int i = 0; i < 30; ++i)
    write_text(kept / "archive" / ("week-" + std::to_string(i) + ".md"),
               "# Week " + std::to_string(i) + "\n\nMeeting log number " + std::to_string(i) + " about the budget.\n");
  const std::string root = fs::canonical(kept).string();

  PageHarness::Options options;
  options.home = home.path();
  options.env = {"BV_TEST_MODEL_CATALOGUE=" + pins.string()};
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));

  // Home: this computer is connected and its models are in place; no folder
  // is kept and no sound check was run.
  ASSERT_TRUE(click_link(page, "Home")) << page.output();
  ASSERT_TRUE(page.wait_for("location.pathname === '/home' && document.body.innerText.includes('2 of 4 done')", 60s))
      << page.run("return document.body.innerText;").value_or(Json("")).dump() << page.output();
  auto items = page.run(
      "return [...document.querySelectorAll('.checklist li')].map((li) => [li.textContent.replace('✓ ', '').trim(), "
      "li.hasAttribute('data-done')]);");
  ASSERT_TRUE(items) << items.error();
  EXPECT_EQ(*items, Json::parse(R"([["Connect this computer", true], ["Keep a folder", false],
                                    ["Download the on-device models", true], ["Run a sound check", false]])"));

  // Knowledge: keep the folder through the chooser.
  ASSERT_TRUE(click_link(page, "Knowledge")) << page.output();
  ASSERT_TRUE(page.wait_for("location.pathname === '/knowledge' && document.body.innerText.includes('No folder is kept yet.')", 60s))
      << page.output();
  ASSERT_TRUE(choose_folder(
      home.path(),
      [&] {
        return page.click("Keep a folder") &&
               page.wait_for("document.body.innerText.includes('Choose a folder in the window that opened.')");
      },
      root))
      << "no chooser window appeared\n" << page.output();

  // The estimate of the real dry run: 34 files, nothing left out.
  ASSERT_TRUE(page.wait_for("!!document.querySelector('section[aria-label=\"Keep this folder?\"]')", 60s))
      << page.run("return document.body.innerText;").value_or(Json("")).dump() << page.output();
  auto preview = page.run("return document.querySelector('section[aria-label=\"Keep this folder?\"]').innerText;");
  ASSERT_TRUE(preview) << preview.error();
  const std::string preview_text = preview->get<std::string>();
  // The folder is said with "~" for the home folder the program runs in.
  const std::string shown = "~/Kept notes";
  ASSERT_EQ(fs::canonical(home.path()) / "Kept notes", root);
  EXPECT_NE(preview_text.find(shown), std::string::npos) << preview_text;
  EXPECT_NE(preview_text.find("34 files, about"), std::string::npos) << preview_text;
  EXPECT_EQ(preview_text.find("left out"), std::string::npos) << preview_text;

  // Every text the folder's card says of its indexing is recorded, however fast it goes.
  ASSERT_TRUE(page.run("window.__indexing = []; new MutationObserver(() => {"
                       "  const s = document.querySelector('article.folder .folder-status[role=status]');"
                       "  if (s) window.__indexing.push(s.innerText); })"
                       ".observe(document.body, {subtree: true, childList: true, characterData: true}); return true;"));
  ASSERT_TRUE(page.click("Keep this folder"));
  const std::string row = "document.querySelector('article.folder')";
  ASSERT_TRUE(page.wait_for(row + " && " + row + ".innerText.includes('Last indexed')", 120s))
      << page.run("return document.body.innerText;").value_or(Json("")).dump() << page.output();
  auto seen = page.run("return window.__indexing;");
  ASSERT_TRUE(seen) << seen.error();
  ASSERT_FALSE(seen->empty()) << "the indexing status was never shown";
  const std::string said = seen->front().get<std::string>();
  EXPECT_TRUE(said.starts_with("Looking through the folder") || said.starts_with("Indexing: ")) << seen->dump();
  EXPECT_TRUE(std::any_of(seen->begin(), seen->end(),
                          [](const Json& t) { return t.get<std::string>().find("Indexing: ") == 0 && t.get<std::string>().find(" of 34 files (") != std::string::npos; }))
      << seen->dump();
  auto listed = page.run("return [" + row + ".getAttribute('aria-label'), " + row + ".innerText];");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)[0], root);
  EXPECT_NE((*listed)[1].get<std::string>().find("34 files"), std::string::npos) << listed->dump();
  const fs::path index = home.path() / "data" / "app.brisvander.desktop" / "local-retrieval.sqlite3";
  EXPECT_EQ(index_count(index, "SELECT COUNT(*) FROM sources"), 1);
  EXPECT_GT(index_count(index, "SELECT COUNT(*) FROM chunks WHERE relative_path = 'recipes.pdf'"), 0);

  // A phrase of one note finds that note's passage first.
  ASSERT_TRUE(search_for(page, "heirloom tomatoes staking"));
  const std::string first = "document.querySelector('ol[aria-label=\"Passages\"] li')";
  ASSERT_TRUE(page.wait_for(first, 60s)) << page.run("return document.body.innerText;").value_or(Json("")).dump();
  auto hit = page.run("const li = " + first + "; return [li.querySelector('strong').textContent, li.querySelector('blockquote').textContent];");
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_EQ((*hit)[0], "garden.md");
  EXPECT_NE((*hit)[1].get<std::string>().find("heirloom tomatoes need staking"), std::string::npos) << hit->dump();

  // Stopping keeping it, after the confirmation, removes the folder and its passages.
  ASSERT_TRUE(page.run("[...document.querySelectorAll('article.folder button')].find((b) => b.textContent === 'Stop keeping').click(); return true;"));
  ASSERT_TRUE(page.wait_for("!!document.querySelector('[role=alertdialog]')"));
  ASSERT_TRUE(page.run("[...document.querySelectorAll('[role=alertdialog] button')].find((b) => b.textContent === 'Stop keeping').click(); return true;"));
  ASSERT_TRUE(page.wait_for("!document.querySelector('[role=alertdialog]') && document.body.innerText.includes('No folder is kept yet.')", 60s))
      << page.run("return document.body.innerText;").value_or(Json("")).dump();
  // The folder's row stays as a revoked mark; nothing of its text does.
  EXPECT_EQ(index_count(index, "SELECT COUNT(*) FROM sources WHERE revoked_at IS NULL"), 0);
  EXPECT_EQ(index_count(index, "SELECT COUNT(*) FROM chunks"), 0);
  ASSERT_TRUE(search_for(page, "heirloom tomatoes staking again"));
  EXPECT_TRUE(page.wait_for("document.body.innerText.includes('Nothing in your material matches that yet.')", 60s))
      << page.run("return document.body.innerText;").value_or(Json("")).dump();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif
