// The one road out of the program. A live session runs in the main window's
// page, and only the page can end it as End session does (a private session
// kept on this computer, an ordinary one's last transcript uploads, kept
// answers and end call made), so every way out first asks the page to end
// it and waits, then runs the exit steps and ends the loop. The page says how
// far it got through desktop_quit; the wait is bounded, so a hung page holds
// the exit no longer than the limit, and a page that listens to no quit
// request (not loaded yet, signed out) is not waited for at all, nor one
// whose web process ended (at a log-out that signals it too, or a crash):
// it will never answer.
//
// Where the way out asks first, the page asks the user while a session runs
// and the wait pauses for the answer; a way out that does not ask (the tray,
// a signal at log-out) coming meanwhile goes on without it. While the user
// is asked, the question follows the session owner: a session that ends
// meanwhile leaves a plain quit to answer, and the window stacks as before.
//
// A wait that ran out went on without the page's word: where a session still
// ran (as the back end's session owner knows it), it was never ended. The
// program says so in one line and ends with a failure status, so a log or a
// supervisor can tell; where none ran, it says nothing of a session.
#include <glib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "desktop/live_session.hpp"
#include "desktop/paths.hpp"
#include "desktop/updater.hpp"
#include "internal.hpp"
#include "keychain/secret_service.hpp"
#include "private-stores/copies.hpp"
#include "records/json.hpp"

namespace bv::desktop {

namespace {

// How long the exit waits for ended capture workers.
constexpr std::chrono::milliseconds kExitWorkersWait{1000};
// How often an open question looks whether its session still runs.
constexpr guint kQuestionFollowMs = 200;
// How long it waits for its file steps, and the loop's file work before
// them, on disks that may not answer.
constexpr std::chrono::milliseconds kExitFilesWait{5000};
// How long the exit waits for the keyring to take its open prompts down.
constexpr std::chrono::milliseconds kExitPromptsWait{2000};

// Event-loop thread only.
struct QuitRoad {
  enum class Stage { Idle, Waiting, Asking, Exiting };
  Stage stage = Stage::Idle;
  bool asked = false;  // whether the page was last told to ask the user
  // While asking: whether the question is about a running session (else a
  // plain quit), as the page was last told.
  bool about_session = false;
  std::chrono::milliseconds wait = kSessionEndLimit;
  guint timer = 0;
  guint follow = 0;               // while asking: follows the session owner
  int signal = 0;                 // the first signal that asked for the way out
  std::optional<int> failure;     // the exit status of a way out that went on without the page
  ~QuitRoad() {
    if (timer) g_source_remove(timer);
    if (follow) g_source_remove(follow);
  }
};

struct TimerContext {
  webview_shell::Shell* shell;
  std::weak_ptr<QuitRoad> road;
};

// The main window is kept above the program's others exactly while the page
// asks about a running session.
bool keeps_above(const QuitRoad& road) { return road.stage == QuitRoad::Stage::Asking && road.about_session; }

// The question follows the session owner: the page is told what it is about
// whenever that changes, and the window's stacking with it.
void follow_session(webview_shell::Shell& shell, QuitRoad& road) {
  const bool runs = live_session_runs(shell.state());
  if (runs == road.about_session) return;
  road.about_session = runs;
  detail::keep_main_above_for_question(shell, runs);
  shell.emit_to("main", kQuitQuestionEvent, records::Json{{"session", runs}}.dump());
}

// The one change of the road's stage. Every way out of the question
// (answered, kept, a way out that does not ask, the page or its window gone,
// the exit) ends its keep-above and its following of the session.
void set_stage(webview_shell::Shell& shell, const std::shared_ptr<QuitRoad>& road, QuitRoad::Stage stage) {
  const bool was_above = keeps_above(*road);
  const bool asking = stage == QuitRoad::Stage::Asking;
  if (asking && road->stage != QuitRoad::Stage::Asking) road->about_session = true;  // the page asks of its session
  road->stage = stage;
  if (was_above != keeps_above(*road)) detail::keep_main_above_for_question(shell, keeps_above(*road));
  if (!asking) {
    if (road->follow) g_source_remove(road->follow);
    road->follow = 0;
    return;
  }
  if (road->follow) return;
  follow_session(shell, *road);
  road->follow = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kQuestionFollowMs,
      [](gpointer data) -> gboolean {
        auto* context = static_cast<TimerContext*>(data);
        auto road = context->road.lock();
        if (!road) return G_SOURCE_REMOVE;
        follow_session(*context->shell, *road);
        return G_SOURCE_CONTINUE;
      },
      new TimerContext{&shell, road}, [](gpointer data) { delete static_cast<TimerContext*>(data); });
}

void stop_timer(QuitRoad& road) {
  if (road.timer) g_source_remove(road.timer);
  road.timer = 0;
}

void leave(webview_shell::Shell& shell, const std::shared_ptr<QuitRoad>& road) {
  stop_timer(*road);
  set_stage(shell, road, QuitRoad::Stage::Exiting);
  run_exit_steps(shell);
  shell.quit();
}

std::shared_ptr<QuitRoad> road_of(webview_shell::Shell& shell) {
  if (auto road = shell.state().try_state<QuitRoad>()) return road;
  (void)shell.state().manage(std::make_shared<QuitRoad>());
  auto road = shell.state().try_state<QuitRoad>();
  shell.on_page_gone([&shell](const std::string& label) {
    if (label == "main") detail::main_page_gone(shell);
  });
  shell.on_page_loaded([&shell](const std::string& label) {
    if (label == "main") detail::main_page_loaded(shell);
  });
  return road;
}

// The page had its time: the program goes without it.
void start_timer(webview_shell::Shell& shell, const std::shared_ptr<QuitRoad>& road) {
  stop_timer(*road);
  road->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(road->wait.count()),
      [](gpointer data) -> gboolean {
        auto* context = static_cast<TimerContext*>(data);
        if (auto road = context->road.lock()) {
          road->timer = 0;
          if (road->stage == QuitRoad::Stage::Waiting) {
            // Only a session that runs is left unended; with none, the page's
            // silence cost nothing but the wait.
            if (live_session_runs(context->shell->state())) {
              const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(road->wait).count();
              detail::write_line_if_writable("Brisvander quit without ending the live session: its page did not "
                                             "answer within " + std::to_string(seconds) + " s.\n");
              road->failure = road->signal != 0 ? 128 + road->signal : 1;
            }
            leave(*context->shell, road);
          }
        }
        return G_SOURCE_REMOVE;
      },
      new TimerContext{&shell, road}, [](gpointer data) { delete static_cast<TimerContext*>(data); });
}

