// A live session or a sound check that no page answers for: the main
// window's web process ended (killed, as the OOM killer does, or crashed),
// its page was replaced by a new document (its own reload) or its window
// went, or the tray's End session or Someone objected came where
// no page listens. Only a page ends a session as End does, and only a page
// stops its sound check, and this one never will, so the program does what
// it can at once: a sound check stops, a session's capture stops (both
// streams close at the sound server), then transcription, the live shortcuts
// and the compact window go. What the page kept of the session as it grew is
// left to the page's next recovery; after an objection it goes instead. Its
// record is made to say how the session ended: the tray ended it, at once;
// it stopped with its page, only once the main window loads a page again, so
// a program or window that goes first leaves it saying it ran, as it did. A
// main window whose page was lost loads it again, whatever ran, and a new
// page says so; a page that
// is lost again and again soon after it loads (a crash on every load) is not
// loaded again for ever, which would keep the machine busy for nothing: the
// window says so and loads it once more when the user asks.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "desktop/app.hpp"
#include "desktop/live_session.hpp"
#include "internal.hpp"
#include "private-stores/session_checkpoints.hpp"

namespace bv::desktop::detail {

namespace {

using private_stores::SessionCheckpoints;

// Whether some window's page would hear the event.
bool some_page_listens(webview_shell::Shell& shell, std::string_view event) {
  for (const auto& label : shell.window_labels())
    if (shell.listens(label, event)) return true;
  return false;
}

// Whatever its page kept, no page keeps any more: a held one ended with its
// page. Where the main window has a page again (`page_back`), the files of
// what was let go are made to say so; until then a recovery of this run
// reads it from the table. The records' table may be held by a keep writing
// to the data folder, and the key and the disk may wait: the step runs
// beside the loop.
std::function<void()> let_go_of_records(webview_shell::Shell& shell, bool page_back = false) {
  return [records = shell.state().try_state<SessionCheckpoints>(), page_back] {
    if (!records) return;
    records->let_go(private_stores::kPageGone);
    if (page_back) (void)records->settle_let_go();
  };
}

// The session ends here, without its page; `records` (what becomes of its
// records, which are files in the data folder) runs beside the loop first,
// as the capture stops, then transcription stops, and `then` runs on the
// event loop after both: an objection's records are gone though its
// transcription takes its time to stop.
void end_here(webview_shell::Shell& shell, std::function<void()> records, std::function<void()> then) {
  if (auto capture = shell.state().try_state<CaptureSession>()) capture->stop();
  if (auto shortcuts = shell.state().try_state<LiveShortcuts>()) (void)shortcuts->release_all();
  if (auto compact = shell.state().try_state<CompactWindowState>())
    (void)close_compact_window(AppHandle(shell.state(), shell.runtime(), &shell), *compact);
  // Transcription joins its threads and finishes its tiers: not on the loop.
  auto bridge = shell.state().try_state<TranscriptBridge>();
  shell.runtime().spawn_blocking(
      [&shell, bridge, records = std::move(records), then = std::move(then)]() mutable {
        if (records) records();
        if (bridge) bridge->stop();
        shell.run_on_main(std::move(then));
      });
}

// Whatever the main window's page ran ends without it: its sound check at
// once, its session as above, its records let go (`page_back`: a page of the
// main window has loaded again). `then` runs on the event loop once all of
// it has stopped.
void end_what_the_page_ran(webview_shell::Shell& shell, std::function<void()> then, bool page_back = false) {
  const bool session = live_session_under_way(shell.state());
  if (auto probe = shell.state().try_state<SoundProbe>()) probe->stop();
  if (session) return end_here(shell, let_go_of_records(shell, page_back), std::move(then));
  shell.runtime().spawn_blocking([&shell, records = let_go_of_records(shell, page_back), then = std::move(then)]() mutable {
    records();
    shell.run_on_main(std::move(then));
  });
}

// How the main window's page went of late. Event-loop thread only.
struct PageLosses {
  const Clock* clock = nullptr;
  Instant since{};   // when the page last began to load
  int in_a_row = 0;  // losses in a row, each soon after its load
  GtkWidget* word = nullptr;  // the window saying the page stopped, while it shows
};

void load_again(webview_shell::Shell& shell, PageLosses& losses) {
  WebKitWebView* view = shell.web_view("main");
  if (!view) return;
  // A page that goes before it has loaded counts from here.
  losses.since = losses.clock->now();
  webkit_web_view_reload(view);
}

struct WordContext {
  webview_shell::Shell* shell;
  std::weak_ptr<PageLosses> losses;
};

// Says over the main window that its page stopped and is not loaded again by
// itself; Try again loads it once more. The word goes with its window.
void say_page_stopped(webview_shell::Shell& shell, const std::shared_ptr<PageLosses>& losses) {
  GtkWindow* main = shell.native_window("main");
  if (!main) return;
  if (losses->word) return gtk_window_present(GTK_WINDOW(losses->word));
  GtkWidget* word = gtk_message_dialog_new(main, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR, GTK_BUTTONS_NONE,
                                           "%s", std::string(kMainPageStoppedTitle).c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(word), "%s", std::string(kMainPageStoppedText).c_str());
  gtk_window_set_title(GTK_WINDOW(word), std::string(kMainPageStoppedTitle).c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(word), "Close", GTK_RESPONSE_CLOSE, std::string(kMainPageTryAgain).c_str(),
                         GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(word), GTK_RESPONSE_ACCEPT);
  losses->word = word;
  g_signal_connect_data(
      word, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        // The context may go with the dialog.
        webview_shell::Shell& shell = *static_cast<WordContext*>(data)->shell;
        auto held = static_cast<WordContext*>(data)->losses.lock();
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (held && response == GTK_RESPONSE_ACCEPT && !quit_under_way(shell)) load_again(shell, *held);
      }),
      new WordContext{&shell, losses},
      +[](gpointer data, GClosure*) { delete static_cast<WordContext*>(data); }, GConnectFlags{});
  g_signal_connect_data(
      word, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer data) {
        if (auto held = static_cast<WordContext*>(data)->losses.lock(); held && held->word == gone) held->word = nullptr;
      }),
      new WordContext{&shell, losses},
      +[](gpointer data, GClosure*) { delete static_cast<WordContext*>(data); }, GConnectFlags{});
  gtk_widget_show_all(word);
}

