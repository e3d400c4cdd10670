// A live session no page answers for: the main window's web process ends
// while a capture runs, and the capture ends at once (both streams leave the
// sound server), what the page kept of the session is left to the next
// recovery and the page loads again; the tray's End session and Someone
// objected end a capture themselves where no page listens (an objection's
// records removed at once, though its transcription still stops), and are
// only told to a page that does. A sound check whose page is lost, or whose
// window is destroyed, stops at once too, and a lost page loads again
// whatever ran. A page lost soon after each load is loaded again only a few
// times in a row: then the window says so, and loads it again when the user
// asks. A page replaced by a new document (its own reload) is gone as well:
// what it ran ends as where its process ends.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "audio-capture/tests/capture_waits.hpp"
#include "audio-capture/tests/pulse_daemon.hpp"
#include "audio-device/host.hpp"
#include "base/clock.hpp"
#include "base/testing/scoped_env.hpp"
#include "desktop/app.hpp"
#include "internal.hpp"
#include "keychain/originals_key_store.hpp"
#include "private-stores/session_checkpoints.hpp"
#include "report_shell.hpp"
#include "temp_dir.hpp"
#include "web_views.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;

// Says each time it loads.
constexpr std::string_view kPage = R"JS(
(async () => { await window.__bvShell.invoke("report", { kind: "loaded" }); })();
)JS";
// The same, listening to the tray's two events and saying when one came.
constexpr std::string_view kListeningPage = R"JS(
(async () => {
  const s = window.__bvShell;
  for (const e of ["tray-end-session", "tray-someone-objected"]) await s.listen(e, () => s.invoke("report", { kind: e }));
  await s.invoke("report", { kind: "loaded" });
})();
)JS";

// An in-memory secret store for the session's record.
class MemorySecrets final : public keychain::SecureStore {
 public:
  keychain::StoreResult<std::optional<keychain::Secret>> read(std::string_view, std::string_view account) const override {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::string(account));
    if (it == items_.end()) return std::optional<keychain::Secret>();
    return std::optional<keychain::Secret>(it->second);
  }
  keychain::StoreResult<void> write(std::string_view, std::string_view account, std::string_view,
                                    const keychain::Secret& secret) const override {
    std::lock_guard lock(mutex_);
    items_.insert_or_assign(std::string(account), secret);
    return {};
  }
  keychain::StoreResult<void> remove(std::string_view, std::string_view account) const override {
    std::lock_guard lock(mutex_);
    items_.erase(std::string(account));
    return {};
  }
  keychain::StoreResult<std::vector<std::string>> list(std::string_view) const override {
    return std::vector<std::string>{};
  }

 private:
  mutable std::mutex mutex_;
  mutable std::map<std::string, keychain::Secret> items_;
};

class LostPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    ASSERT_TRUE(pulse_.start()) << pulse_.log();
    auto made = testing::make_report_shell("bvlostpage", {{"/", kPage}, {"/listening", kListeningPage}}, {"main"},
                                           [this](const std::string&, const Json& r) {
                                             std::lock_guard lock(mutex_);
                                             ++seen_[r.value("kind", "")];
                                           });
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
    auto db = private_stores::open_private_sessions_db(home_ / "private-sessions.sqlite3");
    ASSERT_TRUE(db) << db.error();
    db_ = *db;
    records_ = std::make_shared<private_stores::SessionCheckpoints>(keychain::make_originals_key_store(secrets_),
                                                                    home_ / "live-checkpoints", db_);
    auto& state = shell_->state();
    state.manage(probe_);
    state.manage(capture_);
    state.manage(std::make_shared<TranscriptBridge>());
    state.manage(records_);
    detail::watch_main_page(*shell_, clock_);
  }

  void open_page(const std::string& path) {
    ASSERT_TRUE(shell_->open_window({"main", path, "", "Brisvander", 400, 300, true}).has_value());
    webview_shell::testing::count_process_ends(shell_->web_view("main"), &ended_);
    ASSERT_TRUE(seen_at_least("loaded", 1));
  }

  // A capture with both streams open at the sound server, and the page's record of its session.
  void start_session() {
    ASSERT_TRUE(capture_->start(*probe_));
    ASSERT_TRUE(shell_->run_until([&] { return pulse_.record_streams() >= 2; }, 60s)) << pulse_.record_streams();
    records::NewPrivateSession so_far;
    so_far.questions = so_far.answered = 1;
    so_far.items = {{"answered", "When do deploys run?", "Every night at two."}};
    auto kept = records_->keep("ws-1", std::nullopt, {so_far, std::nullopt});
    ASSERT_TRUE(kept && *kept) << (kept ? "no secret store" : kept.error());
    ASSERT_TRUE(records_->keeps_under_way());
  }

  bool seen_at_least(const std::string& kind, int times) {
    return shell_->run_until(
        [&] {
          std::lock_guard lock(mutex_);
          return seen_[kind] >= times;
        },
        60s);
  }
  int seen(const std::string& kind) {
    std::lock_guard lock(mutex_);
    return seen_[kind];
  }
  bool capture_ended() {
    return shell_->run_until([&] { return !capture_->is_active() && pulse_.record_streams() == 0; }, 60s);
  }
  // The page's web process ends, as a crash or the OOM killer ends it.
  bool lose_page() {
    const int before = ended_;
    webkit_web_view_terminate_web_process(shell_->web_view("main"));
    return shell_->run_until([&] { return ended_ > before; }, 60s);
  }
  // The windows that say the main window's page stopped, as they show now.
  static std::vector<GtkMessageDialog*> stopped_words() {
    std::vector<GtkMessageDialog*> found;
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found.push_back(GTK_MESSAGE_DIALOG(l->data));
    g_list_free(list);
    return found;
  }
  bool word_shows() {
    return shell_->run_until([] { return !stopped_words().empty(); }, 60s);
  }
  std::size_t recovered() {
    auto found = records_->recover("ws-1");
    EXPECT_TRUE(found) << found.error();
    return found ? found->size() : 0;
  }

  audio_capture::testing::PulseDaemon pulse_;
  bv::testing::ScopedEnv server_{"PULSE_SERVER", pulse_.server().c_str()};
  bv::testing::ScopedEnv runtime_{"PULSE_RUNTIME_PATH", (pulse_.dir() / "state").c_str()};
  bv::testing::ScopedEnv xdg_{"XDG_RUNTIME_DIR", (pulse_.dir() / "state").c_str()};
  audio_capture::HostCell cell_{[] { return audio_device::default_host(); }};
  audio_capture::testing::TickCounter ticks_;
  std::shared_ptr<SoundProbe> probe_ = std::make_shared<SoundProbe>();
  std::shared_ptr<CaptureSession> capture_ =
      std::make_shared<CaptureSession>(live::CaptureHooks{}, audio_capture::CaptureEnv{&system_clock(), &ticks_, &cell_});
  testing::TempDir home_;
  std::shared_ptr<MemorySecrets> secrets_ = std::make_shared<MemorySecrets>();
  std::shared_ptr<private_stores::PrivateSessionsDb> db_;
  std::shared_ptr<private_stores::SessionCheckpoints> records_;
  // How long each page lived before it was lost, as the watch reads it.
  ManualClock clock_;
  std::unique_ptr<webview_shell::Shell> shell_;
  std::mutex mutex_;
  std::map<std::string, int> seen_;
  int ended_ = 0;
};

TEST_F(LostPage, AMainWindowWhosePageIsLostEndsItsCaptureAtOnceAndLoadsThePageAgain) {
  ASSERT_NO_FATAL_FAILURE(open_page("/"));
  ASSERT_NO_FATAL_FAILURE(start_session());
  EXPECT_EQ(recovered(), 0u) << "a record its page still keeps is left alone";
  webkit_web_view_terminate_web_process(shell_->web_view("main"));
  ASSERT_TRUE(shell_->run_until([&] { return ended_ > 0; }, 60s));
  EXPECT_TRUE(capture_ended()) << pulse_.record_streams() << " record streams";
  EXPECT_FALSE(records_->keeps_under_way());
  EXPECT_TRUE(seen_at_least("loaded", 2)) << "the page was not loaded again";
  // The page loaded again finds what the lost one kept.
  EXPECT_EQ(recovered(), 1u);
}