void tell_page(webview_shell::Shell& shell, bool ask) {
  shell.emit_to("main", kQuitRequestEvent, records::Json{{"ask", ask}}.dump());
}

void ask_page(webview_shell::Shell& shell, const std::shared_ptr<QuitRoad>& road, bool ask) {
  set_stage(shell, road, QuitRoad::Stage::Waiting);
  road->asked = ask;
  tell_page(shell, ask);
  start_timer(shell, road);
}

}  // namespace

void run_exit_steps(webview_shell::Shell& shell) {
  // No keyring prompt of the program outlives it, and none opens from here on.
  (void)keychain::end_keyring_prompts(kExitPromptsWait);
  auto capture = shell.state().try_state<CaptureSession>();
  auto probe = shell.state().try_state<SoundProbe>();
  if (capture) capture->end();
  if (probe) probe->stop();
  // The ended workers close their streams within a tick: they are given a
  // short while, so the streams are closed before the desktop may go on or
  // an update runs. One held beside a hung sound server ends with the process.
  const auto waited_until = std::chrono::steady_clock::now() + kExitWorkersWait;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(waited_until - std::chrono::steady_clock::now());
  };
  if (capture) capture->wait_for_workers(left());
  if (probe) probe->wait_for_workers(left());
  // Only now that the capture has ended may a staged update install. The
  // steps read the data folder and the cache folder beside the loop, after
  // the loop's file work given before them; the exit waits for them a while.
  detail::off_the_loop([updater = shell.state().try_state<Updater>()] {
    if (updater) updater->install_on_exit();
    const auto cache = app_cache_dir_path();
    if (const auto data = app_data_dir_path(); cache && data)
      private_stores::remove_open_copies(*cache, private_stores::open_copies_key(*data));
  });
  (void)detail::file_work_done(kExitFilesWait);
  // Now the session is kept as far as it will be: the desktop may go on.
  detail::answer_session_end();
}

void request_exit(webview_shell::Shell& shell, QuitAsks asks, int signal) {
  auto road = road_of(shell);
  using Stage = QuitRoad::Stage;
  if (road->signal == 0) road->signal = signal;
  const bool ask = asks == QuitAsks::First;
  switch (road->stage) {
    case Stage::Exiting:
      return;
    case Stage::Waiting:
      // Told not to ask now: the page stops asking and ends the session.
      if (!ask && road->asked) ask_page(shell, road, false);
      return;
    case Stage::Asking:
      // A page that listens no more (signed out) left the question
      // unanswered.
      if (!shell.listens("main", kQuitRequestEvent)) return leave(shell, road);
      if (ask) return tell_page(shell, true);
      ask_page(shell, road, false);
      return;
    case Stage::Idle:
      if (!shell.listens("main", kQuitRequestEvent)) return leave(shell, road);
      ask_page(shell, road, ask);
      return;
  }
}

int quit_status(webview_shell::Shell& shell) {
  auto road = shell.state().try_state<QuitRoad>();
  return road && road->failure ? *road->failure : 0;
}

namespace detail {

bool quit_under_way(webview_shell::Shell& shell) {
  auto road = shell.state().try_state<QuitRoad>();
  return road && road->stage != QuitRoad::Stage::Idle;
}

void main_page_gone(webview_shell::Shell& shell) {
  auto road = shell.state().try_state<QuitRoad>();
  if (road && (road->stage == QuitRoad::Stage::Waiting || road->stage == QuitRoad::Stage::Asking)) leave(shell, road);
}

// The new document shows no question and knows of no quit under way. Its
// question went as the page's own does when it goes with the question open:
// the session is kept. A wait for the old page's end of the session would
// wait out its whole limit for a page that was never told: the way out goes
// on without it, as where the page is gone.
void main_page_loaded(webview_shell::Shell& shell) {
  auto road = shell.state().try_state<QuitRoad>();
  if (!road) return;
  if (road->stage == QuitRoad::Stage::Asking) {
    stop_timer(*road);
    set_stage(shell, road, QuitRoad::Stage::Idle);
    road->asked = false;
  } else if (road->stage == QuitRoad::Stage::Waiting) {
    leave(shell, road);
  }
}

bool quit_question_open(webview_shell::Shell& shell) {
  auto road = shell.state().try_state<QuitRoad>();
  return road && road->stage == QuitRoad::Stage::Asking;
}

void limit_session_end_wait(webview_shell::Shell& shell, std::chrono::milliseconds wait) { road_of(shell)->wait = wait; }

}  // namespace detail

Result<void> take_quit_step(webview_shell::Shell& shell, std::string_view step) {
  auto road = road_of(shell);
  using Stage = QuitRoad::Stage;
  const bool asking = road->asked && (road->stage == Stage::Waiting || road->stage == Stage::Asking);
  if (step == "asking") {
    if (asking) {
      stop_timer(*road);
      set_stage(shell, road, Stage::Asking);
    }
  } else if (step == "kept") {
    if (asking) {
      stop_timer(*road);
      set_stage(shell, road, Stage::Idle);
      road->asked = false;
    }
  } else if (step == "ending") {
    if (road->stage == Stage::Asking) {
      // Answered: the window stacks as before while the session ends.
      set_stage(shell, road, Stage::Waiting);
      start_timer(shell, road);
    }
  } else if (step == "ended") {
    if (road->stage == Stage::Waiting || road->stage == Stage::Asking) leave(shell, road);
  } else {
    return fail("a quit's step is asking, kept, ending or ended");
  }
  return {};
}

}  // namespace bv::desktop
