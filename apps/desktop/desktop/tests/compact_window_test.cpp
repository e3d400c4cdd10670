// The compact live window on real windows: GTK and WebKitGTK under a window
// manager of the test's own, with the window's state read back from the X
// server and the events its page (and the main page) received.
#include "desktop/compact_window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/panic.hpp"
#include "desktop/window_rules.hpp"
#include "gui_support.hpp"
#include "records/events.hpp"
#include "x11_desktop.hpp"

namespace bv::desktop {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
using records::Json;
using webview_shell::Shell;

// Both pages listen to both events and report each, with their window's label.
constexpr std::string_view kListeningPage = R"JS(
(async () => {
  const s = window.__bvShell;
  for (const name of ["live-compact-state", "live-compact-click-through"])
    await s.listen(name, (e) => s.invoke("report", { kind: "event", name, payload: e.payload }));
  await s.invoke("report", { kind: "ready" });
})();
)JS";

// One event report from a page. The defaulted equality compares label, name and payload together,
// so a test can check a whole list of reports with one comparison.
struct Received {
  std::string window;
  std::string name;
  Json payload;
  bool operator==(const Received&) const = default;
};

// Runs a real shell whose pages report back through one command. A test calls the window
// functions, turns the shell's loop, then compares stored state, X server state and the page's
// reports. The reports and the ready counts share one mutex between the dispatcher and the test.
class CompactWindowTest : public webview_shell::testing::DesktopSuite<> {
 protected:
  void SetUp() override {
    // A skip here leaves shell_ empty, which the reset in TearDown accepts.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run -a)";
    webview_shell::ShellConfig config;
    config.scheme = "bvcompact";
    config.assets = webview_shell::testing::script_pages({{"/", kListeningPage}, {"/live/compact", kListeningPage}});
    webview_shell::ManifestMap manifests = webview_shell::shell_manifests();
    constexpr std::string_view commands[] = {"report"};
    manifests.emplace(std::string(webview_shell::kAppManifestKey), webview_shell::command_manifest(commands));
    // The authority starts with no grants. What the pages may do comes from the capability added
    // below, which names both window labels, so one script can listen and report from either
    // window.
    config.authority = std::make_shared<webview_shell::PermissionAuthority>(std::move(manifests),
                                                                          webview_shell::ResolvedGrants{});
    auto made = Shell::create(std::move(config));
    ASSERT_TRUE(made.has_value()) << made.error();
    shell_ = std::move(*made);
    ASSERT_TRUE(shell_
                    ->add_capability({"localhost",
                                      "",
                                      true,
                                      {},
                                      {"main", "live-compact"},
                                      {},
                                      {"allow-report", "core:event:allow-listen", "core:event:allow-unlisten"}})
                    .has_value());
    // Returning false leaves any other command unhandled. A report is recorded under the lock
    // before its reply goes out.
    shell_->set_dispatcher([this](webview_shell::Invocation&& inv, webview_shell::Reply reply) {
      if (inv.command != "report") return false;
      Json r = Json::parse(std::get<webview_shell::JsonBody>(inv.body).text);
      std::lock_guard lock(mutex_);
      // A count instead of a flag, so that a page loaded by a second open can be told from the
      // first one's.
      if (r["kind"] == "ready") ++ready_[inv.window];
      if (r["kind"] == "event") received_.push_back({inv.window, r["name"].get<std::string>(), r["payload"]});
      reply.json("null");
      return true;
    });
    app_.emplace(shell_->state(), shell_->runtime(), shell_.get());
    desktop_ = desktop_of_suite_.get();
    ASSERT_TRUE(desktop_->ready()) << "no window manager on the display";
  }

  // The shell goes first by hand. Left to member destruction it would go last, after the mutex and
  // the lists that its dispatcher reaches through this.
  void TearDown() override { shell_.reset(); }