void end_session_without_page(webview_shell::Shell& shell, UnansweredEnd how) {
  auto records = shell.state().try_state<SessionCheckpoints>();
  end_here(
      shell,
      [records, how] {
        if (!records) return;
        // Someone objected: nothing of the session is kept.
        if (how == UnansweredEnd::Objected) {
          (void)records->drop_this_run();
        } else {
          // Ended from the tray, as End ends it.
          records->let_go("user");
          (void)records->settle_let_go();
        }
      },
      [] {});
}

}  // namespace

void watch_main_page(webview_shell::Shell& shell, const Clock& clock) {
  auto losses = std::make_shared<PageLosses>();
  losses->clock = &clock;
  losses->since = clock.now();
  // A new document in the main window (the page's own reload, a page put in
  // its place) replaced the page that ran whatever runs now, which ends as
  // where the page is lost; the new one starts nothing before it loads. A
  // way out that waited for the old page goes on without it (quit_road.cpp),
  // and its exit steps end the rest; a question the old page showed is over
  // and leaves nothing to the way out.
  shell.on_page_loaded([&shell, losses](const std::string& label) {
    if (label != "main") return;
    losses->since = losses->clock->now();
    if (quit_under_way(shell) && !quit_question_open(shell)) {
      off_the_loop(let_go_of_records(shell));
      return;
    }
    // A page is back: a session a lost page left stopped with its page.
    end_what_the_page_ran(shell, [] {}, true);
  });
  shell.on_page_gone([&shell, losses](const std::string& label) {
    if (label != "main") return;
    // A way out under way goes on without the page, and its exit steps end
    // the capture and the sound check.
    if (quit_under_way(shell)) {
      off_the_loop(let_go_of_records(shell));
      return;
    }
    const bool soon = losses->clock->now() - losses->since < kMainPageLostSoon;
    losses->in_a_row = soon ? losses->in_a_row + 1 : 1;
    end_what_the_page_ran(shell, [&shell, losses] {
      // A quit that began meanwhile ends the program; a window closed
      // meanwhile has nothing to load.
      if (quit_under_way(shell) || !shell.web_view("main")) return;
      if (losses->in_a_row >= kMainPageLossesInARow) return say_page_stopped(shell, losses);
      load_again(shell, *losses);
    });
  });
}

void main_window_gone(webview_shell::Shell& shell) {
  if (quit_under_way(shell)) {
    off_the_loop(let_go_of_records(shell));
    return;
  }
  end_what_the_page_ran(shell, [] {});
}

void on_tray_end_session(webview_shell::Shell& shell, UnansweredEnd how) {
  const std::string_view event = how == UnansweredEnd::Objected ? kTraySomeoneObjected : kTrayEndSession;
  // Only a capture is this end's to stop: records a keep or a failed save
  // left are the page's, or the next start's.
  if (some_page_listens(shell, event) || !live_session_runs(shell.state())) {
    shell.emit(event, "null");
    return;
  }
  end_session_without_page(shell, how);
}

}  // namespace bv::desktop::detail
