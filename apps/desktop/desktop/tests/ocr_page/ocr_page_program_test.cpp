// The real program reads a kept scan with the real reader: signed in on the
// built-in account service over small generated models, a folder holding a
// picture of printed words (made by ImageMagick) is kept through the GTK
// chooser; the back end opens the hidden "kept-ocr" window (a window never
// shown has no X window, so it is seen by the web process of its own that
// its page runs in), whose page runs
// the text-recognition library's worker, core and English data from the
// program's own files, the page's text is indexed, a search finds one of its
// words, and the window is gone once nothing waits to be read.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <chrono>
#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "kept_folder_steps.hpp"
#include "own_x_server.hpp"
#include "page_harness.hpp"
#include "program_models.hpp"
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

// The web processes of the program run under this home: one per window,
// since every window but a related one starts a web process of its own.
int web_processes(const fs::path& home) { return static_cast<int>(web_process_pids(home).size()); }

TEST(OcrPageProgram, AKeptScanIsReadByTheRealReaderIndexedAndFound) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const fs::path pins = install_generated_models(home.path());
  ASSERT_FALSE(pins.empty()) << "the model generators failed";

  const fs::path kept = home.path() / "Scans";
  fs::create_directories(kept);
  ASSERT_EQ(run_program({"convert", "-size", "1600x400", "xc:white", "-font", "DejaVu-Sans", "-pointsize", "60", "-fill",
                         "black", "-annotate", "+60+230", "Lighthouse keepers logged storms", (kept / "notice.png").string()}),
            0);
  const std::string root = fs::canonical(kept).string();

  PageHarness::Options options;
  options.home = home.path();
  options.env = {"BV_TEST_MODEL_CATALOGUE=" + pins.string()};
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));
  ASSERT_TRUE(click_link(page, "Knowledge")) << page.output();
  ASSERT_TRUE(page.wait_for("location.pathname === '/knowledge' && document.body.innerText.includes('No folder is kept yet.')", 60s))
      << page.output();

  const int windows_before = web_processes(home.path());
  ASSERT_GE(windows_before, 1) << "the main window's web process is not seen";
  ASSERT_TRUE(choose_folder(
      home.path(),
      [&] {
        return page.click("Keep a folder") &&
               page.wait_for("document.body.innerText.includes('Choose a folder in the window that opened.')");
      },
      root))
      << page.output();
  ASSERT_TRUE(page.wait_for("!!document.querySelector('section[aria-label=\"Keep this folder?\"]')", 60s))
      << page.run("return document.body.innerText;").value_or(Json("")).dump() << page.output();
  ASSERT_TRUE(page.click("Keep this folder"));

  // The scan waits for the reader, whose hidden window the back end opens.
  EXPECT_TRUE(eventually([&] { return web_processes(home.path()) > windows_before; }, 120s))
      << "the reader window never opened\n" << page.output();

  // The real reader's text reaches the index.
  const fs::path index = home.path() / "data" / "app.brisvander.desktop" / "local-retrieval.sqlite3";
  ASSERT_TRUE(eventually([&] { return index_count(index, "SELECT COUNT(*) FROM chunks WHERE relative_path = 'notice.png'") > 0; }, 240s))
      << page.output();

  // A word of the page finds it.
  auto asked = page.run(
      "const i = document.querySelector('[data-ask-box]'); if (!i) return false;"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, 'lighthouse keepers storms');"
      "i.dispatchEvent(new Event('input', {bubbles: true})); i.form.requestSubmit(); return true;");
  ASSERT_TRUE(asked && *asked == true) << page.output();
  const std::string first = "document.querySelector('ol[aria-label=\"Passages\"] li')";
  ASSERT_TRUE(page.wait_for(first, 60s)) << page.run("return document.body.innerText;").value_or(Json("")).dump();
  auto hit = page.run("const li = " + first + "; return [li.querySelector('strong').textContent, li.querySelector('blockquote').textContent];");
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_EQ((*hit)[0], "notice.png");
  EXPECT_NE((*hit)[1].get<std::string>().find("Lighthouse"), std::string::npos) << hit->dump();

  // Nothing waits any more: the reader said idle and its window is gone.
  EXPECT_TRUE(eventually([&] { return web_processes(home.path()) == windows_before; }, 120s))
      << "the reader window stayed open\n" << page.output();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif
