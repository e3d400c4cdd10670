// The real program, signed in against the built-in account service on the
// test keyring, started from a folder of its own whose resources lack the
// inference library, with every download host refusing: the signed-in page
// says the on-device engine didn't load and offers to try again; once the
// library is where the program caches it, "Try again" loads it and the
// notice goes.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "inference/engine.hpp"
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

// The page's texts of the notice.
constexpr const char* kNotReady =
    "Brisvander's on-device engine didn't load, so it can't search your files or answer on this computer yet.";
// The notice as a JavaScript expression: the banner that says it, or undefined.
const std::string kNotice = "[...document.querySelectorAll('.status-banner[role=alert]')].find((b) => b.textContent.includes(" +
                            js(kNotReady) + "))";

// A hard link where the file system allows one, else a copy: the program
// finds its resources beside the path it was started from.
void link_or_copy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to);
}

TEST(SignedInShellProgram, AnEngineThatDidNotLoadIsNoticedAndTryAgainLoadsIt) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const fs::path data = home.path() / "data" / "app.brisvander.desktop";

  // The program in a folder of its own: its speech resources, no inference library.
  const fs::path built = fs::path(BV_BRISVANDER_TEST_BINARY).parent_path();
  const fs::path resources = fs::canonical(built / "resources");
  const fs::path library = resources / "onnxruntime" / std::string(inference::kOnnxRuntimeFileName);
  ASSERT_TRUE(fs::exists(library)) << library;
  const fs::path folder = home.path() / "program";
  fs::create_directories(folder / "resources");
  link_or_copy(BV_BRISVANDER_TEST_BINARY, folder / "brisvander-test");
  link_or_copy(BV_EXTRACT_WORKER, folder / "brisvander-extract");
  fs::create_directory_symlink(resources / "sherpa-onnx", folder / "resources" / "sherpa-onnx");
  // Nothing downloads it instead: every download host refuses at once.
  const std::string refused = "127.0.0.1:9";
  write_text(data / "egress-hosts.json", Json{{"model_hub", refused}, {"maker_download", refused},
                                              {"maker_mirror", refused}, {"raw_files", refused}, {"relay", refused},
                                              {"update_feed", refused}}
                                             .dump());

  PageHarness::Options options;
  options.home = home.path();
  options.program = folder / "brisvander-test";
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));

  // The notice with its retry, from the program's own answer.
  ASSERT_TRUE(page.wait_for("!!" + kNotice + " && !!" + kNotice + ".querySelector('button')", 60s))
      << page_text(page) << page.output();
  EXPECT_EQ(page.run("return " + kNotice + ".querySelector('button').textContent;").value_or(Json()), "Try again");
  EXPECT_EQ(call(page, "local_ai_engine_status"), (Json{{"ready", false}}));

  // The library comes back where the program keeps its own copy (a private
  // folder and file, as the loader asks); "Try again" loads it.
  const fs::path cache = data / "onnxruntime" / std::string(inference::kOnnxRuntimeVersion);
  fs::create_directories(cache);
  fs::permissions(cache, fs::perms::owner_all);
  fs::copy_file(library, cache / library.filename());
  fs::permissions(cache / library.filename(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(page.run("const b = " + kNotice + ".querySelector('button'); b.click(); return true;").value_or(Json()) == true);
  // Loaded: no engine notice is left, not even the restart prompt.
  EXPECT_TRUE(page.wait_for("!document.body.innerText.includes(\"on-device engine\")", 120s))
      << page_text(page) << page.output();
  EXPECT_EQ(call(page, "local_ai_engine_status"), (Json{{"ready", true}}));
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif
