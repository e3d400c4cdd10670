// The on-device models' download through the real program on a computer
// that is offline: the test process (with the program it starts) is in a
// network namespace of its own with no route out, and the search model is
// missing. After sign-in, Home and the models banner say why the download
// failed and when it is tried again by itself; a search made meanwhile needs
// the model, answers without it and has it downloaded at once beside it; at
// the retry time the program tries again by itself, waiting longer after
// each failure in a row.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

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

// No connection is said as a download started offline is: the models wait for the internet.
constexpr const char* kOffline = "Waiting for the internet.";

// The search model's entry of the models state, or null.
Json embedder_entry(PageHarness& page) {
  const Json state = call(page, "models_state");
  if (!state.contains("models")) return nullptr;
  for (const auto& m : state["models"])
    if (m.value("id", "") == "embedder") return m;
  return nullptr;
}

// "The search model tries again by itself at 4:58 PM." as the page writes
// that time.
std::string retry_sentence(PageHarness& page, std::uint64_t at_ms) {
  auto v = page.run("return new Intl.DateTimeFormat(undefined, { hour: 'numeric', minute: '2-digit' }).format(" +
                    std::to_string(at_ms) + ");");
  return v && v->is_string() ? "The search model tries again by itself at " + v->get<std::string>() + "." : "";
}

// The retry time of the next failure after the one that named `previous`
// (waiting up to a minute for it), or 0; `entry` is the last entry read.
std::uint64_t next_retry(PageHarness& page, std::uint64_t previous, Json& entry) {
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    entry = embedder_entry(page);
    if (entry.value("status", "") == "failed" && entry.contains("retryAtMs") &&
        entry["retryAtMs"].get<std::uint64_t>() != previous)
      return entry["retryAtMs"].get<std::uint64_t>();
    std::this_thread::sleep_for(200ms);
  }
  return 0;
}

std::string home_models_text(PageHarness& page) {
  auto v = page.run(
      "const dt = [...document.querySelectorAll('dt')].find((e) => e.textContent.trim() === 'On-device models');"
      "return dt && dt.nextElementSibling ? dt.nextElementSibling.textContent : '';");
  return v && v->is_string() ? v->get<std::string>() : "";
}

std::string banner_text(PageHarness& page) {
  auto v = page.run("const b = document.querySelector('[data-banner=models]'); return b ? b.textContent : '';");
  return v && v->is_string() ? v->get<std::string>() : "";
}

using ModelsOfflineProgram = OfflineProgram;

// No route anywhere: every download address fails at once, as offline.
TEST_F(ModelsOfflineProgram, HomeAndTheBannerSayWhyAndWhenASearchDownloadsAtOnceAndTheProgramTriesAgainLater) {
  fs::remove_all(search_model());

  PageHarness::Options options;
  options.home = home.path();
  // The diagnostics show each failed address if this test fails.
  options.env = {"BV_TEST_MODEL_CATALOGUE=" + pins.string(), "BRISVANDER_DIAGNOSTICS=1"};
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));
  ASSERT_TRUE(click_link(page, "Home")) << page_text(page);

  // Home says why the download failed and when it is tried again.
  ASSERT_TRUE(page.wait_for("(() => { const dt = [...document.querySelectorAll('dt')].find((e) => "
                            "e.textContent.trim() === 'On-device models'); return dt && "
                            "dt.nextElementSibling.textContent.startsWith(" + js(kOffline) + "); })()",
                            120s))
      << embedder_entry(page).dump() << "\n" << page_text(page) << page.output();
  Json entry = embedder_entry(page);
  ASSERT_TRUE(entry.is_object()) << entry.dump();
  EXPECT_EQ(entry.value("failure", ""), "offline") << entry.dump();
  ASSERT_TRUE(entry.contains("retryAtMs")) << entry.dump();
  const std::uint64_t first_retry = entry["retryAtMs"].get<std::uint64_t>();
  const std::string first_sentence = retry_sentence(page, first_retry);
  // Home and the banner both name the model whose try they tell.
  EXPECT_EQ(home_models_text(page), std::string(kOffline) + " " + first_sentence);
  ASSERT_TRUE(page.wait_for("!!document.querySelector('[data-banner=models]')", 30s)) << page_text(page);
  EXPECT_NE(banner_text(page).find(first_sentence), std::string::npos) << banner_text(page);

  // A search needs the model: it answers without it at once and the
  // download starts beside it, before the retry time, and fails offline; the
  // next try by itself then waits twice as long.
  ASSERT_TRUE(page.run("window.__modelEvents = [];"
                       "await window.__bvShell.listen('models:progress', (e) => window.__modelEvents.push("
                       "{at: Date.now(), status: e.payload.status})); return true;"))
      << page.output();
  const Json answer = call(page, "local_retrieval_search", Json{{"query", "harbour"}, {"topK", 5}});
  EXPECT_FALSE(answer.is_object() && answer.contains("failed")) << answer.dump();
  EXPECT_TRUE(page.wait_for("window.__modelEvents.some((e) => e.status === 'downloading' && e.at < " +
                                std::to_string(first_retry) + ")",
                            60s))
      << "the search's download waited for the retry time";
  const std::uint64_t second_retry = next_retry(page, first_retry, entry);
  ASSERT_NE(second_retry, 0u) << entry.dump();
  EXPECT_GE(second_retry, first_retry + 30'000) << entry.dump();
  EXPECT_TRUE(page.wait_for("(() => { const dt = [...document.querySelectorAll('dt')].find((e) => "
                            "e.textContent.trim() === 'On-device models'); return dt && "
                            "dt.nextElementSibling.textContent.endsWith(" + js(retry_sentence(page, second_retry)) + "); })()",
                            30s))
      << home_models_text(page);

  // At that time the program tries again by itself; failing again, it waits
  // longer still.
  ASSERT_TRUE(page.run("window.__modelEvents = []; return true;"));
  ASSERT_TRUE(page.wait_for("window.__modelEvents.some((e) => e.status === 'downloading')", 180s))
      << page_text(page) << page.output();
  const std::uint64_t third_retry = next_retry(page, second_retry, entry);
  ASSERT_NE(third_retry, 0u) << entry.dump();
  EXPECT_GE(third_retry, second_retry + 120'000) << entry.dump();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing

#endif