TEST_F(LostPage, ASoundCheckEndsWithItsPageOrWindowAndALostPageLoadsAgainWhateverRan) {
  enum class Loss { ProcessEnds, WindowDestroyed };
  struct Case {
    const char* name;
    bool checking;  // a sound check runs when the page goes
    Loss loss;
  };
  for (const Case& c : {Case{"the page's process ends during a check", true, Loss::ProcessEnds},
                        Case{"the window is destroyed during a check", true, Loss::WindowDestroyed},
                        Case{"the page's process ends with nothing running", false, Loss::ProcessEnds}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex_);
      seen_.clear();
    }
    // The program's own main window, whose destruction the program handles.
    ASSERT_TRUE(open_main_window(*shell_));
    webview_shell::testing::count_process_ends(shell_->web_view("main"), &ended_);
    ASSERT_TRUE(seen_at_least("loaded", 1));
    if (c.checking) {
      ASSERT_TRUE(probe_->start(*capture_));
      ASSERT_TRUE(shell_->run_until([&] { return pulse_.record_streams() >= 2; }, 60s)) << pulse_.record_streams();
    }
    const int ends_before = ended_;
    if (c.loss == Loss::ProcessEnds) {
      webkit_web_view_terminate_web_process(shell_->web_view("main"));
      ASSERT_TRUE(shell_->run_until([&] { return ended_ > ends_before; }, 60s));
    } else {
      gtk_widget_destroy(GTK_WIDGET(detail::main_gtk_window()));
      ASSERT_TRUE(shell_->run_until([&] { return !shell_->has_window("main"); }, 60s));
    }
    EXPECT_TRUE(shell_->run_until([&] { return pulse_.record_streams() == 0; }, 60s))
        << pulse_.record_streams() << " record streams";
    if (c.loss == Loss::ProcessEnds) {
      EXPECT_TRUE(seen_at_least("loaded", 2)) << "the page was not loaded again";
      gtk_widget_destroy(GTK_WIDGET(detail::main_gtk_window()));
      ASSERT_TRUE(shell_->run_until([&] { return !shell_->has_window("main"); }, 60s));
    }
    EXPECT_FALSE(detail::quit_under_way(*shell_));
  }
}