  // Turns the shell's loop instead of sleeping, so window events and page reports are still
  // handled while the condition is awaited.
  bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout = 60s) {
    return shell_->run_until(done, timeout);
  }
  void settle() { (void)shell_->run_until([] { return false; }, 300ms); }  // room for a wrong extra delivery

  // A label that has never reported reads as 0, because the lookup inserts it.
  int ready(const std::string& window) {
    std::lock_guard lock(mutex_);
    return ready_[window];
  }
  // Hands over the list and leaves an empty one, so the next check sees only what arrived after
  // this call.
  std::vector<Received> take_received() {
    std::lock_guard lock(mutex_);
    return std::exchange(received_, {});
  }
  // Forgets what the compact page has reported so far, once everything sent
  // to it before has arrived: a marker sent after it comes back last, however
  // late a loaded machine delivers.
  void drain_compact() {
    // Static, so the number keeps rising across the tests of one process and a marker is not
    // mistaken for an earlier one.
    static int markers = 0;
    const Json marker{{"drain", ++markers}};
    shell_->emit_to("live-compact", records::event::kLiveCompactState, marker.dump());
    // The search leaves the list alone. Once the marker is found, the take below drops it together
    // with all that came before it.
    EXPECT_TRUE(wait([&] {
      std::lock_guard lock(mutex_);
      return std::any_of(received_.begin(), received_.end(), [&](const Received& r) { return r.payload == marker; });
    }, 30s)) << "the compact page never reported the marker";
    take_received();
  }

  // Opens the compact window and waits until its page listens and the
  // window manager has taken it on.
  ::Window open_and_wait() {
    // Read before opening, so that an earlier page's report does not end the wait: if the count
    // stands at 1, it must reach 2.
    int before = ready("live-compact");
    EXPECT_TRUE(open_compact_window(*app_, state_).has_value());
    ::Window w = 0;
    // The X id is fetched anew on each turn, since it may still be 0 at first. A managed window
    // alone is not enough: events sent before the page listens would be missed.
    EXPECT_TRUE(wait([&] {
      w = webview_shell::testing::X11Desktop::xid(shell_->native_window(kCompactWindowLabel));
      return w && desktop_->managed(w) && ready("live-compact") > before;
    }));
    // The expectations above do not stop the helper, so after a timeout this can be 0. Callers
    // check it before using it.
    return w;
  }

  void open_main_page() {
    ASSERT_TRUE(shell_->open_window({"main", "/", "", "main", 300, 200, true}).has_value());
    ASSERT_TRUE(wait([&] { return ready("main") > 0; }));
  }

  CompactWindowFlags flags() { return read_compact_window_flags(state_).value(); }

  std::unique_ptr<Shell> shell_;
  // Optional because it can be built only from the shell that SetUp creates.
  std::optional<dispatch::AppHandle> app_;
  CompactWindowState state_;
  webview_shell::testing::X11Desktop* desktop_ = nullptr;
  std::mutex mutex_;
  // Ready reports by window label, guarded by mutex_ like received_.
  std::map<std::string, int> ready_;
  std::vector<Received> received_;
};

Received click_through_event(bool value) { return {"live-compact", "live-compact-click-through", value}; }

