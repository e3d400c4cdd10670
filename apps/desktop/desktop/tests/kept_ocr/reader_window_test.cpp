// The hidden reader window end to end: the real shell under the virtual
// display with a window manager of the test's own, the real store with
// queued scans, a small reader page at "/ocr-reader.html" that runs the
// reader's loop through the real kept-OCR command bodies and the
// application's own kept_ocr_idle entry, the reader loop driven pass by pass,
// a live session (the test's word, or a capture and a transcription wired as
// setup wires them) and a low battery from the shell's probe.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "desktop/live_session.hpp"
#include "gui_support.hpp"
#include "internal.hpp"
#include "live/capture_session.hpp"
#include "live/transcript_bridge.hpp"
#include "reader_fixture.hpp"
#include "records/command_args.hpp"
#include "retrieval/app_environment.hpp"
#include "retrieval/kept_ocr.hpp"
#include "x11_desktop.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using dispatch::Arg;
using dispatch::Handle;
using dispatch::RunMode;
using dispatch::State;
using records::Json;
using retrieval::OcrWindow;
using retrieval::RetrievalState;

// Reads every file the queue hands out, each page with a fixed text, then
// reports idle; every step is reported.
constexpr std::string_view kReaderPage = R"JS(
(async () => {
  const s = window.__bvShell;
  const report = (r) => s.invoke("report", { report: r });
  try {
    await report({ kind: "loaded" });
    for (;;) {
      const next = await s.invoke("kept_ocr_next", { engine: "engine-a" });
      await report({ kind: "next", path: next === null ? null : next.relative_path });
      if (next === null) break;
      const file = { sourceId: next.source_id, relativePath: next.relative_path, contentHash: next.content_hash };
      const pages = [];
      for (const page of next.pages) {
        if (page.kind !== "image") continue;
        const image = await s.invoke("kept_ocr_page_image", { file, hasText: next.has_text, image: page.image });
        pages.push("The lighthouse keeper logged storm warnings (" + image.length + " bytes read).");
      }
      const outcome = await s.invoke("kept_ocr_finish", {
        result: { file, pages, engine: "engine-a", hardPages: [], lowConfidencePages: 0, skippedPages: 0 } });
      await report({ kind: "finished", path: next.relative_path, outcome });
    }
    await s.invoke("kept_ocr_idle", {});
  } catch (e) {
    await report({ kind: "error", error: String(e && e.message ? e.message : e) });
  }
})();
)JS";

// Loads and says so, then never calls again.
constexpr std::string_view kLoadedPage = R"JS(window.__bvShell.invoke("report", { report: { kind: "loaded" } });)JS";
// Never calls anything.
constexpr std::string_view kSilentPage = "";
// Reports that it has nothing in hand once, without reading.
constexpr std::string_view kIdleOncePage = R"JS(window.__bvShell.invoke("kept_ocr_idle", {});)JS";
// Another window that keeps calling an event-loop command.
constexpr std::string_view kPingPage = R"JS(
setInterval(() => window.__bvShell.invoke("report", { report: { kind: "ping" } }), 20);
)JS";

// The reader page is chosen per test; the probe page is fixed.
class ReaderPages : public webview_shell::AssetProvider {
 public:
  std::string reader{kReaderPage};
  std::optional<webview_shell::Asset> fetch(std::string_view path) const override {
    std::string html;
    if (path == kKeptOcrPagePath) html = webview_shell::script_page(reader);
    else if (path == "/probe.html") html = webview_shell::script_page(kPingPage);
    else return std::nullopt;
    webview_shell::Asset asset;
    asset.bytes.assign(html.begin(), html.end());
    asset.mime_type = "text/html";
    return asset;
  }
};

// The loop's sleeper: every sleep waits until the test lets one more pass run.
class PassGate : public Sleeper {
 public:
  void sleep_for(std::chrono::nanoseconds period) override {
    std::unique_lock lock(mutex_);
    periods_.push_back(period);
    changed_.notify_all();
    changed_.wait(lock, [&] { return allowed_ > 0 || stopped_; });
    if (allowed_ > 0) --allowed_;
  }
  void allow() {
    std::lock_guard lock(mutex_);
    ++allowed_;
    changed_.notify_all();
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }
  std::size_t passes() {
    std::lock_guard lock(mutex_);
    return periods_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::chrono::nanoseconds> periods_;
  int allowed_ = 0;
  bool stopped_ = false;
};

// The command bodies the reader page calls, over the registered state.
struct KeptImage {
  using Value = records::KeptImageArgs;
  Result<Value> take(dispatch::CallState& call) const {
    auto args = call.args("file");
    if (!args) return fail(args.error());
    return records::take_kept_image_args(*args, call.command());
  }
};
struct KeptFinish {
  using Value = records::OcrFinishArg;
  Result<Value> take(dispatch::CallState& call) const {
    auto args = call.args("result");
    if (!args) return fail(args.error());
    return records::take_kept_ocr_finish_args(*args);
  }
};

std::vector<dispatch::Command> reader_command_bodies() {
  std::vector<dispatch::Command> out;
  out.push_back(dispatch::command(
      "kept_ocr_next", RunMode::Blocking,
      [](AppHandle app, RetrievalState& state, OcrWindow& window, std::string engine) {
        return retrieval::kept_ocr_next(app, state, window, engine);
      },
      Handle{}, State<RetrievalState>{"state"}, State<OcrWindow>{"window"}, Arg<std::string>{"engine"}));
  out.push_back(dispatch::command(
      "kept_ocr_page_image", RunMode::Blocking,
      [](RetrievalState& state, OcrWindow& window, records::KeptImageArgs args) {
        return retrieval::kept_ocr_page_image(state, window, args);
      },
      State<RetrievalState>{"state"}, State<OcrWindow>{"window"}, KeptImage{}));
  out.push_back(dispatch::command(
      "kept_ocr_finish", RunMode::Blocking,
      [](AppHandle app, RetrievalState& state, OcrWindow& window, records::OcrFinishArg result) {
        return retrieval::kept_ocr_finish(app, state, window, result);
      },
      Handle{}, State<RetrievalState>{"state"}, State<OcrWindow>{"window"}, KeptFinish{}));
  return out;
}

class ReaderWindow : public webview_shell::testing::DesktopSuite<ReaderTest> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    ASSERT_TRUE(desktop_of_suite_->ready()) << "no window manager on the display";
    use_generated_models();
    install(retrieval::ModelId::Embedder);
    register_reader();
    inference::testing::ensure_engine();
    (void)retrieval::testing::scanned_files_dir();