TEST_F(LostPage, APageReloadedWhileItRunsASessionOrASoundCheckEndsWhatItRan) {
  for (const bool session : {true, false}) {
    SCOPED_TRACE(session ? "a session runs" : "a sound check runs");
    if (shell_->has_window("main")) {
      shell_->close_window("main");
      ASSERT_TRUE(shell_->run_until([&] { return !shell_->has_window("main"); }, 60s));
    }
    {
      std::lock_guard lock(mutex_);
      seen_.clear();
    }
    ASSERT_NO_FATAL_FAILURE(open_page("/"));
    if (session) {
      ASSERT_NO_FATAL_FAILURE(start_session());
    } else {
      ASSERT_TRUE(probe_->start(*capture_));
      ASSERT_TRUE(shell_->run_until([&] { return pulse_.record_streams() >= 2; }, 60s)) << pulse_.record_streams();
    }
    // The page reloads itself (its error page's Reload the window): its process lives on.
    webkit_web_view_evaluate_javascript(shell_->web_view("main"), "location.reload()", -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
    ASSERT_TRUE(seen_at_least("loaded", 2)) << "the page did not load again";
    EXPECT_EQ(ended_, 0) << "the page's process ended";
    EXPECT_TRUE(capture_ended()) << pulse_.record_streams() << " record streams";
    // The new page finds what the replaced one kept.
    EXPECT_EQ(recovered(), session ? 1u : 0u);
  }
}

// A page that crashes on every load is not loaded again for ever: after a
// few losses in a row, each soon after its load, the window says its page
// stopped and loads it again only when the user asks; a page that lived a
// while before it was lost starts the count anew.
TEST_F(LostPage, APageLostSoonAfterEachLoadIsLoadedAgainOnlyAFewTimesInARowThenTheWindowSaysSo) {
  ASSERT_NO_FATAL_FAILURE(open_page("/"));
  const int in_a_row = detail::kMainPageLossesInARow;
  for (int loss = 1; loss < in_a_row; ++loss) {
    clock_.advance(5s);
    ASSERT_TRUE(lose_page());
    ASSERT_TRUE(seen_at_least("loaded", 1 + loss)) << "loss " << loss << " was not loaded again";
    EXPECT_TRUE(stopped_words().empty());
  }
  clock_.advance(5s);
  ASSERT_TRUE(lose_page());
  ASSERT_TRUE(word_shows()) << "a page lost " << in_a_row << " times in a row was loaded again, " << seen("loaded")
                            << " loads";
  EXPECT_EQ(seen("loaded"), in_a_row) << "loaded again after the last loss";
  ASSERT_EQ(stopped_words().size(), 1u);
  GtkMessageDialog* word = stopped_words().front();
  gchar* title = nullptr;
  g_object_get(word, "text", &title, nullptr);
  EXPECT_EQ(std::string(title ? title : ""), detail::kMainPageStoppedTitle);
  g_free(title);
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(word)), shell_->native_window("main"));

  // Try again loads it once more; lost as soon again, it is not loaded by itself.
  gtk_dialog_response(GTK_DIALOG(word), GTK_RESPONSE_ACCEPT);
  EXPECT_TRUE(stopped_words().empty()) << "the word stayed after Try again";
  ASSERT_TRUE(seen_at_least("loaded", in_a_row + 1)) << "Try again loaded nothing";
  clock_.advance(5s);
  ASSERT_TRUE(lose_page());
  ASSERT_TRUE(word_shows());
  EXPECT_EQ(seen("loaded"), in_a_row + 1);
  EXPECT_EQ(stopped_words().size(), 1u);

  // A page that lived past the while before it was lost loads again by itself.
  gtk_dialog_response(GTK_DIALOG(stopped_words().front()), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(seen_at_least("loaded", in_a_row + 2));
  clock_.advance(detail::kMainPageLostSoon + 1s);
  ASSERT_TRUE(lose_page());
  EXPECT_TRUE(seen_at_least("loaded", in_a_row + 3)) << "a page that lived a while was not loaded again";
  EXPECT_TRUE(stopped_words().empty());
}

// What a later start says of a session whose page was lost is what came of
// it after: the page loaded again, it stopped with its page; its window
// closed before the page loaded again (and then the program ended), it
// ended unexpectedly, never that the page was loaded again.
class LostPageThenEnded : public LostPage, public ::testing::WithParamInterface<bool> {};

TEST_P(LostPageThenEnded, ALaterStartSaysTheSessionStoppedWithItsPageOnlyWhereThePageLoadedAgain) {
  const bool loaded_again = GetParam();
  ASSERT_NO_FATAL_FAILURE(open_page("/"));
  ASSERT_NO_FATAL_FAILURE(start_session());
  webkit_web_view_terminate_web_process(shell_->web_view("main"));
  // The page's loss is taken, in the same turn of the loop as this count.
  ASSERT_TRUE(shell_->run_until([&] { return ended_ > 0; }, 60s));
  if (loaded_again) {
    ASSERT_TRUE(seen_at_least("loaded", 2)) << "the page was not loaded again";
  } else {
    // Closed before the loop turns again: nothing is there to load.
    shell_->close_window("main");
    ASSERT_TRUE(shell_->run_until([&] { return !shell_->has_window("main"); }, 60s));
  }
  EXPECT_TRUE(capture_ended()) << pulse_.record_streams() << " record streams";
  // The program ends: what it had queued is done first.
  shell_.reset();
  EXPECT_EQ(seen("loaded"), loaded_again ? 2 : 1);
  private_stores::SessionCheckpoints later(keychain::make_originals_key_store(secrets_), home_ / "live-checkpoints", db_);
  auto found = later.recover("ws-1");
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].outcome, loaded_again ? "ending" : "running");
  ASSERT_TRUE((*found)[0].kept);
  EXPECT_EQ((*found)[0].kept->page_stopped, loaded_again);
  EXPECT_EQ((*found)[0].kept->ended_unexpectedly, !loaded_again);
}

