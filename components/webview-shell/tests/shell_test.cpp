#include "webview-shell/shell.hpp"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/panic.hpp"
#include "gui_support.hpp"
#include "page_language.hpp"

namespace bv::webview_shell {
namespace {
namespace BV_UNITY_ID {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kCommands[] = {"demo_echo", "raw_upload", "boom", "report", "async_echo"};

// Each page reports what it saw through the "report" command.
constexpr std::string_view kCallsPage = R"JS(
(async () => {
  const s = window.__bvShell;
  const out = {};
  out.echo = await s.invoke("demo_echo", { text: "h\u00e9llo", n: 3 });
  const bytes = await s.invoke("raw_upload", new Uint8Array([1, 2, 3, 250]), { "X-Tag": "abc" });
  out.raw = Array.from(bytes);
  out.blob = Array.from(await s.invoke("raw_upload", new Blob([new Uint8Array([7, 8])]), { headers: { "x-tag": "z" } }));
  try { await s.invoke("boom", {}); } catch (e) { out.boom = e; }
  out.after = await s.invoke("demo_echo", { again: true });
  out.async = await s.invoke("async_echo", { v: 7 });
  try { await s.invoke("no_such_command", {}); } catch (e) { out.unknown = e; }
  try { await s.invoke("demo_echo", new Uint8Array(70000)); } catch (e) { out.tooBig = e; }
  out.version = await s.version();
  await s.invoke("report", { kind: "calls", out });
})();
)JS";

constexpr std::string_view kEventsPage = R"JS(
(async () => {
  const s = window.__bvShell;
  const off = await s.listen("other", () => s.invoke("report", { kind: "wrong" }));
  await off();
  await s.listen("tick", (e) => s.invoke("report", { kind: "event", payload: e.payload }));
  await s.invoke("report", { kind: "ready" });
})();
)JS";

constexpr std::string_view kReaderPage = R"JS(
(async () => {
  const s = window.__bvShell;
  const out = {};
  try { await s.invoke("demo_echo", {}); } catch (e) { out.echo = e; }
  try { await s.listen("tick", () => s.invoke("report", { kind: "event" })); } catch (e) { out.listen = e; }
  try { await s.version(); } catch (e) { out.version = e; }
  await s.invoke("report", { kind: "reader", out });
})();
)JS";

constexpr std::string_view kManyListenersPage = R"JS(
(async () => {
  const s = window.__bvShell;
  const all = await Promise.allSettled(Array.from({ length: 4100 }, () => s.listen("tick", () => {})));
  const refused = all.filter((r) => r.status === "rejected").map((r) => r.reason);
  await s.invoke("report", { kind: "many", held: all.length - refused.length, refused: refused.length, why: refused[0] });
})();
)JS";

// Starts sound with no click and reports whether the page's audio runs.
// A page from elsewhere does the same and hands its verdict to an own page
// in the address's fragment, having no bridge of its own.
constexpr std::string_view kSoundStart = R"JS(
const soundState = async (limitMs) => {
  const ctx = new AudioContext();
  const osc = ctx.createOscillator();
  osc.connect(ctx.destination);
  osc.start();
  ctx.resume().catch(() => {});
  await new Promise((done) => {
    if (ctx.state === "running") return done();
    ctx.onstatechange = () => ctx.state === "running" && done();
    setTimeout(done, limitMs);
  });
  return ctx.state;
};
)JS";

constexpr std::string_view kSoundPage = R"JS(
(async () => {
  await window.__bvShell.invoke("report", { kind: "sound", state: await soundState(20000) });
})();
)JS";

constexpr std::string_view kLocalePage = R"JS(
window.__bvShell.invoke("report", { kind: "locale", language: navigator.language, count: (1234567).toLocaleString() });
)JS";

constexpr std::string_view kHeardPage = R"JS(
window.__bvShell.invoke("report", { kind: "heard", state: location.hash.slice(1) });
)JS";