// Follows one window through open, minimise and reopen. The X id has to stay the same and both
// flags have to survive, which tells a restore from a rebuilt window.
TEST_F(CompactWindowTest, OpeningBuildsOneWindowAndOpeningAgainRestoresIt) {
  ::Window w = open_and_wait();
  ASSERT_TRUE(w);
  EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"live-compact"});
  EXPECT_EQ(desktop_->size(w), (std::pair{420, 560}));
  EXPECT_EQ(desktop_->min_size(w), (std::pair{320, 360}));
  EXPECT_EQ(desktop_->title(w), "Brisvander: answers");
  EXPECT_FALSE(desktop_->kept_above(w));
  EXPECT_TRUE(take_received().empty());  // opening sends nothing

  // On top has to come first: click-through asked for while the window is not on top answers false
  // and changes nothing.
  ASSERT_TRUE(set_compact_window_on_top(*app_, state_, true).has_value());
  ASSERT_TRUE(set_compact_window_click_through(*app_, state_, true).value());
  gtk_window_iconify(shell_->native_window(kCompactWindowLabel));
  // Without this wait the check after reopening could see a window that had not been minimised yet
  // and pass without a restore.
  ASSERT_TRUE(wait([&] { return desktop_->minimised(w); }));
  ASSERT_TRUE(open_compact_window(*app_, state_).has_value());
  EXPECT_TRUE(wait([&] { return !desktop_->minimised(w) && desktop_->active_window() == w; }));
  EXPECT_EQ(webview_shell::testing::X11Desktop::xid(shell_->native_window(kCompactWindowLabel)), w);
  EXPECT_EQ(flags(), (CompactWindowFlags{true, true}));
  EXPECT_TRUE(desktop_->kept_above(w));
  // Click-through shows on the X server as an empty input shape: with zero rectangles, pointer
  // events pass to whatever lies beneath.
  EXPECT_EQ(desktop_->input_rectangles(w), 0);
  ASSERT_TRUE(close_compact_window(*app_, state_).has_value());

  // Two opens from two threads at once: both succeed, one window.
  Result<void> opened[2];
  // Counts the returned calls. Each thread writes its own slot of the results, and the slots are
  // read after the joins.
  std::atomic<int> done{0};
  std::thread a([&] { opened[0] = open_compact_window(*app_, state_); ++done; });
  std::thread b([&] { opened[1] = open_compact_window(*app_, state_); ++done; });
  // The opens may need the loop, so it is turned here until both have returned. Joining straight
  // away would block the thread that turns it.
  ASSERT_TRUE(wait([&] { return done == 2; }));
  a.join();
  b.join();
  EXPECT_TRUE(opened[0].has_value()) << opened[0].error();
  EXPECT_TRUE(opened[1].has_value()) << opened[1].error();
  EXPECT_EQ(shell_->window_labels(), std::vector<std::string>{"live-compact"});
}

// Tells the two ways of closing apart. The window's own close button leaves flags and last update
// in place, and it is the next fresh open that resets the flags while still keeping the update.
TEST_F(CompactWindowTest, AFreshOpenResetsTheFlagsAndKeepsTheLastUpdate) {
  ASSERT_TRUE(open_and_wait());
  ASSERT_TRUE(set_compact_window_on_top(*app_, state_, true).has_value());
  // An empty value toggles. Click-through was off and the window is on top, so the answer is true.
  ASSERT_TRUE(set_compact_window_click_through(*app_, state_, std::nullopt).value());
  ASSERT_TRUE(update_compact_window(*app_, state_, Json{{"cards", {1, 2}}}).has_value());

  // Its own close button: the window goes, the stored state and flags stay.
  gtk_window_close(shell_->native_window(kCompactWindowLabel));
  ASSERT_TRUE(wait([&] { return !shell_->has_window(kCompactWindowLabel); }));
  EXPECT_EQ(flags(), (CompactWindowFlags{true, true}));
  EXPECT_EQ(compact_window_state(state_).value(), (Json{{"cards", {1, 2}}}));

  // Drops what the first window's page reported, so that the emptiness check at the end concerns
  // the second open alone.
  take_received();
  ::Window w = open_and_wait();
  ASSERT_TRUE(w);
  EXPECT_EQ(flags(), (CompactWindowFlags{false, false}));
  EXPECT_FALSE(desktop_->kept_above(w));
  // At least one input rectangle means the window takes clicks again.
  EXPECT_GE(desktop_->input_rectangles(w), 1);
  EXPECT_EQ(compact_window_state(state_).value(), (Json{{"cards", {1, 2}}}));
  settle();
  EXPECT_TRUE(take_received().empty());
}

// What a closed window's page held is given back only once the page's view is
// finalized, however the window closes: the window's own destroy handlers run
// before GTK destroys the view inside it.
TEST_F(CompactWindowTest, ItsMemoryIsGivenBackAfterItsPageIsFreedHoweverItCloses) {
  int given_back = 0;
  bool finalized = false;
  bool finalized_when_given_back = true;
  // The result is accumulated: one call that comes before the view is finalized leaves it false
  // for the rest of the test, even if later calls are in order.
  state_.page_freed = [&] {
    ++given_back;
    finalized_when_given_back = finalized_when_given_back && finalized;
  };
  for (int way = 0; way < 2; ++way) {
    SCOPED_TRACE(way == 0 ? "the close command" : "the window manager's close");
    ASSERT_TRUE(open_and_wait());
    // Cleared again for the second way of closing, otherwise the true left by the first would hide
    // a call that comes too early.
    finalized = false;
    // Data set on the view is dropped when it is finalized, not before.
    g_object_set_data_full(G_OBJECT(shell_->web_view(kCompactWindowLabel)), "test-finalized", &finalized,
                           [](gpointer flag) { *static_cast<bool*>(flag) = true; });
    if (way == 0) ASSERT_TRUE(close_compact_window(*app_, state_).has_value());
    else gtk_window_close(shell_->native_window(kCompactWindowLabel));
    // The first close must bring the count to 1 and the second to 2.
    ASSERT_TRUE(wait([&] { return given_back == way + 1; })) << "nothing was given back";
    EXPECT_TRUE(finalized);
    EXPECT_TRUE(finalized_when_given_back);
  }
  // Leaves time for a surplus call, which would raise the count to 3.
  settle();
  EXPECT_EQ(given_back, 2);
}

