// The real program, signed in against the built-in account service on the
// test keyring, over small generated models, with every download host on a
// local port that refuses: History lists a private session kept on this
// computer and opens it; Settings, This computer shows the models' real
// states and, after the speech model's download is started from the page,
// that download's attempts in the record of what left the computer; Privacy
// removes this computer's data behind its confirmation, which empties the
// private sessions, kept conversations and notes (checked through
// the commands) and keeps the egress record.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "page_harness.hpp"
#include "program_models.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "temp_dir.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

// A port on 127.0.0.1 that nothing listens on: connections are refused at once.
int refusing_port() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

// A command called from the page as the pages call it; {"failed": text} on failure.
Json call(PageHarness& page, const std::string& command, const Json& args = Json::object()) {
  auto v = page.run("return await window.__bvShell.invoke(" + js(command) + ", " + args.dump() + ");", 60s);
  return v ? *v : Json{{"failed", v.error()}};
}

std::string body_text(PageHarness& page) { return page.run("return document.body.innerText;").value_or(Json("")).dump(); }

bool click_in_dialog(PageHarness& page, const std::string& text) {
  auto v = page.run("const b = [...document.querySelectorAll('[role=alertdialog] button')].find((e) => e.textContent.trim() === " +
                    js(text) + "); if (!b) return false; b.click(); return true;");
  return v && *v == true;
}