struct Report {
  std::string window;
  json value;
};

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testing::prepare_web_environment(); }

  void SetUp() override {
    ShellConfig config;
    config.scheme = "bvtest";
    config.version = "0.11.1";
    config.max_body_bytes = 65536;
    config.assets = testing::script_pages({
        {"/calls.html", kCallsPage},
        {"/events.html", kEventsPage},
        {"/reader.html", kReaderPage},
        {"/many.html", kManyListenersPage},
        {"/sound.html", sound_page_},
        {"/heard.html", kHeardPage},
        {"/locale.html", kLocalePage},
    });
    ManifestMap manifests = shell_manifests();
    manifests.emplace(std::string(kAppManifestKey), command_manifest(kCommands));
    config.authority = std::make_shared<PermissionAuthority>(std::move(manifests), ResolvedGrants{});
    auto made = Shell::create(std::move(config));
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
    std::vector<std::string> app;
    for (auto c : kCommands) app.push_back(allow_permission_for(c));
    app.insert(app.end(), {"core:app:allow-version", "core:event:allow-listen", "core:event:allow-unlisten"});
    ASSERT_TRUE(shell_->add_capability({"localhost", "", true, {}, {"main", "live-compact"}, {}, app}).has_value());
    ASSERT_TRUE(shell_->add_capability({"kept-ocr-reader", "", true, {}, {"kept-ocr"}, {}, {"allow-report"}}).has_value());
    shell_->set_dispatcher([this](Invocation&& inv, Reply reply) { return dispatch(std::move(inv), reply); });
  }

  void TearDown() override { shell_.reset(); }

  bool dispatch(Invocation&& inv, const Reply& reply) {
    if (inv.command == "demo_echo") {
      const auto& body = std::get<JsonBody>(inv.body);
      reply.json(json{{"echo", json::parse(body.text)}, {"window", inv.window}}.dump());
    } else if (inv.command == "raw_upload") {
      Bytes b = std::get<Bytes>(inv.body);
      std::reverse(b.begin(), b.end());
      std::string tag = inv.headers.get("x-tag").value_or("");
      b.insert(b.end(), tag.begin(), tag.end());
      reply.bytes(std::move(b));
    } else if (inv.command == "boom") {
      bv::panic("the demo command broke");
    } else if (inv.command == "async_echo") {
      std::string text = std::get<JsonBody>(inv.body).text;
      shell_->runtime().spawn([reply, text] { reply.json(text); });
    } else if (inv.command == "report") {
      std::lock_guard lock(mutex_);
      reports_.push_back({inv.window, json::parse(std::get<JsonBody>(inv.body).text)});
      reply.json("null");
      if (quit_on_report_) shell_->quit();
    } else {
      return false;
    }
    return true;
  }

  std::vector<Report> reports(std::string_view kind) {
    std::lock_guard lock(mutex_);
    std::vector<Report> out;
    for (const auto& r : reports_)
      if (r.value.value("kind", "") == kind) out.push_back(r);
    return out;
  }

  bool wait_for(std::string_view kind, std::size_t count) {
    return shell_->run_until([&] { return reports(kind).size() >= count; }, 30s);
  }

  const std::string sound_page_ = std::string(kSoundStart) + std::string(kSoundPage);
  std::unique_ptr<Shell> shell_;
  bool quit_on_report_ = false;
  std::mutex mutex_;
  std::vector<Report> reports_;
};

TEST_F(ShellTest, PageCallsJsonRawAndFailingCommands) {
  ASSERT_TRUE(shell_->open_window({"main", "/calls.html", "", "main", 400, 300, true}).has_value());
  ASSERT_TRUE(wait_for("calls", 1));
  Report r = reports("calls").front();
  EXPECT_EQ(r.window, "main");
  const json out = r.value["out"];
  EXPECT_EQ(out["echo"], (json{{"echo", {{"text", "h\u00e9llo"}, {"n", 3}}}, {"window", "main"}}));
  EXPECT_EQ(out["raw"], (json{250, 3, 2, 1, 'a', 'b', 'c'}));
  EXPECT_EQ(out["blob"], (json{8, 7, 'z'}));
  EXPECT_EQ(out["boom"], "command boom panicked: the demo command broke");
  EXPECT_EQ(out["after"]["echo"], (json{{"again", true}}));
  EXPECT_EQ(out["async"], (json{{"v", 7}}));
  EXPECT_EQ(out["unknown"], "Command no_such_command not allowed by ACL");
  EXPECT_EQ(out["tooBig"], "the call's body is larger than the limit of 65536 bytes");
  EXPECT_EQ(out["version"], "0.11.1");
}