    webview_shell::ShellConfig config;
    config.scheme = "bvreader";
    config.assets = pages_;
    webview_shell::ManifestMap manifests = webview_shell::shell_manifests();
    constexpr std::string_view commands[] = {"kept_ocr_next", "kept_ocr_page_image", "kept_ocr_finish",
                                             "kept_ocr_idle", "report"};
    manifests.emplace(std::string(webview_shell::kAppManifestKey), webview_shell::command_manifest(commands));
    config.authority = std::make_shared<webview_shell::PermissionAuthority>(std::move(manifests),
                                                                          webview_shell::ResolvedGrants{});
    auto made = webview_shell::Shell::create(std::move(config));
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
    ASSERT_TRUE(shell_
                    ->add_capability({"reader",
                                      "",
                                      true,
                                      {},
                                      {std::string(kKeptOcrWindowLabel), "probe"},
                                      {},
                                      {"allow-kept-ocr-next", "allow-kept-ocr-page-image", "allow-kept-ocr-finish",
                                       "allow-kept-ocr-idle", "allow-report"}})
                    .has_value());
    app_with_shell_.emplace(registry(), runtime_, shell_.get());
    shell_->set_dispatcher(dispatch::make_dispatcher(command_table(), *app_with_shell_));
  }

  void TearDown() override {
    if (!shell_) return;
    stop_loop();
    // One-shot and closing threads hold the reader's state while they decide.
    EXPECT_TRUE(pump([&] { return reader_.use_count() == 2; }));
    shell_.reset();
  }

  // The reader's bodies, the application's own kept_ocr_idle, whose answers
  // are kept, and "report".
  std::shared_ptr<const dispatch::CommandTable> command_table() {
    std::vector<dispatch::Command> table = reader_command_bodies();
    const auto app_table = detail::app_commands();
    const dispatch::Command* idle = app_table->find("kept_ocr_idle");
    EXPECT_NE(idle, nullptr);
    if (idle) {
      dispatch::Command kept = *idle;
      kept.prepare = [inner = idle->prepare, this](dispatch::CallState& call) -> dispatch::Prepared {
        auto prepared = inner(call);
        if (!prepared) return prepared;
        return [work = std::move(*prepared), this]() -> dispatch::Answer {
          dispatch::Answer answer = work();
          const auto* json = std::get_if<webview_shell::JsonAnswer>(&answer);
          std::lock_guard lock(mutex_);
          idle_answers_.push_back(json ? json->text : "not JSON");
          return answer;
        };
      };
      table.push_back(std::move(kept));
    }
    table.push_back(dispatch::command(
        "report", RunMode::EventLoop,
        [this](Json r) {
          std::lock_guard lock(mutex_);
          reports_.push_back(std::move(r));
        },
        Arg<Json>{"report"}));
    return std::make_shared<const dispatch::CommandTable>(std::move(table));
  }

  const AppHandle& app() { return *app_with_shell_; }

  // The loop turns while the test waits, so the deciding threads' window
  // requests are carried out.
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    return shell_->run_until(done, limit);
  }
  void settle(std::chrono::milliseconds d = 500ms) { (void)shell_->run_until([] { return false; }, d); }

  // Event-loop thread only.
  GtkWindow* reader_window() { return shell_->native_window(kKeptOcrWindowLabel); }
  bool reader_open() { return reader_window() != nullptr; }

  void start_loop() {
    loop_ = std::thread([this] {
      run_kept_ocr_reader_loop(app(), kKeptOcrLoopPeriod, gate_, stop_);
      loop_ended_ = true;
    });
  }
  // Lets one more pass run and waits for it.
  void next_pass() {
    const std::size_t before = gate_.passes();
    gate_.allow();
    ASSERT_TRUE(pump([&] { return gate_.passes() > before; }));
  }
  void first_pass() {
    start_loop();
    ASSERT_TRUE(pump([&] { return gate_.passes() == 1; }));
  }
  void stop_loop() {
    if (!loop_.joinable()) return;
    stop_ = true;
    gate_.stop();
    EXPECT_TRUE(pump([&] { return loop_ended_.load(); }));
    loop_.join();
  }
  // Runs a one-shot evaluation and waits for it to let go of the reader.
  void evaluate_once() {
    spawn_kept_ocr_reader(app());
    ASSERT_TRUE(pump([&] { return reader_.use_count() == 2; }));
  }

  std::vector<Json> reports_of(std::string_view kind) {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& r : reports_)
      if (r.value("kind", "") == kind) out.push_back(r);
    return out;
  }
  std::vector<std::string> idle_answers() {
    std::lock_guard lock(mutex_);
    return idle_answers_;
  }
  std::string ocr_state(const std::string& path) {
    return retrieval::testing::scalar(db(), "SELECT state FROM ocr_files WHERE relative_path = '" + path + "'");
  }

  std::shared_ptr<ReaderPages> pages_ = std::make_shared<ReaderPages>();
  std::unique_ptr<webview_shell::Shell> shell_;
  std::optional<AppHandle> app_with_shell_;
  PassGate gate_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> loop_ended_{false};
  std::thread loop_;
  std::mutex mutex_;
  std::vector<Json> reports_;
  std::vector<std::string> idle_answers_;
};

TEST_F(ReaderWindow, AQueuedScanIsReadInOneHiddenWindowThatClosesWhenIdle) {
  write_marker("1.4.2");
  queue_scanned("photo.png", "scans/page.png");
  first_pass();
  ASSERT_TRUE(reader_open());
  GtkWindow* w = reader_window();
  EXPECT_FALSE(gtk_widget_get_mapped(GTK_WIDGET(w)));
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(w)));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(w));
  EXPECT_FALSE(gtk_window_get_accept_focus(w));
  EXPECT_STREQ(gtk_window_get_title(w), "Brisvander: reading scans");
  int width = 0, height = 0;
  gtk_window_get_default_size(w, &width, &height);
  EXPECT_EQ(std::pair(width, height), std::pair(320, 240));
  EXPECT_EQ(activity(), reader_clock_.now()) << "a successful build stamps the activity";

  // The hidden page reads the scan through the real commands, then reports idle.
  ASSERT_TRUE(pump([&] { return !idle_answers().empty() && !reader_open() && !activity().has_value(); }));
  EXPECT_EQ(idle_answers(), std::vector<std::string>{"true"});
  const auto finished = reports_of("finished");
  ASSERT_EQ(finished.size(), 1u) << reports_.size();
  EXPECT_EQ(finished[0]["path"], "scans/page.png");
  EXPECT_EQ(finished[0]["outcome"], "indexed");
  EXPECT_EQ(ocr_state("scans/page.png"), "read");
  EXPECT_TRUE(reports_of("error").empty()) << reports_of("error")[0].dump();

  for (int i = 0; i < 2; ++i) {
    next_pass();
    settle(200ms);
    EXPECT_FALSE(reader_open()) << "pass " << i;
  }
  EXPECT_EQ(reports_of("loaded").size(), 1u);
}