// Each row sets a starting pair of flags, makes one call, then checks the answer, the stored
// flags, the real window and the page's events. One window serves all rows, so each row first
// establishes its own start.
TEST_F(CompactWindowTest, FlagsAnswerStoreAndReachTheWindow) {
  enum class Call { OnTopOn, OnTopOff, ClickOn, ClickOff, ClickToggle };
  struct Case {
    const char* name;
    CompactWindowFlags before;
    Call call;
    bool answer;  // the click-through answer; unused for "on top"
    CompactWindowFlags after;
  };
  // The rows hold to one rule: click-through exists only while on top. From {true, true},
  // switching on top off gives {false, false}, whereas switching click-through off gives {true,
  // false}.
  const Case cases[] = {
      {"click-through on while not on top", {false, false}, Call::ClickOn, false, {false, false}},
      {"toggle while on top", {true, false}, Call::ClickToggle, true, {true, true}},
      {"toggle back", {true, true}, Call::ClickToggle, false, {true, false}},
      {"click-through off", {true, true}, Call::ClickOff, false, {true, false}},
      {"on top off turns click-through off", {true, true}, Call::OnTopOff, false, {false, false}},
      {"on top on keeps click-through", {true, true}, Call::OnTopOn, false, {true, true}},
      {"on top on", {false, false}, Call::OnTopOn, false, {true, false}},
  };
  ::Window w = open_and_wait();
  ASSERT_TRUE(w);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters for rows that start as {true, true}: on top must be set before
    // click-through can be accepted.
    ASSERT_TRUE(set_compact_window_on_top(*app_, state_, c.before.on_top).has_value());
    ASSERT_EQ(set_compact_window_click_through(*app_, state_, c.before.click_through).value(),
              c.before.click_through);
    // The window manager applies changes later than the call returns. Waiting for the starting
    // state keeps its late arrival from disturbing the check after the call.
    ASSERT_TRUE(wait([&] {
      return desktop_->kept_above(w) == c.before.on_top &&
             (desktop_->input_rectangles(w) == 0) == c.before.click_through;
    }));
    // Setting up the row sends events of its own, which must not count as the tested call's.
    drain_compact();

    switch (c.call) {
      case Call::OnTopOn:
      case Call::OnTopOff:
        ASSERT_TRUE(set_compact_window_on_top(*app_, state_, c.call == Call::OnTopOn).has_value());
        break;
      default: {
        // Stays empty for the toggle row, since an empty value is what asks for a toggle.
        std::optional<bool> on;
        if (c.call != Call::ClickToggle) on = c.call == Call::ClickOn;
        auto answer = set_compact_window_click_through(*app_, state_, on);
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, c.answer);
      }
    }
    // The stored flags are read at once, without a wait, while the window's state below may lag
    // behind them.
    EXPECT_EQ(flags(), c.after);
    EXPECT_TRUE(wait([&] {
      return desktop_->kept_above(w) == c.after.on_top && (desktop_->input_rectangles(w) == 0) == c.after.click_through;
    })) << "above " << desktop_->kept_above(w) << ", input rectangles " << desktop_->input_rectangles(w);
    ASSERT_TRUE(wait([&] {
      std::lock_guard lock(mutex_);
      return !received_.empty();
    }));
    // The wait above ends at the first event. This pause lets a second one show up, as the
    // comparison demands exactly one.
    settle();
    // One event is expected even where nothing changed: "on top on" starting from {false, false}
    // still reports click-through false.
    EXPECT_EQ(take_received(), std::vector<Received>{click_through_event(c.after.click_through)});
  }
}