TEST_F(ShellTest, EventsFromAWorkerReachListeningWindowsAndTargetsOnlyTheirLabel) {
  ASSERT_TRUE(shell_->open_window({"main", "/events.html", "", "main", 300, 200, true}).has_value());
  ASSERT_TRUE(shell_->open_window({"live-compact", "/events.html", "", "compact", 300, 200, true}).has_value());
  // The reader window stays hidden, as it does in the program; its page runs all the same.
  ASSERT_TRUE(shell_->open_window({"kept-ocr", "/reader.html", "", "reader", 300, 200, false}).has_value());
  ASSERT_TRUE(wait_for("ready", 2));
  ASSERT_TRUE(wait_for("reader", 1));

  std::thread worker([this] {
    shell_->emit("tick", R"({"n":1})");
    shell_->emit_to("live-compact", "tick", R"({"n":2})");
    shell_->emit("other", R"({"n":3})");
  });
  worker.join();
  ASSERT_TRUE(wait_for("event", 3));
  shell_->run_until([] { return false; }, 200ms);  // room for a wrong extra delivery

  std::map<std::string, std::vector<int>> seen;
  for (const auto& r : reports("event")) seen[r.window].push_back(r.value["payload"]["n"].get<int>());
  for (auto& [_, list] : seen) std::sort(list.begin(), list.end());  // answers may overtake each other
  EXPECT_EQ(seen["main"], std::vector<int>{1});
  EXPECT_EQ(seen["live-compact"], (std::vector<int>{1, 2}));
  EXPECT_FALSE(seen.contains("kept-ocr"));
  EXPECT_TRUE(reports("wrong").empty());

  const json reader = reports("reader").front().value["out"];
  EXPECT_EQ(reader["echo"], "Command demo_echo not allowed by ACL");
  EXPECT_EQ(reader["listen"], "Command plugin:event|listen not allowed by ACL");
  EXPECT_EQ(reader["version"], "Command plugin:app|version not allowed by ACL");
}

TEST_F(ShellTest, WhetherAWindowsPageListensToAnEventIsKnown) {
  ASSERT_TRUE(shell_->open_window({"main", "/events.html", "", "main", 300, 200, true}).has_value());
  ASSERT_TRUE(shell_->open_window({"kept-ocr", "/reader.html", "", "reader", 300, 200, false}).has_value());
  ASSERT_TRUE(wait_for("ready", 1));
  ASSERT_TRUE(wait_for("reader", 1));
  EXPECT_TRUE(shell_->listens("main", "tick"));
  EXPECT_FALSE(shell_->listens("main", "other")) << "its listener was removed";
  EXPECT_FALSE(shell_->listens("kept-ocr", "tick")) << "its listen was refused";
  EXPECT_FALSE(shell_->listens("live-compact", "tick")) << "no such window";
}

// A page whose web process ended is gone with its listeners, and the
// application hears which window lost its page; the other window keeps its own.
TEST_F(ShellTest, AWindowWhoseWebProcessEndedListensToNothingAndIsSaidToHaveLostItsPage) {
  std::vector<std::string> gone;
  shell_->on_page_gone([&](const std::string& label) { gone.push_back(label); });
  ASSERT_TRUE(shell_->open_window({"main", "/events.html", "", "main", 300, 200, true}).has_value());
  ASSERT_TRUE(shell_->open_window({"live-compact", "/events.html", "", "compact", 300, 200, true}).has_value());
  ASSERT_TRUE(wait_for("ready", 2));
  ASSERT_TRUE(shell_->listens("main", "tick"));

  webkit_web_view_terminate_web_process(shell_->web_view("main"));
  ASSERT_TRUE(shell_->run_until([&] { return !gone.empty(); }, 60s));
  EXPECT_EQ(gone, std::vector<std::string>{"main"});
  EXPECT_FALSE(shell_->listens("main", "tick"));
  EXPECT_TRUE(shell_->listens("live-compact", "tick"));
}

TEST_F(ShellTest, WindowsAreAddressedByLabel) {
  ASSERT_TRUE(shell_->open_window({"main", "/events.html", "", "main", 300, 200, true}).has_value());
  auto again = shell_->open_window({"main", "/events.html", "", "main", 300, 200, true});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "a window labelled main already exists");
  EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"main"});
  EXPECT_NE(shell_->native_window("main"), nullptr);
  EXPECT_EQ(shell_->native_window("kept-ocr"), nullptr);
  EXPECT_TRUE(shell_->close_window("main"));
  EXPECT_FALSE(shell_->has_window("main"));
  EXPECT_FALSE(shell_->close_window("main"));
  // A window opened again under the label is covered by its grants at once.
  ASSERT_TRUE(shell_->open_window({"main", "/events.html", "", "main", 300, 200, true}).has_value());
  EXPECT_TRUE(wait_for("ready", 1));
}