INSTANTIATE_TEST_SUITE_P(LostPage, LostPageThenEnded, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("LoadedAgain") : std::string("WindowClosedFirst");
                         });

TEST_F(LostPage, TheTraysEndSessionEndsACaptureNoPageAnswersForAndIsOnlyToldToAPageThatListens) {
  struct Case {
    const char* name;
    const char* path;
    detail::UnansweredEnd how;
    bool page_hears;
    std::size_t kept;  // what a later recovery finds
  };
  for (const Case& c : {Case{"no page hears End session", "/", detail::UnansweredEnd::Ended, false, 1},
                        Case{"no page hears the objection", "/", detail::UnansweredEnd::Objected, false, 0},
                        Case{"the page hears End session", "/listening", detail::UnansweredEnd::Ended, true, 0}}) {
    SCOPED_TRACE(c.name);
    if (shell_->has_window("main")) {
      shell_->close_window("main");
      ASSERT_TRUE(shell_->run_until([&] { return !shell_->has_window("main"); }, 60s));
    }
    {
      std::lock_guard lock(mutex_);
      seen_.clear();
    }
    ASSERT_NO_FATAL_FAILURE(open_page(c.path));
    ASSERT_NO_FATAL_FAILURE(start_session());
    detail::on_tray_end_session(*shell_, c.how);
    if (c.page_hears) {
      EXPECT_TRUE(seen_at_least("tray-end-session", 1));
      EXPECT_TRUE(capture_->is_active()) << "the page ends its own session";
      capture_->stop();
      (void)records_->drop_this_run();
    } else {
      EXPECT_TRUE(capture_ended()) << pulse_.record_streams() << " record streams";
    }
    // The records are let go or removed beside the event loop, not before the capture's end returns.
    std::size_t kept = 0;
    EXPECT_TRUE(shell_->run_until([&] { return (kept = recovered()) == c.kept; }, 30s)) << kept;
    (void)records_->drop_this_run();
  }
}

// Someone objected, and no page hears it, while the session's transcription
// takes its time to stop (its threads still finishing): what the session
// kept is removed at once all the same, so a quit or an end of the program
// meanwhile leaves nothing of it for the next start.
TEST_F(LostPage, TheTraysObjectionRemovesTheSessionsRecordWhileItsTranscriptionStillStops) {
  ASSERT_NO_FATAL_FAILURE(open_page("/"));
  ASSERT_NO_FATAL_FAILURE(start_session());
  const fs::path records = home_ / "live-checkpoints" / "ws-1";
  const auto files = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  ASSERT_EQ(files(), 1u);
  auto bridge = shell_->state().try_state<TranscriptBridge>();
  ASSERT_TRUE(bridge);
  {
    // Held as a stop still under way holds it.
    auto stopping = bridge->cloud_slots.lock();
    ASSERT_TRUE(stopping);
    detail::on_tray_end_session(*shell_, detail::UnansweredEnd::Objected);
    EXPECT_TRUE(capture_ended()) << pulse_.record_streams() << " record streams";
    EXPECT_TRUE(shell_->run_until([&] { return files() == 0; }, 30s)) << files() << " records left";
  }
  EXPECT_EQ(recovered(), 0u);
}

TEST_F(LostPage, TheTraysObjectionWithNoCaptureLeavesTheRecordsKeptForTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(open_page("/"));
  records::NewPrivateSession so_far;
  so_far.questions = so_far.answered = 1;
  so_far.items = {{"answered", "When do deploys run?", "Every night at two."}};
  // A session whose finished save failed, and one whose save is still to come.
  ASSERT_TRUE(records_->keep("ws-1", std::nullopt, {so_far, std::nullopt, "saveFailed"}));
  ASSERT_TRUE(records_->keep("ws-1", std::nullopt, {so_far, std::nullopt}));
  ASSERT_TRUE(records_->keeps_under_way());
  ASSERT_FALSE(capture_->is_active());
  detail::on_tray_end_session(*shell_, detail::UnansweredEnd::Objected);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(home_ / "live-checkpoints" / "ws-1")) {
    (void)entry;
    ++files;
  }
  EXPECT_EQ(files, 2u) << "the objection removed records no capture of it made";
  (void)records_->drop_this_run();
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
