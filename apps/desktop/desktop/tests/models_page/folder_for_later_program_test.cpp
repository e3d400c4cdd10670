// A folder kept while the search model waits for the internet, through the
// real program on a computer that is offline (a network namespace of the
// test's own with no route out): its card says it waits, the program is
// quit, and at the next start, with the model on this computer, the folder
// is kept without being asked again.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <chrono>
#include <filesystem>
#include <string>

#include "kept_folder_steps.hpp"
#include "offline_program.hpp"
#include "page_harness.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

using FolderForLaterProgram = OfflineProgram;

TEST_F(FolderForLaterProgram, AFolderKeptForLaterWaitsAcrossAQuitAndIsKeptAtTheNextStartWithTheModel) {
  const fs::path model = search_model();
  const fs::path aside = home.path() / "embedder-aside";
  fs::rename(model, aside);

  const fs::path kept = home.path() / "Later notes";
  write_text(kept / "garden.md", "# Garden\n\nThe heirloom tomatoes need staking before the August heat wave.\n");
  const std::string root = fs::canonical(kept).string();

  PageHarness::Options options;
  options.home = home.path();
  options.env = {"BV_TEST_MODEL_CATALOGUE=" + pins.string()};
  const std::string card = "document.querySelector('article.folder')";
  {
    PageHarness page(options);
    ASSERT_TRUE(signed_in(page));
    ASSERT_TRUE(click_link(page, "Knowledge")) << page.output();
    ASSERT_TRUE(page.wait_for(
        "location.pathname === '/knowledge' && document.body.innerText.includes('No folder is kept yet.')", 60s))
        << page_text(page) << page.output();
    ASSERT_TRUE(choose_folder(home.path(), [&] { return page.click("Keep a folder"); }, root))
        << "no chooser window appeared\n" << page.output();
    // Offline, the preview offers to keep the folder for later.
    const std::string preview = "document.querySelector('section[aria-label=\"Keep this folder?\"]')";
    ASSERT_TRUE(page.wait_for(preview + " && " + preview +
                                  ".innerText.includes('It stays kept for later if you quit Brisvander')",
                              120s))
        << page_text(page) << page.output();
    ASSERT_TRUE(page.click("Keep this folder")) << page_text(page);
    ASSERT_TRUE(page.wait_for(card + " && " + card + ".innerText.includes('Waiting for the search model')", 60s))
        << page_text(page) << page.output();
  }
  // The next start has the model on this computer.
  fs::rename(aside, model);
  PageHarness again(options);
  ASSERT_TRUE(again.started()) << again.output();
  ASSERT_TRUE(again.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === '/live'", 60s))
      << page_text(again) << again.output();
  ASSERT_TRUE(click_link(again, "Knowledge")) << again.output();
  ASSERT_TRUE(again.wait_for(card + " && " + card + ".innerText.includes('Last indexed')", 120s))
      << page_text(again) << again.output();
  auto listed = again.run("return [" + card + ".getAttribute('aria-label'), " + card + ".innerText];");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)[0], root);
  EXPECT_NE((*listed)[1].get<std::string>().find("1 file"), std::string::npos) << listed->dump();
  // Kept, it no longer waits: the next start would not keep it again.
  const Json held = call(again, "folder_later_list");
  EXPECT_EQ(held, (Json{{"folders", Json::array()}, {"unreadable", nullptr}})) << held.dump();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing

#endif