TEST_F(ShellTest, PagesFromElsewhereGetNoBridgeAndRunNoCommand) {
  // A foreign page that knows the call address but not the launch's key.
  std::string foreign =
      "data:text/html,<script>fetch('bvtest://localhost/__ipc/report',{method:'POST',body:'{}'})"
      ".catch(()=>{});document.title=typeof window.__bvShell;</script>";
  ASSERT_TRUE(shell_->open_window({"main", "", foreign, "main", 300, 200, true}).has_value());
  shell_->run_until([] { return false; }, 1500ms);
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(ShellTest, SetupRunsOnceBeforeAnyWindowAndItsErrorEndsTheLoop) {
  quit_on_report_ = true;
  int setups = 0;
  std::mutex m;
  std::condition_variable cv;
  bool over = false;
  // Ends a loop that would otherwise never stop, should the page not report.
  std::thread guard([&] {
    std::unique_lock l(m);
    if (!cv.wait_for(l, 30s, [&] { return over; })) shell_->quit();
  });
  auto ran = shell_->run([&]() -> bv::Result<void> {
    ++setups;
    EXPECT_TRUE(shell_->window_labels().empty());
    return shell_->open_window({"main", "/calls.html", "", "main", 300, 200, true});
  });
  {
    std::lock_guard l(m);
    over = true;
  }
  cv.notify_all();
  guard.join();
  EXPECT_TRUE(ran.has_value());
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(reports("calls").size(), 1u);

  auto failed = shell_->run([]() -> bv::Result<void> { return bv::fail("the data folder cannot be made"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "the data folder cannot be made");
}

TEST_F(ShellTest, APageHoldsABoundedNumberOfListeners) {
  ASSERT_TRUE(shell_->open_window({"main", "/many.html", "", "main", 300, 200, true}).has_value());
  ASSERT_TRUE(wait_for("many", 1));
  const json r = reports("many").front().value;
  EXPECT_EQ(r["held"], 4096);
  EXPECT_EQ(r["refused"], 4);
  EXPECT_EQ(r["why"], "a page may hold at most 4096 event listeners");
}

TEST_F(ShellTest, OwnPagesStartSoundWithoutAClickAndOthersWaitForOne) {
  ASSERT_TRUE(shell_->open_window({"main", "/sound.html", "", "main", 300, 200, true}).has_value());
  ASSERT_TRUE(wait_for("sound", 1));
  EXPECT_EQ(reports("sound").front().value["state"], "running");

  const std::string foreign = "data:text/html,<script>" + std::string(kSoundStart) +
                              "soundState(3000).then((s) => { location.href = 'bvtest://localhost/heard.html%23' + s; });"
                              "</script>";
  ASSERT_TRUE(shell_->open_window({"live-compact", "", foreign, "compact", 300, 200, true}).has_value());
  ASSERT_TRUE(wait_for("heard", 1));
  EXPECT_EQ(reports("heard").front().value["state"], "suspended");
}

TEST(PageLanguage, ALocaleThatNamesNoLanguageGivesThePagesEnglishAndOthersAreLeftToTheEngine) {
  struct Case {
    std::string_view locale;
    std::optional<std::string> language;
  } cases[] = {
      {"C.UTF-8", "en-US"}, {"C.utf8", "en-US"}, {"C", "en-US"},          {"POSIX", "en-US"},
      {"C@euro", "en-US"},  {"de_DE.UTF-8", std::nullopt}, {"en_GB.utf8", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::page_language_for(c.locale), c.language) << c.locale;
}

// Pages started under the C.UTF-8 locale show counts with separators.
class ShellUnderCLocaleTest : public ShellTest {
 protected:
  void SetUp() override {
    const char* now = std::setlocale(LC_CTYPE, nullptr);
    saved_ = now ? now : "C";
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "this system has no C.UTF-8 locale";
    ShellTest::SetUp();
  }
  void TearDown() override {
    ShellTest::TearDown();
    std::setlocale(LC_CTYPE, saved_.c_str());
  }
  std::string saved_;
};

TEST_F(ShellUnderCLocaleTest, PagesFormatNumbersInALanguageOfTheirOwn) {
  ASSERT_TRUE(shell_->open_window({"main", "/locale.html", "", "main", 300, 200, true}).has_value());
  ASSERT_TRUE(wait_for("locale", 1));
  const json r = reports("locale").front().value;
  EXPECT_EQ(r["language"], "en-US");
  EXPECT_EQ(r["count"], "1,234,567");
}

TEST(ShellOrigin, OwnPagesAreThoseOfTheAppScheme) {
  struct Case {
    std::string_view uri;
    bool own;
  } cases[] = {
      {"bvtest://localhost/", true},         {"bvtest://localhost", true},
      {"BVTEST://LOCALHOST/index.html", true}, {"bvtest://localhost.evil/", false},
      {"bvtest://other/", false},            {"https://localhost/", false},
      {"data:text/html,x", false},           {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_page(c.uri, "bvtest"), c.own) << c.uri;
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::webview_shell