TEST_F(CompactWindowTest, ClickThroughWithoutAWindowAnswersFalseAndChangesNothing) {
  // Applying flags works without a window, which gives the test a stored {true, true} to start
  // from.
  ASSERT_TRUE(apply_compact_window_flags(*app_, state_, true, true).has_value());
  // Asks for on, off and toggle in turn. Even "off" leaves the stored click-through true, because
  // without a window the call answers false and does not touch the flags.
  for (std::optional<bool> on : {std::optional<bool>(true), std::optional<bool>(false), std::optional<bool>()}) {
    auto answer = set_compact_window_click_through(*app_, state_, on);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_FALSE(*answer);
    EXPECT_EQ(flags(), (CompactWindowFlags{true, true}));
  }
  // Without a window "on top" is only stored.
  ASSERT_TRUE(set_compact_window_on_top(*app_, state_, false).has_value());
  // Storing on top as false takes click-through down with it, so the stored pair keeps the same
  // rule as with a window.
  EXPECT_EQ(flags(), (CompactWindowFlags{false, false}));
}

// The main page listens to the same events under its own label, so an update delivered to the
// wrong window would show up in the reports.
TEST_F(CompactWindowTest, UpdatesReachOnlyTheCompactPageAsTheyCame) {
  open_main_page();
  // With no compact window the update is stored and delivered to nobody.
  ASSERT_TRUE(update_compact_window(*app_, state_, 5).has_value());
  EXPECT_EQ(compact_window_state(state_).value(), Json(5));
  settle();
  EXPECT_TRUE(take_received().empty());

  ASSERT_TRUE(open_and_wait());
  // 1 << 20 is 1,048,576 characters, to show that a large payload arrives whole.
  const std::string big(1 << 20, 'x');
  const Json updates[] = {
      Json(nullptr),
      Json(42.5),
      Json::array({1, "two", nullptr, Json::array()}),
      Json{{"text", "h\u00e9llo \u2713 \u65e5\u672c \U0001F600"}, {"nested", {{"deep", {{"k", false}}}}}},
      Json{{"big", big}},
  };
  for (const auto& u : updates) {
    ASSERT_TRUE(update_compact_window(*app_, state_, u).has_value());
    // Each update replaces the one before as soon as the call returns, though its event may still
    // be under way.
    EXPECT_EQ(compact_window_state(state_).value(), u);
  }
  ASSERT_TRUE(wait([&] {
    std::lock_guard lock(mutex_);
    return received_.size() >= std::size(updates);
  }, 20s));
  settle();
  // The page's reports may overtake each other on their way back.
  auto sorted = [](std::vector<Received> list) {
    std::sort(list.begin(), list.end(),
              [](const Received& a, const Received& b) { return a.payload.dump() < b.payload.dump(); });
    return list;
  };
  std::vector<Received> want;
  for (const auto& u : updates) want.push_back({"live-compact", "live-compact-state", u});
  EXPECT_EQ(sorted(take_received()), sorted(want));

  // Closing sends click-through false first, then the state reads null.
  ASSERT_TRUE(set_compact_window_on_top(*app_, state_, true).has_value());
  ASSERT_TRUE(close_compact_window(*app_, state_).has_value());
  // Checked without a wait: after the close command returns, the window is already gone, unlike
  // after the close button.
  EXPECT_FALSE(shell_->has_window(kCompactWindowLabel));
  EXPECT_EQ(compact_window_state(state_).value(), Json(nullptr));
  EXPECT_EQ(flags(), (CompactWindowFlags{false, false}));
  // Closing again with no window open is a success, not an error.
  EXPECT_TRUE(close_compact_window(*app_, state_).has_value());
  settle();
  // Limits who reported, not how many reports there are: the closing page may be gone before it
  // can answer, and an empty list passes too.
  for (const auto& r : take_received()) EXPECT_EQ(r.window, "live-compact") << r.name;
}