TEST_F(ReaderWindow, NothingQueuedAndTheMarkerCurrentNeverOpensIt) {
  write_marker("1.4.2\n");
  first_pass();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(reader_open());
    next_pass();
  }
  settle(200ms);
  EXPECT_TRUE(reports_of("loaded").empty());
  EXPECT_FALSE(activity().has_value());
}

TEST_F(ReaderWindow, AfterAnUpdateTheReaderLooksOnceAndRewritesTheMarker) {
  write_marker("1.4.1");
  const auto read = queue_scanned("photo.png", "scans/page.png");
  mark_read(read);
  first_pass();
  ASSERT_TRUE(reader_open()) << "pages read under an older version count as work";
  ASSERT_TRUE(pump([&] { return !idle_answers().empty() && !reader_open() && !activity().has_value(); }));
  EXPECT_EQ(idle_answers(), std::vector<std::string>{"true"});
  const auto next = reports_of("next");
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0]["path"].is_null()) << "the page read under this engine stays read";
  EXPECT_EQ(retrieval::testing::file_text(reader_->marker), "1.4.2");
  for (int i = 0; i < 2; ++i) {
    next_pass();
    EXPECT_FALSE(reader_open()) << "pass " << i;
  }
  EXPECT_EQ(reports_of("loaded").size(), 1u);
}

TEST_F(ReaderWindow, ALiveSessionClosesItAtOnceAndItReopensAfter) {
  pages_->reader = kLoadedPage;  // keeps its work in hand
  queue_scanned("photo.png", "scans/page.png");
  first_pass();
  ASSERT_TRUE(reader_open());
  ASSERT_TRUE(pump([&] { return reports_of("loaded").size() == 1; }));
  live_session_ = true;
  evaluate_once();
  EXPECT_FALSE(reader_open()) << "closed by one evaluation";
  EXPECT_FALSE(activity().has_value());
  next_pass();
  EXPECT_FALSE(reader_open()) << "not while the session runs";
  live_session_ = false;
  next_pass();
  EXPECT_TRUE(reader_open()) << "the next pass after the session, with work pending";
  ASSERT_TRUE(pump([&] { return reports_of("loaded").size() == 2; }));
}

// Someone objected: the capture stops before the transcription, so the
// capture's stop still finds the session running, and the transcription's
// stop, told as setup wires it, opens the reader at once, not at a pass.
TEST_F(ReaderWindow, ASessionWhoseCaptureStopsFirstOpensItWhenItsTranscriptionStops) {
  pages_->reader = kLoadedPage;
  queue_scanned("photo.png", "scans/page.png");
  auto environment = retrieval::app_environment(app());
  ASSERT_NE(environment, nullptr);
  environment->live_session_active = live_session_runs_question(registry());
  live::CaptureHooks hooks;
  hooks.open_kept_ocr_reader = kept_ocr_reader_follows_session(app());
  auto capture = std::make_shared<live::CaptureSession>(std::move(hooks));
  auto bridge = std::make_shared<live::TranscriptBridge>(system_clock(), kept_ocr_reader_follows_session(app()));
  registry().manage(capture);
  registry().manage(bridge);
  {
    auto live = bridge->live.lock();
    ASSERT_TRUE(live.has_value());
    **live = live::LiveSession{};
  }
  first_pass();
  EXPECT_FALSE(reader_open()) << "not while the transcription runs";

  capture->stop();
  ASSERT_TRUE(detail::file_work_done(30s));
  ASSERT_TRUE(pump([&] { return reader_.use_count() == 2; }));
  EXPECT_FALSE(reader_open()) << "the transcription still runs after the capture's stop";

  bridge->stop();
  EXPECT_TRUE(pump([&] { return reader_open(); })) << "opened by the transcription's stop";
  EXPECT_EQ(gate_.passes(), 1u) << "with no pass of the loop";
  ASSERT_TRUE(pump([&] { return reports_of("loaded").size() == 1; }));
}