TEST(SettingsProgram, HistoryComputerAndPrivacyPagesOverTheRealStores) {
  keychain::testing::TestKeyring keyring;
  TempDir home;
  const fs::path pins = install_generated_models(home.path());
  ASSERT_FALSE(pins.empty()) << "the model generators failed";
  const fs::path data = home.path() / "data" / "app.brisvander.desktop";
  const std::string refused = "127.0.0.1:" + std::to_string(refusing_port());
  // No download may leave this machine: every host the program fetches from refuses.
  write_text(data / "egress-hosts.json", Json{{"model_hub", refused}, {"maker_download", refused}, {"maker_mirror", refused},
                                              {"raw_files", refused}, {"relay", refused}, {"update_feed", refused}}
                                             .dump());

  PageHarness::Options options;
  options.home = home.path();
  options.env = {"BV_TEST_MODEL_CATALOGUE=" + pins.string()};
  PageHarness page(options);
  ASSERT_TRUE(page.started()) << page.output();
  ASSERT_TRUE(page.wait_for("document.documentElement.hasAttribute('data-app-up') && location.pathname === '/signin'", 60s))
      << page.output();
  ASSERT_TRUE(page.click("Sign in with your phone or browser")) << page.output();
  ASSERT_TRUE(page.wait_for("location.pathname === '/live'", 60s)) << page.output();

  // What a private live session leaves at its end, and what this computer keeps.
  const Json session = {{"startedAtMs", 1765879200000}, {"endedAtMs", 1765880100000}, {"durationSeconds", 900},
                        {"questions", 2}, {"answered", 1}, {"skipped", 1},
                        {"items", Json::array({{{"kind", "answered"}, {"question", "What does a mutex guard?"}, {"answer", "The shared ledger."}},
                                               {{"kind", "skipped"}, {"question", "And the batch job?"}, {"answer", nullptr}}})}};
  const Json saved = call(page, "private_session_save", {{"session", session}});
  ASSERT_TRUE(saved.is_string()) << saved.dump() << page.output();
  const Json ws = page.run("return JSON.parse(localStorage.getItem('brisvander.session')).workspaceId;").value_or(Json(""));
  ASSERT_TRUE(ws.is_string() && !ws.get<std::string>().empty());
  const Json conversation = {{"v", 1}, {"turns", Json::array({{{"q", "Why a bounded queue?"}, {"a", "Back pressure."}}})}};
  ASSERT_EQ(call(page, "kept_put", {{"workspaceId", ws}, {"id", "kept-1"}, {"turns", 1}, {"conversation", conversation.dump()}}), true);
  const Json note = {{"v", 1}, {"text", "Ask about the retry budget."}, {"link", nullptr}, {"question", nullptr}, {"tags", Json::array()}, {"source", "card"}};
  ASSERT_EQ(call(page, "note_put", {{"workspaceId", ws}, {"id", "note-1"}, {"note", note.dump()}}), true);
  const fs::path index = data / "local-retrieval.sqlite3";

  // History lists the private session; its page shows its questions.
  ASSERT_TRUE(click_link(page, "History")) << page.output();
  ASSERT_TRUE(page.wait_for("document.querySelectorAll('[aria-label=\"Private sessions\"] li').length === 1", 60s)) << body_text(page);
  EXPECT_TRUE(page.wait_for("document.body.innerText.includes('1 private session, kept only on this computer.')")) << body_text(page);
  ASSERT_TRUE(page.run("document.querySelector('[aria-label=\"Private sessions\"] a').click(); return true;"));
  ASSERT_TRUE(page.wait_for("location.pathname.startsWith('/history/this-computer/') && document.body.innerText.includes('What does a mutex guard?')", 60s))
      << body_text(page);
  EXPECT_TRUE(page.wait_for("document.body.innerText.includes('2: 1 answered, 1 no answer')")) << body_text(page);

  // This computer: the five generated models read as ready, from the program's own state.
  ASSERT_TRUE(page.run("window.history.pushState(null, '', '/settings/computer'); window.dispatchEvent(new PopStateEvent('popstate')); return true;"));
  const std::string models = "[...document.querySelectorAll('[aria-label=\"Models\"] [data-model]')]";
  ASSERT_TRUE(page.wait_for(models + ".filter((m) => m.dataset.model !== 'speech').length === 5", 60s)) << body_text(page);
  auto states = page.run("return " + models + ".filter((m) => m.dataset.model !== 'speech').map((m) => m.textContent.split(',')[0]);");
  ASSERT_TRUE(states) << states.error();
  EXPECT_EQ(*states, Json::parse(R"(["Ready", "Ready", "Ready", "Ready", "Ready"])"));
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-model=\"speech\"]').textContent.startsWith('Not downloaded')", 60s)) << body_text(page);

  // The speech model's download from the page: its attempts reach the record.
  ASSERT_TRUE(page.click("Download")) << body_text(page);
  bool recorded = false;
  for (int i = 0; i < 120 && !recorded; ++i) {
    const Json rows = call(page, "list_egress_ledger", {{"limit", 50}});
    for (const auto& r : rows.is_array() ? rows : Json::array())
      if (r.value("category", "") == "model" && r.value("direction", "") == "outbound") recorded = true;
    if (!recorded) std::this_thread::sleep_for(500ms);
  }
  ASSERT_TRUE(recorded) << body_text(page) << page.output();
  // Shown when the page is opened again.
  ASSERT_TRUE(click_link(page, "Privacy"));
  ASSERT_TRUE(page.wait_for("location.pathname === '/settings/privacy' && !!document.querySelector('a[href=\"/settings/computer\"]')"))
      << body_text(page);
  ASSERT_TRUE(page.run("document.querySelector('a[href=\"/settings/computer\"]').click(); return true;"));
  ASSERT_TRUE(page.wait_for("[...document.querySelectorAll('[aria-label=\"Transfers\"] tbody tr')].some((r) => r.textContent.includes('Model downloads sent'))", 60s))
      << body_text(page);
  EXPECT_TRUE(page.wait_for("[...document.querySelectorAll('[aria-label=\"Totals\"] tbody tr')].some((r) => r.textContent.startsWith('Model downloadssent'))"))
      << body_text(page);
  const long long ledger_rows = index_count(index, "SELECT COUNT(*) FROM egress_ledger");
  ASSERT_GT(ledger_rows, 0);

  // Privacy: removing this computer's data asks first, then empties the stores.
  ASSERT_TRUE(click_link(page, "Privacy"));
  ASSERT_TRUE(page.wait_for("location.pathname === '/settings/privacy'"));
  ASSERT_TRUE(page.click("Remove this computer's data"));
  ASSERT_TRUE(page.wait_for("!!document.querySelector('[role=alertdialog]')"));
  ASSERT_TRUE(click_in_dialog(page, "Cancel"));
  EXPECT_EQ(call(page, "private_session_list")["total"], 1);
  ASSERT_TRUE(page.click("Remove this computer's data"));
  ASSERT_TRUE(page.wait_for("!!document.querySelector('[role=alertdialog]')"));
  ASSERT_TRUE(click_in_dialog(page, "Remove everything"));
  ASSERT_TRUE(page.wait_for("!document.querySelector('[role=alertdialog]') && document.body.innerText.includes('Removed the conversations kept on this computer')", 120s))
      << body_text(page) << page.output();

  EXPECT_EQ(call(page, "private_session_list")["total"], 0);
  EXPECT_EQ(call(page, "kept_list", {{"workspaceId", ws}}), Json::array());
  EXPECT_EQ(call(page, "note_list", {{"workspaceId", ws}}), Json::array());
  // The record of what left the computer stays.
  EXPECT_GE(index_count(index, "SELECT COUNT(*) FROM egress_ledger"), ledger_rows);

  // History says so too.
  ASSERT_TRUE(click_link(page, "History"));
  EXPECT_TRUE(page.wait_for("document.body.innerText.includes('No private session on this computer yet.')", 60s)) << body_text(page);
}

}  // namespace
}  // namespace bv::desktop::testing
#endif