// Poisons one lock of the state by a panic in another thread.
template <class T>
void poison(Guarded<T>& guarded) {
  // The panic needs a thread of its own and is caught inside it, since an exception leaving a
  // thread's function ends the process. The join makes the lock's state final before it is
  // checked.
  std::thread([&] {
    (void)catch_panic("poisoning", [&] {
      // The named guard must still be held when the panic unwinds; its destruction during
      // unwinding is what poisons the lock.
      [[maybe_unused]] auto held = guarded.lock();
      bv::panic("a body broke while holding the lock");
    });
  }).join();
  // A failure here returns from this helper only; the calling test carries on.
  ASSERT_TRUE(guarded.poisoned());
}

// The flags and the last update have separate locks, so breaking one must leave the functions that
// use just the other working. Closing needs both and fails with either one poisoned.
TEST_F(CompactWindowTest, APoisonedLockFailsItsBodiesAndLeavesTheOtherPartWorking) {
  const std::string poisoned(kCompactLockPoisoned);
  {
    // Each block has its own state, because a poisoned lock stays poisoned for the calls that
    // follow.
    CompactWindowState state;
    ASSERT_TRUE(update_compact_window(*app_, state, "kept").has_value());
    poison(state.flags);
    EXPECT_EQ(open_compact_window(*app_, state).error(), poisoned);
    // The failed open must not leave a window behind.
    EXPECT_FALSE(shell_->has_window(kCompactWindowLabel));
    EXPECT_EQ(close_compact_window(*app_, state).error(), poisoned);
    EXPECT_EQ(set_compact_window_on_top(*app_, state, true).error(), poisoned);
    EXPECT_EQ(apply_compact_window_flags(*app_, state, false, false).error(), poisoned);
    EXPECT_EQ(read_compact_window_flags(state).error(), poisoned);
    // The update's own lock still works, and the failed close dropped nothing.
    EXPECT_EQ(compact_window_state(state).value(), Json("kept"));
    ASSERT_TRUE(update_compact_window(*app_, state, 7).has_value());
    EXPECT_EQ(compact_window_state(state).value(), Json(7));
  }
  {
    CompactWindowState state;
    poison(state.last_update);
    EXPECT_EQ(update_compact_window(*app_, state, 1).error(), poisoned);
    EXPECT_EQ(compact_window_state(state).error(), poisoned);
    EXPECT_EQ(close_compact_window(*app_, state).error(), poisoned);
    // The flags' lock still works.
    ASSERT_TRUE(set_compact_window_on_top(*app_, state, true).has_value());
    EXPECT_EQ(read_compact_window_flags(state).value(), (CompactWindowFlags{true, false}));
  }
  // With a window, click-through reads the poisoned flags and fails.
  ASSERT_TRUE(open_and_wait());
  poison(state_.flags);
  EXPECT_EQ(set_compact_window_click_through(*app_, state_, true).error(), poisoned);
}

// Three workers mix toggles, updates, opens and reads while the test thread opens and closes the
// window. No read may show click-through without on top, not even for a moment.
TEST_F(CompactWindowTest, CallsFromWorkersWhileTheWindowComesAndGoesAnswerAndKeepTheInvariant) {
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0}, broken{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    // t is captured by value, because the loop variable changes and ends while the worker still
    // runs.
    workers.emplace_back([&, t] {
      for (int i = 0; !stop; ++i) {
        // The offset starts the workers on different calls: at i = 0 worker 0 sets on top, worker
        // 1 toggles and worker 2 updates.
        switch ((i + t) % 5) {
          // Five steps lie between two such calls, so the parity flips each time: worker 0 gets
          // here at i = 0, 5, 10 and asks for on, off, on.
          case 0: (void)set_compact_window_on_top(*app_, state_, i % 2 == 0); break;
          case 1: (void)set_compact_window_click_through(*app_, state_, std::nullopt); break;
          case 2: (void)update_compact_window(*app_, state_, Json{{"i", i}}); break;
          case 3: (void)open_compact_window(*app_, state_); break;
          case 4: (void)compact_window_state(state_); break;
        }
        auto f = read_compact_window_flags(state_);
        // A failed read counts as broken too, so a lock poisoned by one of the calls would also be
        // noticed.
        if (!f || (f->click_through && !f->on_top)) ++broken;
        ++answered;
      }
    });
  }
  for (int round = 0; round < 6; ++round) {
    (void)open_compact_window(*app_, state_);
    settle();
    (void)close_compact_window(*app_, state_);
    settle();
  }
  stop = true;
  // The workers may wait on the loop: keep it turning while they finish.
  std::atomic<int> finished{0};
  // The joins block, so a further thread does them and the test thread stays free to turn the
  // loop.
  std::thread joiner([&] {
    for (auto& w : workers) w.join();
    finished = 1;
  });
  ASSERT_TRUE(wait([&] { return finished == 1; }, 30s));
  joiner.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  auto f = flags();
  EXPECT_TRUE(!f.click_through || f.on_top);
  // A worker may have opened the window again after the last close, so either outcome is allowed.
  // If it is there, its input shape has to settle on the stored flag.
  if (shell_->has_window(kCompactWindowLabel)) {
    ::Window w = webview_shell::testing::X11Desktop::xid(shell_->native_window(kCompactWindowLabel));
    EXPECT_TRUE(wait([&] { return (desktop_->input_rectangles(w) == 0) == f.click_through; }));
  }
}