TEST_F(ReaderWindow, OnALowBatteryNoWindowOpensAndAnOpenOneCloses) {
  pages_->reader = kLoadedPage;
  queue_scanned("photo.png", "scans/page.png");
  set_battery(true);
  first_pass();
  EXPECT_FALSE(reader_open());
  next_pass();
  EXPECT_FALSE(reader_open());
  set_battery(false);
  next_pass();
  ASSERT_TRUE(reader_open());
  set_battery(true);
  evaluate_once();
  EXPECT_FALSE(reader_open());
}

TEST_F(ReaderWindow, ASilentReaderIsClosedWhenStaleAndOneThatVanishedOpensAgain) {
  pages_->reader = kSilentPage;
  queue_scanned("photo.png", "scans/page.png");
  first_pass();
  ASSERT_TRUE(reader_open());
  const Instant opened = reader_clock_.now();
  reader_clock_.advance(299s);
  next_pass();
  EXPECT_TRUE(reader_open()) << "299 s without a call is not yet stale";
  EXPECT_EQ(activity(), opened) << "passes cost nothing and stamp nothing";
  reader_clock_.advance(1s);
  next_pass();
  EXPECT_FALSE(reader_open()) << "300 s without a call";
  EXPECT_FALSE(activity().has_value());
  next_pass();
  ASSERT_TRUE(reader_open()) << "work is still pending, the activity was forgotten";

  // The window goes without the reader closing it, after its activity went stale.
  reader_clock_.advance(400s);
  EXPECT_TRUE(shell_->close_window(kKeptOcrWindowLabel));
  ASSERT_FALSE(reader_open());
  next_pass();
  EXPECT_TRUE(reader_open()) << "a vanished reader is opened again";
  EXPECT_EQ(activity(), reader_clock_.now());
}

TEST_F(ReaderWindow, IdleWhilePagesWaitAnswersFalseAndTheWindowStays) {
  pages_->reader = kIdleOncePage;
  queue_scanned("photo.png", "scans/page.png");
  first_pass();
  ASSERT_TRUE(reader_open());
  ASSERT_TRUE(pump([&] { return !idle_answers().empty(); }));
  EXPECT_EQ(idle_answers(), std::vector<std::string>{"false"});
  settle();
  EXPECT_TRUE(reader_open());
}

TEST_F(ReaderWindow, RacingEvaluationsMakeOneWindowAndTheLoopKeepsAnsweringMeanwhile) {
  pages_->reader = kLoadedPage;
  queue_scanned("photo.png", "scans/page.png");
  ASSERT_TRUE(shell_->open_window({"probe", "/probe.html", "", "probe", 200, 100, false}).has_value());
  ASSERT_TRUE(pump([&] { return !reports_of("ping").empty(); }));

  // A deciding thread waits for the index while the event loop goes on.
  {
    auto index = retrieval_state().local_index.lock();
    ASSERT_TRUE(index.has_value());
    spawn_kept_ocr_reader(app());
    ASSERT_TRUE(pump([&] {
      if (!reader_->open_lock.try_lock()) return true;  // the decision holds it, waiting for the index
      reader_->open_lock.unlock();
      return false;
    }));
    const std::size_t pings = reports_of("ping").size();
    ASSERT_TRUE(pump([&] { return reports_of("ping").size() >= pings + 5; }, 10s));
    EXPECT_FALSE(reader_open());
  }
  ASSERT_TRUE(pump([&] { return reader_.use_count() == 2; }));
  EXPECT_TRUE(reader_open());
  ASSERT_TRUE(pump([&] { return reports_of("loaded").size() == 1; }));
  EXPECT_TRUE(shell_->close_window(kKeptOcrWindowLabel));
  retrieval::forget_reader_activity(*reader_);

  // Fifty one-shot evaluations and the loop at the same time.
  start_loop();
  for (int i = 0; i < 50; ++i) spawn_kept_ocr_reader(app());
  for (int i = 0; i < 5; ++i) gate_.allow();
  ASSERT_TRUE(pump([&] { return gate_.passes() >= 6 && reader_.use_count() == 2; }));
  ASSERT_TRUE(pump([&] { return reports_of("loaded").size() >= 2; }));
  settle();
  EXPECT_TRUE(reader_open());
  EXPECT_EQ(reports_of("loaded").size(), 2u) << "one window before the race, one from it";
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