// The first desktop's work area.
ScreenRect work_area_of(webview_shell::testing::X11Desktop& desktop) {
  // The values come as x, y, width and height for each desktop. With fewer than four the result is
  // an empty rectangle, which the callers' height checks reject.
  const auto v = desktop.work_area();
  return v.size() >= 4 ? ScreenRect{int(v[0]), int(v[1]), int(v[2]), int(v[3])} : ScreenRect{};
}

// A panel of the test's own along the bottom of the screen: the window
// manager keeps its strut out of the work area, so that the area left above
// it is `keep` pixels high. Gone with the test, the work area whole again.
class BottomPanel {
 public:
  // Opens an X connection of its own. If that fails, no panel is made and the destructor has
  // nothing to undo.
  BottomPanel(webview_shell::testing::X11Desktop& desktop, int keep) : desktop_(desktop), d_(XOpenDisplay(nullptr)) {
    if (!d_) return;
    const ::Window root = DefaultRootWindow(d_);
    XWindowAttributes screen{};
    XGetWindowAttributes(d_, root, &screen);
    full_height_ = screen.height;
    // On a screen 768 pixels high with keep = 500, the strut is 268 and the panel starts at y =
    // 500.
    const long strut = screen.height - keep;
    panel_ = XCreateSimpleWindow(d_, root, 0, keep, screen.width, static_cast<unsigned>(strut), 0, 0, 0);
    const Atom dock = XInternAtom(d_, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(d_, panel_, XInternAtom(d_, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&dock), 1);
    // The first four values are left, right, top and bottom, so the strut sits at index 3. The
    // last pair is the bottom strut's horizontal span, here from 0 to width - 1. Xlib takes 32-bit
    // format data as an array of long.
    const long partial[12] = {0, 0, 0, strut, 0, 0, 0, 0, 0, 0, 0, screen.width - 1};
    XChangeProperty(d_, panel_, XInternAtom(d_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(partial), 12);
    // The older hint has just the first four values, for window managers that do not read the
    // partial one.
    XChangeProperty(d_, panel_, XInternAtom(d_, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(partial), 4);
    // Mapped after the properties are set, so the window manager finds the type and struts when it
    // takes the panel on.
    XMapWindow(d_, panel_);
    XSync(d_, False);
  }
  ~BottomPanel() {
    if (!d_) return;
    XDestroyWindow(d_, panel_);
    XSync(d_, False);
    // Waits until the window manager has given the room back, so the next test does not start with
    // a short work area. The deadline keeps a missing update from hanging the run.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (work_area().height != full_height_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    XCloseDisplay(d_);
  }
  BottomPanel(const BottomPanel&) = delete;
  BottomPanel& operator=(const BottomPanel&) = delete;

  ScreenRect work_area() { return work_area_of(desktop_); }

 private:
  webview_shell::testing::X11Desktop& desktop_;
  Display* d_ = nullptr;
  ::Window panel_ = 0;
  int full_height_ = 0;
};

// The window with the frame the window manager drew around it, on the root.
ScreenRect frame_of(webview_shell::testing::X11Desktop& desktop, ::Window w) {
  // The extents come as left, right, top, bottom. A 420 by 560 window at (101, 121) with extents
  // 1, 1, 20, 5 gives a frame at (100, 101) of 422 by 585.
  const auto [x, y] = desktop.root_position(w);
  const auto [width, height] = desktop.size(w);
  auto e = desktop.frame_extents(w);
  // Missing extents count as 0, so an undecorated window's frame is the window itself.
  e.resize(4, 0);
  return {x - int(e[0]), y - int(e[2]), width + int(e[0] + e[1]), height + int(e[2] + e[3])};
}

// Touching an edge of the area still counts as lying on it. The width check refuses the empty
// rectangle a test starts with.
bool lies_on(const ScreenRect& frame, const ScreenRect& area) {
  return frame.width > 0 && frame.x >= area.x && frame.y >= area.y && frame.x + frame.width <= area.x + area.width &&
         frame.y + frame.height <= area.y + area.height;
}

// The window manager puts the compact window, while the test lasts, with its
// top left corner at (x, y): off the screen's right and bottom edges.
class PlacedPartlyOff {
 public:
  // The title is taken from the options the window is built with, so the placement rule matches
  // that window.
  PlacedPartlyOff(webview_shell::testing::X11Desktop& desktop, int x, int y)
      : desktop_(desktop), placed_(desktop.place_titled(compact_window_options().title, x, y)) {}
  ~PlacedPartlyOff() {
    // Called without arguments it takes the placement back, and only if it had been accepted.
    if (placed_) desktop_.place_titled();
  }
  PlacedPartlyOff(const PlacedPartlyOff&) = delete;
  PlacedPartlyOff& operator=(const PlacedPartlyOff&) = delete;
  bool placed() const { return placed_; }

 private:
  webview_shell::testing::X11Desktop& desktop_;
  bool placed_;
};

TEST_F(CompactWindowTest, ItOpensOnTheWorkAreaWhereTheWindowManagerPutsItPartlyOff) {
  // Must be in force before the window opens. At x = 1000 a window 420 wide would reach 1420, and
  // at y = 500 one 560 high would reach 1060.
  PlacedPartlyOff placement(*desktop_, 1000, 500);
  ASSERT_TRUE(placement.placed()) << "the test's openbox did not take the placement";
  const ScreenRect area = work_area_of(*desktop_);
  ASSERT_GT(area.height, 0);
  const ::Window w = open_and_wait();
  ASSERT_TRUE(w);
  ScreenRect frame;
  // The frame is assigned inside the condition, so a failure prints the last position seen.
  EXPECT_TRUE(wait([&] { return lies_on(frame = frame_of(*desktop_, w), area); }, 30s))
      << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height << " on " << area.x << "," << area.y
      << " " << area.width << "x" << area.height;
  // It fits, so it keeps its size.
  EXPECT_EQ(desktop_->size(w), std::make_pair(420, 560));
  ASSERT_TRUE(close_compact_window(*app_, state_).has_value());
}

TEST_F(CompactWindowTest, ItOpensOnTheWorkAreaAlsoWhereItsSizeDoesNotFit) {
  PlacedPartlyOff placement(*desktop_, 1000, 300);
  ASSERT_TRUE(placement.placed()) << "the test's openbox did not take the placement";
  // Less room above the panel than the window's 560 pixels and its title bar.
  BottomPanel panel(*desktop_, 500);
  // The strut takes effect once the window manager has handled it. Opening earlier could fit the
  // window to the old, taller area.
  ASSERT_TRUE(wait([&] { return panel.work_area().height == 500; }, 30s)) << panel.work_area().height;
  const ::Window w = open_and_wait();
  ASSERT_TRUE(w);
  const ScreenRect area = panel.work_area();
  ScreenRect frame;
  EXPECT_TRUE(wait([&] { return lies_on(frame = frame_of(*desktop_, w), area); }, 30s))
      << frame.x << "," << frame.y << " " << frame.width << "x" << frame.height << " on " << area.x << "," << area.y
      << " " << area.width << "x" << area.height;
  // Still no smaller than its least size.
  EXPECT_GE(desktop_->size(w).second, 360);
  ASSERT_TRUE(close_compact_window(*app_, state_).has_value());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop
