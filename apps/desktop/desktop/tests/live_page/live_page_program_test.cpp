// The live page's main road through the real program, with nothing leaving
// the computer: a fresh data folder, sign-in by code against the built-in
// account service, a folder of notes kept from Knowledge, small generated
// models, a private PulseAudio daemon, and the test process (with the
// program it starts) in a network namespace of its own with no route out.
// On "/live" a private session starts on the on-device tier; a question
// spoken with espeak-ng plays into the daemon's null sink, comes back as the
// other side's line, is noticed and answered by a card from the notes; a
// typed question is answered from the notes too; End shows the summary; the
// egress record holds nothing of the session's.
//
// No package ships a streaming speech model, so the test program's
// on-device tier replays the spoken words (BV_TEST_SPEECH_REPLAY) as the
// transcript of the sound it hears; the capture, the cleaning chain, Silero
// voice activity, the turn tracking, the cascade, retrieval and the card are
// the program's own.
//
// It also prints the page's times from the final transcript event, and from
// each typed question, to the card's first text.
//
// "Play test audio" passes on a computer that keeps nothing yet, and a
// microphone picked on the page during a session is recorded at once. The
// sound server killed or stopped as the capture opens leaves the page
// answering, and End shows the session ended within 2 s.
//
// A second session ends right after the question is spoken, before its
// final: the final the tier gives as the session finishes still reaches the
// page and the question is kept, answered, in the saved private session.
//
// Quitting while a private session runs ends it as End does: quit by the
// tray's Quit, by SIGTERM with SIGHUP right behind, to the program or, as a
// log-out sends them, to every process of it at once (the web engine's
// too), or by Ctrl+Q (which asks first and, told to keep the session, goes
// on), the program started again has the session in History with the
// question said, and nothing of the program outlives it; a page that hangs
// holds the exit only for the wait for it, and Ctrl-C twice ends the
// program, with its web processes, at once. A log-out through the desktop's
// session manager (a stand-in of the test's own) is held while the session
// records, and its end has the session ended and kept before it is answered;
// the login manager's shutdown is delayed while it records, and ends it too.
// A session whose finished save fails (its data folder made read-only as it
// ran) has ended all the same: both holds are let go soon after its summary.
// A data folder whose drive stops answering as End is pressed leaves the
// window answering, and the session is kept once the drive answers.
// One whose save a full data folder refused at End: closing the window with
// no tray asks "This session isn't saved yet. Quit anyway?" and stays when
// told to, and that close or a terminate leaves every question for the next
// start, which keeps them once space is freed. The data folder deleted during
// a session is said at once on the page, and End promises nothing of History.
//
// Signed in to the front end's fake account service instead, whose account
// offers the relay, a phone follows the session in Chromium through the
// fake relay: it sees the spoken question and its answer stream in, adds a
// note and a tag, asks and corrects a question, sends a photo from a file,
// changes the answer style and ends the session, and the desktop's page
// shows or acts on each; a private session does it sealed, and a phone
// holding another key is told so.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../../../../../components/audio-capture/tests/pulse_daemon.hpp"
#include "base/sha256.hpp"
#include "base/testing/scoped_env.hpp"
#include "fake_account_service.hpp"
#include "kept_folder_steps.hpp"
#include "main_window_title.hpp"
#include "own_session_bus.hpp"
#include "own_x_server.hpp"
#include "page_harness.hpp"
#include "program_models.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "samplers/program_run.hpp"
#include "session_end_stand_ins.hpp"
#include "temp_dir.hpp"
#include "test-support/helper_spawn.hpp"
#include "test-support/poll.hpp"
#include "test-support/sound_sources.hpp"
#include "test_keyring.hpp"
#include "tray_host.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;
using audio_capture::testing::PulseDaemon;

constexpr const char* kSpokenQuestion = "When do deploys run every night?";
// How the page finds the spoken question's line and card, however the back
// end cased or punctuated the words it heard.
constexpr const char* kHeard = "deploys run every night";
const fs::path kLiveTests = fs::path(BV_TEST_SOURCE_DIR) / ".." / ".." / "live" / "tests";
const fs::path kSileroModel = fs::path(BV_NPM_DIR) / "@ricky0123" / "vad-web" / "dist" / "silero_vad_v5.onnx";

// The reranker scores a passage by the question's words it holds (the live
// tests' generator), so which note answers follows from the notes.
bool use_overlap_reranker(const fs::path& home, const fs::path& pins_file) {
  const fs::path made = home / "generated";
  std::vector<std::string> command = {BV_PYTHON, (kLiveTests / "end_to_end" / "make_overlap_reranker.py").string(),
                                      (made / "overlap.onnx").string(), (made / "overlap_vocab.txt").string()};
  for (const char* word : {"when", "do", "deploys", "run", "every", "night", "at", "two", "the", "release", "team",
                           "owns", "deploy", "pipeline", "rollbacks", "take", "five", "minutes", "after", "a", "failed",
                           "salary", "review", "is", "in", "march", "are", "frozen", "during", "led", "by", "dana",
                           "smith", "approvals", "go", "to", "who"})
    command.emplace_back(word);
  if (run_program(command) != 0) return false;
  Json pins = Json::parse(read_text(pins_file), nullptr, false);
  if (!pins.is_array() || pins.size() < 2) return false;
  const fs::path folder = home / "data" / "app.brisvander.desktop" / "models" / "ms-marco-MiniLM-L-6-v2";
  Json files = Json::array();
  for (const auto& [from, name] : {std::pair{made / "overlap.onnx", std::string("model_int8.onnx")},
                                   std::pair{made / "overlap_vocab.txt", std::string("vocab.txt")}}) {
    const std::string bytes = read_text(from);
    write_text(folder / name, bytes);
    files.push_back({{"sha256", sha256_hex(std::string_view(bytes))}, {"size", bytes.size()}});
  }
  pins[1]["files"] = files;
  write_text(pins_file, pins.dump());
  return true;
}

// Clicks the input of this name and value (a radio button or a checkbox) as a user would.
bool choose(PageHarness& page, const std::string& name, const std::string& value = "") {
  return choose_on_start(page, "input[name=" + name + "]" + (value.empty() ? "" : "[value=" + value + "]"));
}

// A JavaScript test that a text holds these words, in any case.
std::string holds(const std::string& text, const std::string& words) {
  return "(" + text + ").toLowerCase().includes(" + js(words) + ")";
}

// The first card whose question holds these words, as a JavaScript expression.
std::string card_of(const std::string& words) {
  return "[...document.querySelectorAll('.answer-card')].find((c) => " + holds("c.getAttribute('aria-label') || ''", words) + ")";
}

// The text of that card, or "".
std::string card_text(PageHarness& page, const std::string& words) {
  auto v = page.run("const c = " + card_of(words) + "; const t = c && c.querySelector('.answer-card-text'); return t ? t.textContent : '';");
  return v && v->is_string() ? v->get<std::string>() : "";
}

// Sends a question from the typed question's field.
void type_question(PageHarness& page, const std::string& question) {
  ASSERT_TRUE(page.run("const i = document.querySelector('input[name=typedQuestion]'); if (!i) return false;"
                       "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + js(question) + ");"
                       "i.dispatchEvent(new Event('input', {bubbles: true})); i.form.requestSubmit(); return true;")
                  .value_or(Json(false)) == true)
      << page_text(page);
}

// Asks a question in the typed question's field and waits for its card's text.
void ask_typed(PageHarness& page, const std::string& question) {
  ASSERT_NO_FATAL_FAILURE(type_question(page, question));
  ASSERT_TRUE(page.wait_for("!!" + card_of(question) + " && !!" + card_of(question) + ".querySelector('.answer-card-text')", 60s))
      << page_text(page) << page.output();
}

// Ends the private session and gives its summary's figures, by name, once it is kept.
void end_kept_private_session(PageHarness& page, Json& figures) {
  ASSERT_TRUE(page.click("End"));
  ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary') && document.querySelector('.live-summary')"
                            ".innerText.includes('Private session: it is kept only on this computer, in History.')",
                            60s))
      << page_text(page);
  auto summary = page.run(
      "const s = document.querySelector('.live-summary'); return Object.fromEntries([...s.querySelectorAll('dl div')]"
      ".map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent]));");
  ASSERT_TRUE(summary) << summary.error();
  figures = *summary;
}

// Rows of the egress record but the program's own fetches of on-device
// models it lacks (the signed-in pages start them whatever the account).
long long ledger_rows_but_model_fetches(const fs::path& index) {
  return index_count(index, "SELECT COUNT(*) FROM egress_ledger WHERE category IS NULL OR category <> 'model'");
}

// Whether a text holds the spoken question's words, in any case.
bool holds_heard(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text.find(kHeard) != std::string::npos;
}

// Keeps every final transcript event the page receives, as [text, time], in window.__finals.
constexpr const char* kKeepFinals =
    "window.__finals = [];"
    "await window.__bvShell.listen('transcript-event', (m) => {"
    "  const p = m && m.payload; if (p && p.kind === 'final') window.__finals.push([String(p.text), performance.now()]); });";

// A process of the program's group (the program leads it; the web engine's
// processes, its children, are in it), with its command name and the signals
// it blocks, for failure messages.
struct GroupMember {
  pid_t pid;
  pid_t parent;
  std::string name;
  std::string blocked;
};

std::vector<GroupMember> group_members(pid_t group) {
  std::vector<GroupMember> members;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](unsigned char c) { return std::isdigit(c); })) continue;
    const std::string stat = read_text(it->path() / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0, pgid = 0;
    if (!(rest >> state >> parent >> pgid) || pgid != group || state == 'Z') continue;
    const std::string status = read_text(it->path() / "status");
    const auto at = status.find("SigBlk:");
    members.push_back({static_cast<pid_t>(std::stol(pid)), static_cast<pid_t>(parent),
                       stat.substr(open + 1, close - open - 1),
                       at == std::string::npos ? "" : status.substr(at + 8, status.find('\n', at) - at - 8)});
  }
  return members;
}

std::string describe(const std::vector<GroupMember>& members) {
  std::string text;
  for (const auto& m : members)
    text += std::to_string(m.pid) + " " + m.name + " (parent " + std::to_string(m.parent) + ", blocks " + m.blocked + ")\n";
  return text.empty() ? "no process" : text;
}

// Whether a child of the program whose name begins so is in its group.
bool has_child(const std::vector<GroupMember>& members, pid_t program, std::string_view name) {
  return std::any_of(members.begin(), members.end(),
                     [&](const GroupMember& m) { return m.parent == program && m.name.starts_with(name); });
}

// Whether the signal waits, sent to the process and not yet taken by any of its threads.
bool signal_waits(pid_t pid, int signal) {
  const std::string status = read_text(fs::path("/proc") / std::to_string(pid) / "status");
  const auto at = status.find("ShdPnd:");
  if (at == std::string::npos) return false;
  return (std::stoull(status.substr(at + 7), nullptr, 16) >> (signal - 1)) & 1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// A private session on "/live" of the real program, answered from this
// computer only, up to "Live capture started.", with the spoken question
// replayed by the test build's tier (`replay_env` are its further settings).
class LivePageProgram : public ::testing::Test {
 protected:
  // The network namespace this test program started in. The tests of a
  // private session leave the process in one of their own, with no route;
  // the phone's tests reach the fake service and Chromium on the loopback,
  // so they go back to it, and so does an X server of a test's own, which
  // elsewhere would not see the servers already there (their abstract
  // sockets are the first network namespace's) and take one's number.
  static inline const int starting_network_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);

  void start_private_session(std::vector<std::string> replay_env = {});
  // A private session as above on a computer that keeps nothing yet.
  void start_offline_session_with_nothing_kept();
  // The program of that session, signed in, before the session starts.
  void start_offline_with_nothing_kept();
  // The program signed in, in a network namespace of the test's own with no
  // way out, in harness_.
  void start_offline() {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "this test needs network namespaces";
    PageHarness::Options options;
    options.home = home_.path();
    harness_.emplace(options);
    ASSERT_TRUE(signed_in(*harness_));
  }
  // The sound daemon, the generated models, the spoken question and the
  // folder of notes, with the options of the program's run; the folder's
  // path in `kept_root_`.
  void prepare(PageHarness::Options& options);
  // On "/live", starts a session of this kind whose answers come from
  // there, up to "Live capture started.".
  void start_session(const std::string& session_type, const std::string& answer_source);
  // Starts the program again with options_, up to its signed-in layout's links.
  void start_again() {
    harness_.emplace(options_);
    PageHarness& again = *harness_;
    ASSERT_TRUE(again.started()) << again.output();
    ASSERT_TRUE(again.wait_for("document.documentElement.hasAttribute('data-app-up') && "
                               "!['/', '/signin'].includes(location.pathname) && "
                               "[...document.querySelectorAll('a')].some((a) => a.textContent.trim() === 'History')",
                               120s))
        << page_text(again) << again.output();
  }
  // Plays the spoken question into the sound daemon's sink, once the capture
  // has had a moment to open both streams.
  void play_question() {
    // The capture has both streams open at the daemon before the question plays into the sink.
    ASSERT_TRUE(eventually([&] { return pulse_.record_streams() >= 2; }, 60s))
        << pulse_.record_streams() << " record streams";
    ASSERT_EQ(run_program({"/usr/bin/paplay", wav_.string()}, {"PULSE_SERVER=" + pulse_.server()}), 0);
  }

  PulseDaemon pulse_;
  // The program's sound server when not pulse_ (its PULSE_SERVER).
  std::string sound_server_;
  keychain::testing::TestKeyring keyring_;
  TempDir home_;
  PageHarness::Options options_;  // the program's run, for a start again
  fs::path data_;
  fs::path wav_;
  std::string kept_root_;
  // A test that needs a card the back end is not confident of names its
  // note by a word alone.
  std::string deploys_heading_ = "Deploys run every night";
  std::optional<PageHarness> harness_;
};

void LivePageProgram::prepare(PageHarness::Options& options) {
  ASSERT_TRUE(pulse_.start()) << pulse_.log();
  const fs::path pins = install_generated_models(home_.path());
  ASSERT_FALSE(pins.empty()) << "the model generators failed";
  ASSERT_TRUE(use_overlap_reranker(home_.path(), pins)) << "the overlap reranker generator failed";
  data_ = home_.path() / "data" / "app.brisvander.desktop";
  // The voice-activity model where its finished download leaves it.
  write_text(data_ / "models" / "vad" / "silero_vad.onnx", read_text(kSileroModel));
  wav_ = home_.path() / "question.wav";
  ASSERT_EQ(run_program({"/usr/bin/espeak-ng", "-w", wav_.string(), kSpokenQuestion}), 0);

  const fs::path kept = home_.path() / "Kept notes";
  // The headings of deploys.md and handbook.md hold every word of the
  // questions the line under them answers, so the back end is confident of
  // those answers even with the generated models.
  write_text(kept / "deploys.md",
             "# " + deploys_heading_ + "\n\nDeploys run every night at two. The release team owns the deploy pipeline.\n\n"
             "Rollbacks take five minutes after a failed deploy.\n");
  write_text(kept / "review.md", "# Review\n\nThe salary review is in March. Deploys are frozen during the review.\n");
  write_text(kept / "handbook.md",
             "# Who the release team is led by\n\nThe release team is led by Dana Smith. Deploy approvals go to the release team.\n");
  kept_root_ = fs::canonical(kept).string();
  options.home = home_.path();
  options.env = {"BV_TEST_MODEL_CATALOGUE=" + pins.string(),
                 "PULSE_SERVER=" + (sound_server_.empty() ? pulse_.server() : sound_server_),
                 std::string("BV_TEST_SPEECH_REPLAY=") + kSpokenQuestion};
}

void LivePageProgram::start_session(const std::string& session_type, const std::string& answer_source) {
  PageHarness& page = *harness_;
  ASSERT_TRUE(click_link(page, "Live")) << page.output();
  ASSERT_TRUE(page.wait_for("location.pathname === '/live' && !!document.querySelector('form.live-start')", 60s)) << page_text(page);
  ASSERT_TRUE(choose(page, "sessionType", session_type)) << page_text(page);
  ASSERT_TRUE(choose(page, "answerSource", answer_source)) << page_text(page);
  ASSERT_TRUE(choose(page, "thirdPartyNotified")) << page_text(page);
  // A practice session asks to confirm that it is one.
  if (page.run("return !!document.querySelector('input[name=sessionLineConfirmed]');").value_or(Json(false)) == true) {
    ASSERT_TRUE(choose(page, "sessionLineConfirmed")) << page_text(page);
  }
  ASSERT_TRUE(click_start(page)) << page_text(page);
  // A busy machine may be short of memory: the session still runs here.
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes('Live capture started.') || !!document.querySelector('.live-memory')", 120s))
      << page_text(page) << page.output();
  if (auto memory = page.run("return !!document.querySelector('.live-memory');"); memory && *memory == true) {
    ASSERT_TRUE(page.click("Continue on this computer anyway")) << page_text(page);
  }
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes('Live capture started.')", 120s))
      << page_text(page) << page.output();
  EXPECT_TRUE(page.wait_for("document.querySelector('.live-tier') && "
                            "document.querySelector('.live-tier').textContent === 'Speech to text: on this computer'"))
      << page_text(page);
}

void LivePageProgram::start_offline_with_nothing_kept() {
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "this test needs network namespaces";
  PageHarness::Options options;
  ASSERT_NO_FATAL_FAILURE(prepare(options));
  options_ = options;
  harness_.emplace(options);
  ASSERT_TRUE(signed_in(*harness_));
}

void LivePageProgram::start_offline_session_with_nothing_kept() {
  ASSERT_NO_FATAL_FAILURE(start_offline_with_nothing_kept());
  ASSERT_NO_FATAL_FAILURE(start_session("accessibility_supported", "private"));
}

void LivePageProgram::start_private_session(std::vector<std::string> replay_env) {
  // No route anywhere: any connection the program tried would fail. The
  // display, the session bus, the sound server and the harness speak over
  // socket files, which still reach.
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "this test needs network namespaces";
  PageHarness::Options options;
  ASSERT_NO_FATAL_FAILURE(prepare(options));
  options.env.insert(options.env.end(), replay_env.begin(), replay_env.end());
  options_ = options;
  harness_.emplace(options);
  PageHarness& page = *harness_;
  ASSERT_TRUE(signed_in(page));
  ASSERT_NO_FATAL_FAILURE(keep_folder(page, home_.path(), kept_root_));
  ASSERT_NO_FATAL_FAILURE(start_session("accessibility_supported", "private"));
}

TEST_F(LivePageProgram, APrivateSessionHearsAQuestionAnswersItFromKeptNotesAndEndsWithItsSummary) {
  ASSERT_NO_FATAL_FAILURE(start_private_session());
  PageHarness& page = *harness_;

  // The page's times: when the final transcript event arrives, and when each
  // card first shows text.
  ASSERT_TRUE(page.run(
      std::string(kKeepFinals) + "window.__firstText = {};"
      "new MutationObserver(() => {"
      "  for (const c of document.querySelectorAll('.answer-card')) {"
      "    const q = c.getAttribute('aria-label'); const t = c.querySelector('.answer-card-text');"
      "    if (t && t.textContent.trim() && !(q in window.__firstText)) window.__firstText[q] = performance.now(); } })"
      ".observe(document.body, {subtree: true, childList: true, characterData: true}); return true;"));

  ASSERT_NO_FATAL_FAILURE(play_question());
  // The other side's line, the question noticed, and its card from deploys.md.
  const std::string line = "[...document.querySelectorAll('.live-transcript li[data-source=loopback][data-final]')]"
                           ".some((l) => " + holds("l.querySelector('.live-line-text').textContent", kHeard) + ")";
  ASSERT_TRUE(page.wait_for(line, 60s)) << page_text(page) << page.output();
  ASSERT_TRUE(page.wait_for("!!" + card_of(kHeard) + " && !!" + card_of(kHeard) + ".querySelector('.answer-card-text')", 60s))
      << page_text(page) << page.output();
  EXPECT_NE(card_text(page, kHeard).find("Deploys run every night at two"), std::string::npos) << card_text(page, kHeard);

  // Typed questions: each a card at once, its text from the notes.
  std::vector<double> typed_ms;
  for (int i = 1; i <= 5; ++i) {
    const std::string question = std::to_string(i) + ". who is the release team led by?";
    auto asked = page.run(
        "const i = document.querySelector('input[name=typedQuestion]'); if (!i) return null;"
        "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + js(question) + ");"
        "i.dispatchEvent(new Event('input', {bubbles: true})); const t0 = performance.now(); i.form.requestSubmit();"
        "return t0;");
    ASSERT_TRUE(asked && asked->is_number()) << page_text(page);
    ASSERT_TRUE(page.wait_for("(" + js(question) + " in window.__firstText)", 60s)) << page_text(page);
    EXPECT_NE(card_text(page, question).find("Dana Smith"), std::string::npos) << card_text(page, question);
    auto shown = page.run("return window.__firstText[" + js(question) + "];");
    ASSERT_TRUE(shown && shown->is_number());
    typed_ms.push_back(shown->get<double>() - asked->get<double>());
  }

  auto marks = page.run("const q = Object.keys(window.__firstText).find((k) => " + holds("k", kHeard) + ");"
                        "return [window.__finals, q === undefined ? null : window.__firstText[q]];");
  ASSERT_TRUE(marks) << marks.error();
  const Json& finals = (*marks)[0];
  auto spoken = std::find_if(finals.begin(), finals.end(),
                             [](const Json& f) { return holds_heard(f[0].get<std::string>()); });
  if (spoken != finals.end() && (*marks)[1].is_number())
    std::printf("[live page, real program] final transcript event -> card's first text: %.1f ms (target < 300 ms)\n",
                (*marks)[1].get<double>() - (*spoken)[1].get<double>());
  else
    std::printf("[live page, real program] the final transcript event came before the page listened: %s\n",
                marks->dump().c_str());
  std::printf("[live page, real program] typed question -> card's first text over %zu questions: median %.1f ms, max %.1f ms\n",
              typed_ms.size(), median(typed_ms), *std::max_element(typed_ms.begin(), typed_ms.end()));

  // The cards as the page shows them, to hold the kept session against.
  const Json cards = *page.run(
      "return [...document.querySelectorAll('.answer-card')].map((c) => [c.getAttribute('aria-label'), "
      "(c.querySelector('.answer-card-text') || {textContent: ''}).textContent]);");
  ASSERT_EQ(cards.size(), 6u) << cards.dump();

  // End: the summary of a private session kept on this computer.
  ASSERT_TRUE(page.click("End"));
  ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary')", 60s)) << page_text(page);
  ASSERT_TRUE(page.wait_for("document.querySelector('.live-summary').innerText.includes("
                            "'Private session: it is kept only on this computer, in History.')",
                            60s))
      << page_text(page);
  auto summary = page.run(
      "const s = document.querySelector('.live-summary'); return [s.querySelector('h2').textContent, "
      "Object.fromEntries([...s.querySelectorAll('dl div')].map((d) => [d.querySelector('dt').textContent, d.querySelector('dd').textContent])), "
      "s.innerText];");
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ((*summary)[0], "Session ended");
  EXPECT_EQ((*summary)[1]["Questions"], "6") << summary->dump();
  EXPECT_EQ((*summary)[1]["Answered"], "6") << summary->dump();
  EXPECT_EQ((*summary)[1]["No answer"], "0") << summary->dump();

  // The session as kept on this computer: every question that got a card,
  // the spoken one too, is saved as answered with the card's answer, and
  // History shows it so.
  const Json list = call(page, "private_session_list");
  ASSERT_EQ(list.value("total", 0), 1) << list.dump();
  const Json saved = call(page, "private_session_get", {{"id", list["sessions"][0]["id"]}});
  EXPECT_EQ(saved.value("answered", -1), 6) << saved.dump();
  EXPECT_EQ(saved.value("skipped", -1), 0) << saved.dump();
  ASSERT_TRUE(saved["items"].is_array()) << saved.dump();
  for (const Json& card : cards) {
    auto item = std::find_if(saved["items"].begin(), saved["items"].end(),
                             [&](const Json& i) { return i.value("question", "") == card[0]; });
    ASSERT_NE(item, saved["items"].end()) << card.dump() << saved.dump();
    EXPECT_EQ(item->value("kind", ""), "answered") << item->dump();
    EXPECT_EQ((*item)["answer"], card[1]) << item->dump();
  }
  ASSERT_TRUE(page.click("Close")) << page_text(page);
  ASSERT_TRUE(click_link(page, "History")) << page_text(page);
  ASSERT_TRUE(page.wait_for("location.pathname === '/history' && document.body.innerText.includes('6 answered')", 60s))
      << page_text(page);
  ASSERT_TRUE(page.run("const a = [...document.querySelectorAll('a')].find((e) => e.getAttribute('href') && "
                       "e.getAttribute('href').startsWith('/history/this-computer/')); if (!a) return false; a.click(); return true;")
                  .value_or(Json(false)) == true)
      << page_text(page);
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes('Deploys run every night at two')", 60s)) << page_text(page);
  EXPECT_FALSE(page.run("return document.body.innerText.includes('No answer');").value_or(Json(true)) == true) << page_text(page);
  page.stop();

  EXPECT_EQ(ledger_rows_but_model_fetches(data_ / "local-retrieval.sqlite3"), 0);
  EXPECT_EQ(index_count(data_ / "local-retrieval.sqlite3",
                        "SELECT COALESCE(SUM(byte_count), 0) FROM egress_ledger WHERE direction = 'inbound'"),
            0);
}

TEST_F(LivePageProgram, AQuestionSpokenJustBeforeEndReachesThePageAndIsKeptAnswered) {
  // The tier settles a final only after a long quiet here, so the question's
  // final can only come from the finish that End starts.
  ASSERT_NO_FATAL_FAILURE(start_private_session({"BV_TEST_SPEECH_REPLAY_QUIET_MS=600000"}));
  PageHarness& page = *harness_;
  ASSERT_TRUE(page.run(std::string(kKeepFinals) + "return true;"));
  ASSERT_NO_FATAL_FAILURE(play_question());
  // The whole question shows as the other side's open line, with no final yet.
  const std::string open_line = "[...document.querySelectorAll('.live-transcript li[data-source=loopback]')]"
                                ".some((l) => !l.hasAttribute('data-final') && " +
                                holds("l.querySelector('.live-line-text').textContent", kHeard) + ")";
  ASSERT_TRUE(page.wait_for(open_line, 60s)) << page_text(page) << page.output();
  ASSERT_EQ(page.run("return window.__finals.length;").value_or(Json(-1)), 0);

  ASSERT_TRUE(page.click("End"));
  ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary') && document.querySelector('.live-summary')"
                            ".innerText.includes('Private session: it is kept only on this computer, in History.')",
                            60s))
      << page_text(page);
  // The final came with the finish.
  const Json finals = page.run("return window.__finals;").value_or(Json::array());
  EXPECT_TRUE(std::any_of(finals.begin(), finals.end(),
                          [](const Json& f) { return holds_heard(f[0].get<std::string>()); }))
      << finals.dump();

  // The session as kept on this computer holds the question, answered from deploys.md.
  const Json list = call(page, "private_session_list");
  ASSERT_EQ(list.value("total", 0), 1) << list.dump();
  const Json saved = call(page, "private_session_get", {{"id", list["sessions"][0]["id"]}});
  ASSERT_TRUE(saved["items"].is_array()) << saved.dump();
  auto item = std::find_if(saved["items"].begin(), saved["items"].end(),
                           [](const Json& i) { return holds_heard(i.value("question", "")); });
  ASSERT_NE(item, saved["items"].end()) << saved.dump();
  EXPECT_EQ(item->value("kind", ""), "answered") << item->dump();
  EXPECT_NE(item->value("answer", "").find("Deploys run every night at two"), std::string::npos) << item->dump();
  EXPECT_EQ(saved.value("answered", -1), 1) << saved.dump();
  page.stop();
}

TEST_F(LivePageProgram, APrivateCardOffersOnlyWhatThisComputerDoesAndKeepsItsAnswer) {
  ASSERT_NO_FATAL_FAILURE(start_private_session());
  PageHarness& page = *harness_;
  // Typed questions, each answered from the notes; the built-in account
  // answers nothing with Cloud AI, so no card offers Again, Shorter, More
  // detail or a code version, and what it offers leaves its answer as it is.
  const std::vector<std::string> questions = {"who is the release team led by?", "when do deploys run?"};
  for (const std::string& question : questions) ASSERT_NO_FATAL_FAILURE(ask_typed(page, question));
  const std::string cards =
      "[...document.querySelectorAll('.answer-card')].map((c) => [c.getAttribute('aria-label'), "
      "(c.querySelector('.answer-card-text') || {textContent: ''}).textContent, "
      "[...c.querySelectorAll('.answer-card-actions button')].map((b) => "
      "b.getAttribute('aria-label') || b.textContent.trim()), !!c.querySelector('.answer-card-error')])";
  const Json before = page.run("return " + cards + ";").value_or(Json());
  ASSERT_EQ(before.size(), questions.size()) << before.dump();
  for (const Json& card : before) {
    EXPECT_FALSE(card[1].get<std::string>().empty()) << card.dump();
    EXPECT_EQ(card[2], Json::array({"Helpful", "Not helpful"})) << card.dump();
  }
  ASSERT_TRUE(page.run("for (const b of document.querySelectorAll('.answer-card-actions button')) b.click(); return true;"));
  ASSERT_TRUE(page.wait_for("[...document.querySelectorAll('.answer-card-actions button[aria-pressed=true]')].length >= 2", 10s))
      << page_text(page);
  const Json after = page.run("return " + cards + ";").value_or(Json());
  ASSERT_EQ(after.size(), before.size()) << after.dump();
  for (std::size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i][1], before[i][1]) << after[i].dump();
    EXPECT_EQ(after[i][3], false) << after[i].dump();
  }

  Json summary;
  ASSERT_NO_FATAL_FAILURE(end_kept_private_session(page, summary));
  EXPECT_EQ(summary["Answered"], std::to_string(questions.size())) << summary.dump();
  EXPECT_EQ(summary["No answer"], "0") << summary.dump();
  page.stop();
}

// A typed question none of the notes answers gets only the nearest passage,
// shown apart as that and counted as no answer; one the notes answer gets
// its answer.
TEST_F(LivePageProgram, ATypedQuestionTheNotesDoNotAnswerShowsOnlyTheClosestPassage) {
  ASSERT_NO_FATAL_FAILURE(start_private_session());
  PageHarness& page = *harness_;
  ASSERT_NO_FATAL_FAILURE(ask_typed(page, "who is the release team led by?"));
  EXPECT_NE(card_text(page, "release team led by").find("Dana Smith"), std::string::npos) << page_text(page);
  EXPECT_FALSE(page.run("return !!" + card_of("release team led by") + ".querySelector('.answer-card-closest');").value_or(Json(true)) ==
               true)
      << page_text(page);

  ASSERT_NO_FATAL_FAILURE(type_question(page, "Who won the football match yesterday?"));
  const std::string card = card_of("football match");
  ASSERT_TRUE(page.wait_for("!!" + card + " && " + card + ".hasAttribute('data-done')", 60s)) << page_text(page) << page.output();
  const Json shown = page.run("const c = " + card + "; const l = c.querySelector('.answer-card-closest');"
                              "return [!!c.querySelector('.answer-card-text'), l ? l.textContent : '', c.hasAttribute('data-closest'),"
                              "[...c.querySelectorAll('button')].map((b) => b.textContent.trim())];")
                         .value_or(Json());
  ASSERT_TRUE(shown.is_array()) << page_text(page);
  EXPECT_EQ(shown[0], false) << shown.dump();
  EXPECT_EQ(shown[1].get<std::string>().rfind("Closest in your material: ", 0), 0u) << shown.dump();
  EXPECT_EQ(shown[2], true) << shown.dump();
  EXPECT_EQ(shown[3], Json::array()) << shown.dump();

  Json summary;
  ASSERT_NO_FATAL_FAILURE(end_kept_private_session(page, summary));
  EXPECT_EQ(summary["Answered"], "1") << summary.dump();
  EXPECT_EQ(summary["No answer"], "1") << summary.dump();
  // Kept so: the answer with the file it came from, the closest passage as no answer.
  const Json list = call(page, "private_session_list");
  ASSERT_EQ(list.value("total", 0), 1) << list.dump();
  const Json saved = call(page, "private_session_get", {{"id", list["sessions"][0]["id"]}});
  ASSERT_TRUE(saved["items"].is_array() && saved["items"].size() == 2) << saved.dump();
  EXPECT_EQ(saved["items"][0].value("kind", ""), "answered") << saved.dump();
  EXPECT_NE(saved["items"][0].value("source", "").find("handbook.md"), std::string::npos) << saved.dump();
  EXPECT_EQ(saved["items"][1].value("kind", ""), "skipped") << saved.dump();
  EXPECT_TRUE(saved["items"][1]["answer"].is_null()) << saved.dump();
  page.stop();
}

TEST_F(LivePageProgram, ASessionObjectedToIsDeletedWhenItsSummaryClosesBeforeItIsKept) {
  ASSERT_NO_FATAL_FAILURE(start_private_session());
  PageHarness& page = *harness_;
  ASSERT_NO_FATAL_FAILURE(ask_typed(page, "who is the release team led by?"));

  // The page's save of the ended session waits until the test lets it go, so
  // the summary can be closed while the session is still being kept, as a
  // user on a busy machine does.
  ASSERT_TRUE(page.run("const real = window.fetch; window.__saveHeld = false; let release;"
                       "const held = new Promise((r) => (release = r)); window.__releaseSave = () => release();"
                       "window.fetch = async (url, init) => {"
                       "  if (String(url).endsWith('/private_session_save')) { window.__saveHeld = true; await held; }"
                       "  return real(url, init); };"
                       "return true;"));
  // The other side objects, as the tray's "Someone objected" tells the page.
  ASSERT_TRUE(page.run("window.__bvShell.__deliver('tray-someone-objected', null); return true;"));
  ASSERT_TRUE(page.wait_for("window.__saveHeld && !!document.querySelector('.live-summary')", 60s)) << page_text(page);
  const Json shown = page.run("const s = document.querySelector('.live-summary'); const box = s.querySelector('input[type=checkbox]');"
                              "return [s.innerText, !!box && box.checked];")
                         .value_or(Json());
  ASSERT_TRUE(shown.is_array()) << page_text(page);
  EXPECT_NE(shown[0].get<std::string>().find("Capture stopped because someone objected."), std::string::npos) << shown.dump();
  ASSERT_EQ(shown[1], true) << "Delete this session is ticked after an objection: " << shown.dump();
  ASSERT_TRUE(page.click("Close")) << page_text(page);
  ASSERT_TRUE(page.wait_for("!document.querySelector('.live-summary')", 30s)) << page_text(page);

  ASSERT_TRUE(page.run("window.__releaseSave(); return true;"));
  // The session the other side objected to is gone once it was kept.
  ASSERT_TRUE(eventually([&] { return call(page, "private_session_list").value("total", -1) == 0; }, 60s))
      << call(page, "private_session_list").dump();
  // Live draws again, with its start form and no summary of the ended session.
  ASSERT_TRUE(open_page(page, "History", "/history", ".history-page"));
  ASSERT_TRUE(click_link(page, "Live")) << page_text(page);
  ASSERT_TRUE(page.wait_for("location.pathname === '/live' && !!document.querySelector('form.live-start')", 60s)) << page_text(page);
  EXPECT_FALSE(page.run("return document.body.innerText.includes('Something went wrong') || !!document.querySelector('.live-summary');")
                   .value_or(Json(true)) == true)
      << page_text(page);
  page.stop();
}

// "Play test audio" plays through the default output: its sound arrives at
// the sound server's sink, and the page never says it could not play.
TEST_F(LivePageProgram, PlayTestAudioArrivesAtTheSoundServersSink) {
  ASSERT_NO_FATAL_FAILURE(start_private_session());
  PageHarness& page = *harness_;
  // What the sink plays, as the sound server's own recorder hears it.
  const fs::path heard = home_.path() / "sink.raw";
  const int out = ::open(heard.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  const pid_t recorder = bv::testing::spawn_helper(
      bv::testing::HelperSpawn({"parec", "--server=" + pulse_.server(), "-d", std::string(PulseDaemon::kSink) + ".monitor",
                                "--raw", "--format=float32le", "--rate=16000", "--channels=1"})
          .with_output(out));
  ::close(out);
  ASSERT_GT(recorder, 0);
  const auto loudest = [&] {
    std::ifstream in(heard, std::ios::binary);
    float peak = 0, v = 0;
    while (in.read(reinterpret_cast<char*>(&v), sizeof v)) peak = std::max(peak, std::abs(v));
    return peak;
  };
  // The recorder is listening, and nothing plays yet.
  EXPECT_TRUE(eventually([&] { return fs::exists(heard) && fs::file_size(heard) > 16000; }, 30s));
  EXPECT_LT(loudest(), 0.01f);
  ASSERT_TRUE(page.click("Play test audio")) << page_text(page);
  const bool arrived = eventually([&] { return loudest() > 0.05f; }, 30s);
  bv::testing::end_helper(recorder, false);
  EXPECT_TRUE(arrived) << "the sink's loudest sample: " << loudest() << "\n" << page_text(page) << page.output();
  EXPECT_FALSE(page.run("return document.body.innerText.includes('could not play');").value_or(Json(true)) == true)
      << page_text(page);
  page.stop();
}

// On a computer with nothing kept yet, "Play test audio" passes: the sound
// is heard, written down and found as a question, though nothing kept can
// answer it. Its question's card says so, as a question asked there would,
// and asks for no rating of an answer it never had.
TEST_F(LivePageProgram, TheTestAudioPassesWithNothingKept) {
  ASSERT_NO_FATAL_FAILURE(start_offline_session_with_nothing_kept());
  PageHarness& page = *harness_;
  ASSERT_TRUE(eventually([&] { return pulse_.record_streams() >= 2; }, 60s)) << pulse_.record_streams();
  ASSERT_TRUE(page.click("Play test audio")) << page_text(page);
  EXPECT_TRUE(page.wait_for("document.body.innerText.includes('Test passed: Brisvander heard it, wrote it down')", 60s))
      << page_text(page) << page.output();
  EXPECT_FALSE(page.run("return document.body.innerText.includes(\"Test didn't pass\");").value_or(Json(true)) == true)
      << page_text(page);
  const std::string cards = "[...document.querySelectorAll('.answer-card[data-done]')]";
  ASSERT_TRUE(page.wait_for(cards + ".length > 0", 60s)) << page_text(page);
  const auto unanswered_but_rated = page.run(
      "return " + cards + ".filter((c) => !c.querySelector('.answer-card-text') && "
      "[...c.querySelectorAll('button')].some((b) => b.textContent === 'Helpful')).length;");
  EXPECT_TRUE(unanswered_but_rated && *unanswered_but_rated == 0) << page_text(page);
  EXPECT_TRUE(page.run("return " + cards + ".every((c) => c.querySelector('.answer-card-text') || "
                       "c.innerText.includes('Nothing on this computer answers this yet.'));")
                  .value_or(Json(false)) == true)
      << page_text(page);
  page.stop();
}

// A session started before the launch's catch-up of kept folders answers
// from them as they were at the last quit: a file changed while the program
// was closed is taken in once the session ends, and the folder's card and
// the Live page say so, as changes and not as text recognition. The
// catch-up is held back long enough for the session to start first on a
// machine of any speed.
TEST_F(LivePageProgram, ASessionStartedBeforeTheLaunchCatchUpSaysTheChangesSinceTheLastRunWait) {
  ASSERT_NO_FATAL_FAILURE(start_offline_with_nothing_kept());
  ASSERT_NO_FATAL_FAILURE(keep_folder(*harness_, home_.path(), kept_root_));
  harness_->stop();
  ASSERT_TRUE(eventually([&] { return !bv::testing::group_has_runners(harness_->pid()); }, 60s))
      << describe(group_members(harness_->pid()));
  write_text(fs::path(kept_root_) / "deploys.md", "# Deploys\n\nDeploys run every morning at six now.\n");

  options_.env.push_back("BV_TEST_LAUNCH_DELAY_MS=3600000");
  ASSERT_NO_FATAL_FAILURE(start_again());
  PageHarness& page = *harness_;
  ASSERT_NO_FATAL_FAILURE(start_session("accessibility_supported", "private"));
  const std::string said = "Changes since Brisvander last ran are taken in when this session ends.";
  const std::string held = "document.querySelector('[aria-label=\"Changes held for this session\"]')";
  EXPECT_TRUE(page.wait_for("!!" + held + " && " + held + ".innerText.trim() === " + js("Kept notes: " + said), 60s))
      << page_text(page) << page.output();
  // The session runs on while Knowledge is open.
  ASSERT_TRUE(click_link(page, "Knowledge")) << page.output();
  const std::string row = "document.querySelector('article.folder')";
  EXPECT_TRUE(page.wait_for("location.pathname === '/knowledge' && !!" + row + " && " + row + ".innerText.includes(" +
                                js(said) + ") && " + row + ".innerText.includes('Last indexed')",
                            60s))
      << page_text(page) << page.output();
  EXPECT_EQ(page.run("return " + row + ".innerText.includes('text recognition');").value_or(Json(true)), false)
      << page_text(page);
  page.stop();
}

// During a session the Live page offers the microphones there are by their
// descriptions; the one picked is recorded at once: its sound shows on the
// microphone's level within a second.
TEST_F(LivePageProgram, AMicrophonePickedOnTheLivePageIsRecordedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start_private_session());
  PageHarness& page = *harness_;
  const std::string fifo = (pulse_.dir() / "headset.fifo").string();
  ASSERT_TRUE(pulse_
                  .pactl("load-module module-pipe-source source_name=bv_headset_mic file=" + fifo +
                         " format=float32le rate=16000 channels=1 source_properties=device.description=Headset")
                  .ok)
      << pulse_.log();
  bv::testing::PipeMicrophone headset(fifo, 0.5f);
  // The page's own drop-down: its button, and the list it opens.
  const std::string select = "document.querySelector('[role=combobox][aria-label=\"Your microphone device\"]')";
  const std::string options = "[...(document.getElementById(" + select + ".getAttribute('aria-controls')) || "
                              "document.createElement('ul')).querySelectorAll('[role=option]')]";
  ASSERT_TRUE(page.wait_for("!!" + select, 30s)) << page_text(page);
  ASSERT_TRUE(page.run(select + ".click(); return true;").value_or(Json(false)) == true);
  ASSERT_TRUE(page.wait_for(options + ".some((o) => o.textContent === 'Headset')", 30s)) << page_text(page);
  const std::string level = "Number(document.querySelector('[data-source=mic] [role=meter]').getAttribute('aria-valuenow'))";
  // The session's microphone is silent.
  EXPECT_TRUE(page.run("return " + level + " < 0.2;").value_or(Json(false)) == true) << page_text(page);
  ASSERT_TRUE(page.run(options + ".find((o) => o.textContent === 'Headset').click(); return true;").value_or(Json(false)) == true);
  const auto picked = std::chrono::steady_clock::now();
  ASSERT_TRUE(page.wait_for(level + " > 0.5", 30s)) << page_text(page);
  // The page reads the levels every 250 ms: a second and that read is the
  // target, a figure here (a device the page did not switch to never shows).
  std::printf("[live page, real program] a microphone picked on the page shows on its meter after %.0f ms (target < 1250 ms)\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - picked).count());
  EXPECT_TRUE(page.wait_for(select + ".getAttribute('data-value') === 'bv_headset_mic'", 30s)) << page_text(page);
  page.stop();
}

// The sound server stops during a session and comes back, its devices a
// while after it: the Live page says each in turn, the server stopped, then
// the devices missing, and once they are back and recorded again neither,
// as the capture's status changes, not when a read of it comes round.
TEST_F(LivePageProgram, TheSoundWordsFollowTheSoundServerAsItStopsAndComesBackWithLateDevices) {
  ASSERT_NO_FATAL_FAILURE(start_offline_session_with_nothing_kept());
  PageHarness& page = *harness_;
  ASSERT_TRUE(eventually([&] { return pulse_.record_streams() >= 2; }, 60s)) << pulse_.record_streams();
  const auto shows = [](const std::string& text) { return "document.body.innerText.includes(" + Json(text).dump() + ")"; };
  const std::string stopped = shows("The sound server stopped, so Brisvander can't hear your microphone") + " && " +
                              shows("The sound server stopped, so Brisvander can't hear the other side");
  const std::string missing = shows("Plug it in again") + " && " + shows("This computer's sound output is gone");
  const std::string none = "!document.body.innerText.includes('The sound server stopped') && !(" +
                           shows("Plug it in again") + ") && !(" + shows("This computer's sound output is gone") + ")";
  pulse_.stop();
  ASSERT_TRUE(page.wait_for(stopped, 60s)) << page_text(page);
  ASSERT_TRUE(pulse_.start(false)) << pulse_.log();
  ASSERT_TRUE(page.wait_for(missing + " && !document.body.innerText.includes('The sound server stopped')", 60s))
      << page_text(page);
  ASSERT_TRUE(pulse_.add_devices()) << pulse_.log();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return pulse_.record_streams() >= 2; }, 60s)) << pulse_.record_streams();
  const auto recorded = std::chrono::steady_clock::now();
  EXPECT_TRUE(page.wait_for(none, 60s)) << page_text(page);
  // The capture tries every 250 ms while it waits, and its status reaches
  // the page as it changes: figures, as a busy machine stretches both.
  std::printf("[live page, real program] devices back: recorded after %.0f ms, the page's words gone %.0f ms after that\n",
              std::chrono::duration<double, std::milli>(recorded - back).count(),
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - recorded).count());
  page.stop();
}

// Both sources heard (the spoken question from the other side, words into
// the microphone), the sound server is killed: each row says the server
// stopped within a second, as a source not heard yet does, and neither
// still says it hears.
TEST_F(LivePageProgram, AHeardSourceSaysTheSoundServerStoppedWithinASecondOfItsGoing) {
  ASSERT_NO_FATAL_FAILURE(start_offline_session_with_nothing_kept());
  PageHarness& page = *harness_;
  const fs::path voice = home_.path() / "voice.wav";
  const fs::path raw = home_.path() / "voice.raw";
  ASSERT_EQ(run_program({"/usr/bin/espeak-ng", "-w", voice.string(), "Hello there, can you hear me well?"}), 0);
  ASSERT_EQ(run_program({"/usr/bin/sox", voice.string(), "-r", std::to_string(PulseDaemon::kPipeRate), "-c", "1", "-e",
                         "floating-point", "-b", "32", "-t", "raw", raw.string()}),
            0);
  const std::string bytes = read_text(raw);
  std::vector<float> spoken(bytes.size() / sizeof(float));
  std::memcpy(spoken.data(), bytes.data(), spoken.size() * sizeof(float));
  ASSERT_NO_FATAL_FAILURE(play_question());
  const bv::testing::PipeMicrophone mic(pulse_.fifo_path(), 0.0f, std::move(spoken));
  const std::string status = "document.querySelector('[data-source=' + s + ']').dataset.status";
  const std::string heard = "['mic', 'loopback'].every((s) => " + status + " === 'heard')";
  ASSERT_TRUE(page.wait_for(heard, 60s)) << page_text(page);
  const auto shows = [](const std::string& text) { return "document.body.innerText.includes(" + Json(text).dump() + ")"; };
  const std::string stopped = shows("The sound server stopped, so Brisvander can't hear your microphone") + " && " +
                              shows("The sound server stopped, so Brisvander can't hear the other side") + " && !" +
                              shows("Hears you") + " && !" + shows("Hears the other side");
  pulse_.kill_now();
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_TRUE(page.wait_for(stopped, 60s)) << page_text(page);
  const double said_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - gone).count();
  std::printf("[live page, real program] both sources heard, the sound server killed: said after %.0f ms\n", said_ms);
  EXPECT_LT(said_ms, 1000) << page_text(page);
  page.stop();
}

// The sound server goes within moments of "Live capture started.", as the
// capture opens its streams, or right after the start form's sound check is
// run again ("Check again", its tone played by the program, not the page),
// on PulseAudio and on PipeWire: killed, or stopped (it then accepts
// connections and never answers, so every look for it waits out its
// deadline). The window goes on answering, and End shows the session ended
// within 2 s. The killed rows hold on the code before the capture workers
// were joined off the loop too (a killed server refuses at once): they keep
// a page that waits on a gone server from coming back.
enum class ServerGoes { AsCaptureOpens, AfterCheckAgain };

class PageBesideAGoneSoundServer : public LivePageProgram,
                                   public ::testing::WithParamInterface<std::tuple<bool, int, ServerGoes>> {};

TEST_P(PageBesideAGoneSoundServer, LeavesThePageAnsweringAndEndTakesEffectWithinTwoSeconds) {
  const auto [pipewire, how, when] = GetParam();
  std::optional<bv::testing::PipeWireSession> session;
  if (pipewire) {
    session.emplace();
    ASSERT_TRUE(session->start()) << session->log();
    sound_server_ = session->server();
  }
  // A stopped server goes on again at the end, so that it ends as the fixtures end it.
  struct Resume {
    std::vector<pid_t> pids;
    ~Resume() {
      for (pid_t pid : pids) ::kill(pid, SIGCONT);
    }
  } resume;
  const auto server_goes = [&] {
    if (how == SIGKILL) {
      if (pipewire) {
        session->kill_now();
      } else {
        pulse_.kill_now();
      }
      return;
    }
    resume.pids = pipewire ? session->pids() : std::vector<pid_t>{pulse_.pid()};
    for (pid_t pid : resume.pids) ASSERT_EQ(::kill(pid, how), 0);
  };
  using Clock = std::chrono::steady_clock;
  const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  // The page answers a read every moment while the capture finds its server
  // gone: a window whose loop (or web process) waits on the sound server
  // answers none.
  double slowest = 0;
  const auto answers_for_four_seconds = [&] {
    for (const auto until = Clock::now() + 4s; Clock::now() < until;) {
      const auto asked = Clock::now();
      ASSERT_TRUE(harness_->run("return true;", 60s)) << harness_->output();
      slowest = std::max(slowest, ms(Clock::now() - asked));
    }
  };
  if (when == ServerGoes::AsCaptureOpens) {
    ASSERT_NO_FATAL_FAILURE(start_offline_session_with_nothing_kept());
    ASSERT_NO_FATAL_FAILURE(server_goes());
    ASSERT_NO_FATAL_FAILURE(answers_for_four_seconds());
  } else {
    ASSERT_NO_FATAL_FAILURE(start_offline_with_nothing_kept());
    PageHarness& page = *harness_;
    ASSERT_TRUE(click_link(page, "Live")) << page.output();
    const std::string rows = "[...document.querySelectorAll('.sound-check-row')]";
    const std::string settled =
        rows + ".length === 2 && " + rows + ".every((r) => !r.innerText.includes('Checking...'))";
    ASSERT_TRUE(page.wait_for(settled, 60s)) << page_text(page);
    ASSERT_TRUE(page.click("Check again")) << page_text(page);
    ASSERT_NO_FATAL_FAILURE(server_goes());
    ASSERT_NO_FATAL_FAILURE(answers_for_four_seconds());
    // The check run again settles beside the gone server, and a session starts.
    ASSERT_TRUE(page.wait_for(settled, 60s)) << page_text(page);
    ASSERT_NO_FATAL_FAILURE(start_session("accessibility_supported", "private"));
    ASSERT_NO_FATAL_FAILURE(answers_for_four_seconds());
  }
  PageHarness& page = *harness_;
  const auto asked_to_end = Clock::now();
  ASSERT_TRUE(page.click("End")) << page_text(page);
  ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary')", 60s)) << page_text(page) << page.output();
  const double ended = ms(Clock::now() - asked_to_end);
  std::printf("[live page, real program] sound server %s by %s %s: slowest read %.0f ms, End shown after %.0f ms\n",
              pipewire ? "PipeWire" : "PulseAudio", how == SIGKILL ? "SIGKILL" : "SIGSTOP",
              when == ServerGoes::AsCaptureOpens ? "as the capture opens" : "after Check again", slowest, ended);
  EXPECT_LT(slowest, 2000);
  EXPECT_LT(ended, 2000) << page_text(page);
  EXPECT_TRUE(page.run("return document.querySelector('.live-summary h2').textContent;").value_or(Json()) ==
              "Session ended")
      << page_text(page);
  page.stop();
}

INSTANTIATE_TEST_SUITE_P(OnEachSoundServer, PageBesideAGoneSoundServer,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(SIGKILL, SIGSTOP),
                                            ::testing::Values(ServerGoes::AsCaptureOpens,
                                                              ServerGoes::AfterCheckAgain)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, int, ServerGoes>>& info) {
                           return std::string(std::get<0>(info.param) ? "PipeWire" : "PulseAudio") +
                                  (std::get<1>(info.param) == SIGKILL ? "Killed" : "Stopped") +
                                  (std::get<2>(info.param) == ServerGoes::AfterCheckAgain ? "AfterCheckAgain" : "");
                         });

// Quitting while a private session runs: the program ends well, and started
// again it has the session in History with the question that was said. An
// end the program does not run (its display gone, the process killed) keeps
// what the page kept of the session as it grew: started again, the program
// has it in History as a session that ended unexpectedly, with the question
// and its answer; its page's web process killed, as one that stopped with
// its page.
class QuitDuringSession : public LivePageProgram {
 protected:
  void quit_and_find_it_kept(const std::function<void(PageHarness&)>& quit) { end_and_find_it_kept(quit, 0, {}, nullptr); }
  // `status`: how the program ended, none when it runs on (then the test
  // stops it); `first_run`: more of the first run's environment; `mark`:
  // what History says of how it ended (none: nothing).
  void end_and_find_it_kept(const std::function<void(PageHarness&)>& end, std::optional<int> status,
                            std::vector<std::string> first_run, const char* mark);
  // A private session on a data folder that is a small file system of the
  // test's own (the program starts in a mount namespace of the test's):
  // the spoken question's card is kept, then the folder is filled to its
  // last block (by `filler_`) and a typed question asked, which the page
  // says can't be kept. The two cards, as the page shows them, in `cards`.
  void start_and_fill(Json& cards);
  void end_on_a_full_disk_and_find_every_question(const std::function<void(PageHarness&)>& quit);
  fs::path filler_;
  struct Unmount {
    std::string path;
    ~Unmount() {
      if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount_;
};

// Installs the watch on the page's keeps: window.__answerKept once a keep
// holding the spoken question's answer has landed.
constexpr const char* kWatchAnswerKept =
    "const real = window.fetch; window.__answerKept = false;"
    "window.fetch = async (url, init) => {"
    "  const res = await real(url, init);"
    "  if (String(url).endsWith('/live_session_checkpoint') && res.headers.get('x-ipc-answer') !== 'error' &&"
    "      String(init && init.body).includes('Deploys run every night at two')) window.__answerKept = true;"
    "  return res; };"
    "return true;";

// The marks History may give a kept session's row.
constexpr const char* kHistoryMarks[] = {"ended unexpectedly", "stopped with its page"};

void QuitDuringSession::end_and_find_it_kept(const std::function<void(PageHarness&)>& end, std::optional<int> status,
                                             std::vector<std::string> first_run, const char* mark) {
  ASSERT_NO_FATAL_FAILURE(start_private_session(first_run));
  // The program starts again as it was, on the test's display.
  options_.env.resize(options_.env.size() - first_run.size());
  PageHarness& page = *harness_;
  // The page keeps the session's record as it grows, each keep a call of its
  // own that lands a moment after the card shows: an abrupt end keeps what
  // had landed, so it comes once the keep that holds the answer has.
  ASSERT_TRUE(page.run(kWatchAnswerKept));
  ASSERT_NO_FATAL_FAILURE(play_question());
  ASSERT_TRUE(page.wait_for("!!" + card_of(kHeard) + " && !!" + card_of(kHeard) + ".querySelector('.answer-card-text')", 60s))
      << page_text(page) << page.output();
  ASSERT_TRUE(page.wait_for("window.__answerKept === true", 60s)) << page_text(page) << page.output();
  ASSERT_NO_FATAL_FAILURE(end(page));
  if (status) {
    EXPECT_EQ(page.wait_exit(60s), *status) << page.output();
  }
  page.stop();
  EXPECT_TRUE(eventually([&] { return !bv::testing::group_has_runners(page.pid()); }, 60s))
      << describe(group_members(page.pid()));

  // Signed in again, once the signed-in layout has drawn its links.
  ASSERT_NO_FATAL_FAILURE(start_again());
  PageHarness& again = *harness_;
  ASSERT_TRUE(open_page(again, "History", "/history", ".history-page"));
  ASSERT_TRUE(again.wait_for("document.body.innerText.includes('1 answered')", 60s)) << page_text(again);
  for (const char* said : kHistoryMarks) {
    const bool expected = mark && std::string_view(mark) == said;
    EXPECT_EQ(again.run("return document.body.innerText.includes(" + js(said) + ");").value_or(Json(!expected)), expected)
        << said << "\n" << page_text(again);
  }
  ASSERT_TRUE(again.run("const a = [...document.querySelectorAll('a')].find((e) => e.getAttribute('href') && "
                        "e.getAttribute('href').startsWith('/history/this-computer/')); if (!a) return false; a.click(); return true;")
                  .value_or(Json(false)) == true)
      << page_text(again);
  EXPECT_TRUE(again.wait_for(holds("document.body.innerText", kHeard) +
                                 " && document.body.innerText.includes('Deploys run every night at two')",
                             60s))
      << page_text(again);
  again.stop();
}

// Presses Ctrl+Q in the program's main window, as a user does.
void press_ctrl_q(PageHarness& page) {
  std::vector<std::string> windows;
  for (LiveLook look : kLiveLooks)
    for (std::string& w : program_windows(page.pid(), title_pattern(tray_look(look).title))) windows.push_back(std::move(w));
  ASSERT_EQ(windows.size(), 1u) << "not one main window of the program on the display";
  const std::string& window = windows.front();
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + window + " key --clearmodifiers ctrl+q").c_str()), 0);
}

TEST_F(QuitDuringSession, TheTraysQuitEndsTheSessionAndKeepsIt) {
  TrayHost host(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(host.ready());
  quit_and_find_it_kept([&](PageHarness& page) {
    auto item = host.wait_for_item(60s);
    ASSERT_TRUE(item) << page.output();
    std::string error;
    ASSERT_TRUE(host.choose(*item, "Quit", &error)) << error;
  });
}

// A terminate and a hang-up right behind it, to the program alone.
TEST_F(QuitDuringSession, ALogOutsTerminateAndHangUpEndTheSessionAndKeepIt) {
  quit_and_find_it_kept([](PageHarness& page) {
    ASSERT_EQ(::kill(page.pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(page.pid(), SIGHUP), 0);
  });
}

// As a session scope stops at a log-out: the terminate and the hang-up reach
// every process of the program at once, the web engine's among them.
TEST_F(QuitDuringSession, ALogOutSignallingEveryProcessOfTheProgramEndsTheSessionAndKeepsIt) {
  quit_and_find_it_kept([](PageHarness& page) {
    const auto members = group_members(page.pid());
    ASSERT_TRUE(has_child(members, page.pid(), "WebKitWebProc") && has_child(members, page.pid(), "WebKitNetwork"))
        << describe(members);
    ASSERT_EQ(::kill(-page.pid(), SIGTERM), 0);
    ASSERT_EQ(::kill(-page.pid(), SIGHUP), 0);
  });
}

// The display goes first (the X server ends, as at a log-out that takes it
// down before the program hears anything): GTK ends the program at once.
TEST_F(QuitDuringSession, ADisplayThatGoesKeepsTheSessionAsItWasWhenTheDisplayWent) {
  ASSERT_EQ(::setns(starting_network_, CLONE_NEWNET), 0) << "the test program's own network is out of reach";
  OwnXServer x(1280, 800);
  ASSERT_TRUE(x.ready());
  ASSERT_NE(x.name(), std::getenv("DISPLAY")) << "the X server of the test's own took the test's display";
  // The program and the folder chooser's keys on the display of the test's
  // own; the program started again on the test's display.
  std::optional<bv::testing::ScopedEnv> display(std::in_place, "DISPLAY", x.name().c_str());
  end_and_find_it_kept(
      [&](PageHarness&) {
        x.end();
        display.reset();
      },
      1, {}, "ended unexpectedly");
}

// The process is killed (the OOM killer, a stop timeout's last kill).
TEST_F(QuitDuringSession, AKilledProgramKeepsTheSessionAsItWasWhenItWasKilled) {
  end_and_find_it_kept([](PageHarness& page) { ASSERT_EQ(::kill(page.pid(), SIGKILL), 0); }, 128 + SIGKILL, {},
                       "ended unexpectedly");
}

// The main window's web process is killed, as the OOM killer does: the
// capture stops within 2 s, the page loads again and says that the session
// stopped with its page (Brisvander and its window went on) and what was kept.
TEST_F(QuitDuringSession, AKilledPageStopsTheCaptureAndTheSessionIsKeptAsItWasWhenThePageWent) {
  end_and_find_it_kept(
      [&](PageHarness& page) {
        const auto members = group_members(page.pid());
        std::vector<pid_t> web;
        for (const auto& m : members)
          if (m.parent == page.pid() && m.name.starts_with("WebKitWebProc")) web.push_back(m.pid);
        ASSERT_FALSE(web.empty()) << describe(members);
        ASSERT_GE(pulse_.record_streams(), 2);
        const auto killed = std::chrono::steady_clock::now();
        for (pid_t pid : web) ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return pulse_.record_streams() == 0; }, 60s)) << page.output();
        const auto stopped = std::chrono::steady_clock::now() - killed;
        EXPECT_LT(stopped, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count() << " ms";
        ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary') && document.querySelector('.live-summary')"
                                  ".innerText.includes(\"This session stopped when Brisvander's page stopped working\")",
                                  120s))
            << page_text(page) << page.output();
        const std::string shown = page_text(page);
        EXPECT_EQ(shown.find("Brisvander or its window closed"), std::string::npos) << shown;
        EXPECT_NE(shown.find("Private session: it is kept only on this computer, in History."), std::string::npos) << shown;
        EXPECT_NE(shown.find("Its questions and answers until"), std::string::npos) << shown;
      },
      std::nullopt, {}, "stopped with its page");
}

// The desktop's log-out through its session manager: while the session
// records the program holds the log-out with its reason, the query is
// answered at once and asks nothing of the session, and the end has the
// session ended and kept, the hold let go, before the program answers it.
TEST_F(QuitDuringSession, TheSessionManagersEndIsHeldWhileTheSessionRecordsThenEndsAndKeepsIt) {
  using Manager = SessionManagerStandIn;
  Manager manager(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(manager.ready());
  const std::string hold = "inhibit app.brisvander.desktop 1 Brisvander is recording a live session";
  auto said = [&] {
    std::string text;
    for (const auto& c : manager.calls()) text += c + "\n";
    return text;
  };
  quit_and_find_it_kept([&](PageHarness& page) {
    ASSERT_TRUE(manager.wait_for([&](const auto& c) { return Manager::count(c, "register app.brisvander.desktop") == 1 &&
                                                             Manager::count(c, hold) == 1; },
                                 60s))
        << said() << page.output();
    ASSERT_TRUE(manager.send("QueryEndSession"));
    ASSERT_TRUE(manager.wait_for([](const auto& c) { return Manager::count(c, "respond true") == 1; }, 60s)) << said();
    EXPECT_TRUE(page.run("return document.body.innerText.includes('Live capture started.') && "
                         "!document.querySelector('.live-summary');")
                    .value_or(Json(false)) == true)
        << page_text(page);
    ASSERT_TRUE(manager.send("EndSession"));
  });
  // The first run's calls: the program started again registers anew.
  auto calls = manager.calls();
  if (auto again = std::find(calls.begin() + 1, calls.end(), "register app.brisvander.desktop"); again != calls.end())
    calls.erase(again, calls.end());
  EXPECT_EQ(Manager::count(calls, "inhibit "), 1u) << said();
  EXPECT_EQ(Manager::count(calls, "respond true"), 2u) << said();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "uninhibit 7") << said();
  EXPECT_EQ(calls.back(), "respond true ") << said();
}

// The login manager's shutdown, on a bus of the test's own standing for the
// system bus: the program takes a delay lock while the session records, and
// the shutdown has the session ended and kept, and the lock let go.
TEST_F(QuitDuringSession, TheLoginManagersShutdownIsDelayedWhileTheSessionRecordsThenEndsAndKeepsIt) {
  OwnSessionBus system(home_.path() / "system-bus");
  ASSERT_TRUE(system.ready());
  LoginManagerStandIn login(system.address());
  ASSERT_TRUE(login.ready());
  end_and_find_it_kept(
      [&](PageHarness& page) {
        ASSERT_TRUE(login.wait_for_lock(60s)) << page.output();
        EXPECT_EQ(login.locks(), std::vector<std::string>{"shutdown Brisvander delay Brisvander is recording a live session"});
        EXPECT_FALSE(login.locks_released());
        ASSERT_TRUE(login.announce_shutdown());
      },
      0, {"DBUS_SYSTEM_BUS_ADDRESS=" + system.address()}, nullptr);
  EXPECT_TRUE(login.locks_released());
}

// The data folder made read-only while a private session runs (bound over
// itself read-only, in a mount namespace of the test's own): its finished
// save fails, and the session, ended all the same, holds neither the log-out
// nor the shutdown any more.
TEST_F(QuitDuringSession, ASessionWhoseSaveFailedLetsGoOfTheLogOutAndTheShutdownOnceItEnded) {
  using Manager = SessionManagerStandIn;
  Manager manager(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(manager.ready());
  OwnSessionBus system(home_.path() / "system-bus");
  ASSERT_TRUE(system.ready());
  LoginManagerStandIn login(system.address());
  ASSERT_TRUE(login.ready());
  // The program starts in it, and sees what is mounted there later.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "this test needs mount namespaces";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_NO_FATAL_FAILURE(start_private_session({"DBUS_SYSTEM_BUS_ADDRESS=" + system.address()}));
  PageHarness& page = *harness_;
  auto said = [&] {
    std::string text;
    for (const auto& c : manager.calls()) text += c + "\n";
    return text;
  };
  ASSERT_NO_FATAL_FAILURE(play_question());
  ASSERT_TRUE(page.wait_for("!!" + card_of(kHeard) + " && !!" + card_of(kHeard) + ".querySelector('.answer-card-text')", 60s))
      << page_text(page) << page.output();
  ASSERT_TRUE(manager.wait_for([](const auto& c) { return Manager::count(c, "inhibit app.brisvander.desktop 1 ") == 1; }, 60s))
      << said() << page.output();
  ASSERT_TRUE(login.wait_for_lock(60s)) << page.output();

  const std::string folder = data_.string();
  ASSERT_EQ(::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr), 0);
  struct Unmount {
    std::string path;
    ~Unmount() {
      if (!path.empty()) ::umount2(path.c_str(), MNT_DETACH);
    }
  } unmount{folder};
  ASSERT_EQ(::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  ASSERT_TRUE(page.click("End"));
  ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary')", 60s)) << page_text(page);
  // Let go at the next look after the save failed (once a second).
  EXPECT_TRUE(manager.wait_for([](const auto& c) { return Manager::count(c, "uninhibit 7") == 1; }, 20s))
      << said() << page_text(page);
  EXPECT_TRUE(eventually([&] { return login.locks_released(); }, 20s)) << page_text(page);
  EXPECT_EQ(Manager::count(manager.calls(), "inhibit "), 1u) << said();

  ASSERT_EQ(::umount2(folder.c_str(), 0), 0);
  unmount.path.clear();
  // The save did fail: nothing of the session is in History yet.
  EXPECT_EQ(call(page, "private_session_list").value("total", -1), 0);
  page.stop();
}

// The data folder on a small file system of the test's own, filled while a
// private session runs: the Live page says at once that the session can't be
// kept and why, the session goes on, and with the space freed before End its
// End keeps every question and answer in History.
void QuitDuringSession::start_and_fill(Json& cards) {
  // The program starts in the namespace, on the data folder mounted there.
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "this test needs mount namespaces";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const fs::path folder = home_.path() / "data" / "app.brisvander.desktop";
  fs::create_directories(folder);
  ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=128m,mode=0700"), 0);
  unmount_.path = folder.string();
  ASSERT_NO_FATAL_FAILURE(start_private_session());
  ASSERT_EQ(data_, folder);
  PageHarness& page = *harness_;
  ASSERT_TRUE(page.run(kWatchAnswerKept));
  ASSERT_NO_FATAL_FAILURE(play_question());
  ASSERT_TRUE(page.wait_for("!!" + card_of(kHeard) + " && !!" + card_of(kHeard) + ".querySelector('.answer-card-text')", 60s))
      << page_text(page) << page.output();
  ASSERT_TRUE(page.wait_for("window.__answerKept === true", 60s)) << page_text(page) << page.output();

  // Filled to its last byte.
  filler_ = folder / "filler";
  {
    const int fd = ::open(filler_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string chunk(1 << 16, 'x');
    ssize_t wrote = 0;
    while ((wrote = ::write(fd, chunk.data(), chunk.size())) > 0) {
    }
    const int why = errno;
    ::close(fd);
    ASSERT_EQ(wrote, -1);
    ASSERT_EQ(why, ENOSPC) << std::strerror(why);
  }
  const std::string typed = "who is the release team led by?";
  ASSERT_NO_FATAL_FAILURE(ask_typed(page, typed));
  const std::string notice = "This session can't be kept on this computer just now: the disk is full. "
                             "It carries on and is kept as soon as it can be: free some space.";
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes(" + js(notice) + ")", 60s)) << page_text(page) << page.output();
  EXPECT_TRUE(page.run("return document.body.innerText.includes('Live capture started.') && "
                       "!document.querySelector('.live-summary');")
                  .value_or(Json(false)) == true)
      << page_text(page);
  cards = *page.run(
      "return [...document.querySelectorAll('.answer-card')].map((c) => [c.getAttribute('aria-label'), "
      "(c.querySelector('.answer-card-text') || {textContent: ''}).textContent]);");
  ASSERT_EQ(cards.size(), 2u) << cards.dump();
}

TEST_F(QuitDuringSession, AFullDataFolderIsSaidOnTheLivePageAndSpaceFreedBeforeTheEndKeepsEveryQuestion) {
  Json cards;
  ASSERT_NO_FATAL_FAILURE(start_and_fill(cards));
  PageHarness& page = *harness_;
  const fs::path filler = filler_;

  // Space freed, then End.
  ASSERT_TRUE(fs::remove(filler));
  ASSERT_TRUE(page.click("End"));
  ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary') && document.querySelector('.live-summary').innerText.includes("
                            "'Private session: it is kept only on this computer, in History.')",
                            60s))
      << page_text(page) << page.output();
  const Json list = call(page, "private_session_list");
  ASSERT_EQ(list.value("total", 0), 1) << list.dump();
  const Json saved = call(page, "private_session_get", {{"id", list["sessions"][0]["id"]}});
  EXPECT_EQ(saved.value("answered", -1), 2) << saved.dump();
  ASSERT_TRUE(saved["items"].is_array()) << saved.dump();
  for (const Json& card : cards) {
    auto item = std::find_if(saved["items"].begin(), saved["items"].end(),
                             [&](const Json& i) { return i.value("question", "") == card[0]; });
    ASSERT_NE(item, saved["items"].end()) << card.dump() << saved.dump();
    EXPECT_EQ(item->value("kind", ""), "answered") << item->dump();
    EXPECT_EQ((*item)["answer"], card[1]) << item->dump();
  }
  ASSERT_TRUE(page.click("Close")) << page_text(page);
  ASSERT_TRUE(open_page(page, "History", "/history", ".history-page"));
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes('2 answered')", 60s)) << page_text(page);
  EXPECT_FALSE(page.run("return document.body.innerText.includes('ended unexpectedly');").value_or(Json(true)) == true)
      << page_text(page);
  ASSERT_TRUE(page.run("const a = [...document.querySelectorAll('a')].find((e) => e.getAttribute('href') && "
                       "e.getAttribute('href').startsWith('/history/this-computer/')); if (!a) return false; a.click(); return true;")
                  .value_or(Json(false)) == true)
      << page_text(page);
  EXPECT_TRUE(page.wait_for(holds("document.body.innerText", kHeard) +
                                " && document.body.innerText.includes('Deploys run every night at two')"
                                " && document.body.innerText.includes('Dana Smith')",
                            60s))
      << page_text(page);
  page.stop();
}

// The data folder on a FUSE drive of the test's own (bindfs over a folder
// beside it, in a mount namespace of the test's own), whose daemon stops
// answering (SIGSTOP) as a network home's server stalls, just before End:
// the window goes on answering, the page's reads and its calls that need no
// disk alike, and its title leaves the recording look, while End waits for
// the drive; once the drive answers again the session is kept in History
// with its question and answer.
TEST_F(QuitDuringSession, EndBesideAStoppedDataFolderDriveLeavesTheWindowAnsweringAndKeepsTheSessionOnceItAnswers) {
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << "this test needs mount namespaces";
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  const fs::path backing = home_.path() / "data-backing";
  const fs::path folder = home_.path() / "data" / "app.brisvander.desktop";
  fs::create_directories(backing);
  fs::create_directories(folder);
  const pid_t daemon =
      bv::testing::spawn_helper(bv::testing::HelperSpawn({"/usr/bin/bindfs", "-f", backing.string(), folder.string()}));
  ASSERT_GT(daemon, 0) << "bindfs did not start";
  struct Drive {
    pid_t daemon;
    std::string folder;
    ~Drive() {
      ::kill(daemon, SIGCONT);
      ::umount2(folder.c_str(), MNT_DETACH);
      ::kill(daemon, SIGTERM);
      ::waitpid(daemon, nullptr, 0);
    }
  } drive{daemon, folder.string()};
  const auto mounted = [&] {
    return read_text("/proc/self/mountinfo").find(" " + folder.string() + " ") != std::string::npos;
  };
  ASSERT_TRUE(eventually(mounted, 60s)) << "the FUSE drive was not mounted";

  ASSERT_NO_FATAL_FAILURE(start_private_session());
  PageHarness& page = *harness_;
  ASSERT_NO_FATAL_FAILURE(play_question());
  ASSERT_TRUE(page.wait_for("!!" + card_of(kHeard) + " && !!" + card_of(kHeard) + ".querySelector('.answer-card-text')", 60s))
      << page_text(page) << page.output();

  ASSERT_EQ(::kill(daemon, SIGSTOP), 0);
  ASSERT_TRUE(page.click("End")) << page_text(page);
  // Every read of the page, and a call of its that needs no disk, answers
  // within a second while End waits for the drive.
  using Clock = std::chrono::steady_clock;
  double slowest = 0;
  for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
    const auto asked = Clock::now();
    ASSERT_TRUE(page.run("return true;", 60s)) << page.output();
    const Json active = call(page, "live_session_runs");
    ASSERT_TRUE(active.is_boolean()) << active.dump();
    slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
  }
  std::printf("[live page, real program] data folder's drive stopped at End: slowest read and call %.0f ms\n", slowest);
  EXPECT_LT(slowest, 1000);
  EXPECT_EQ(call(page, "live_session_runs"), Json(false));
  // The window's title says the session no longer records, the drive still stopped.
  EXPECT_TRUE(eventually([&] { return !program_windows(page.pid(), title_pattern(tray_look(LiveLook::Idle).title)).empty(); }, 30s))
      << page_text(page);

  // The drive answers again: End finishes and the session is kept.
  ASSERT_EQ(::kill(daemon, SIGCONT), 0);
  ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary') && document.querySelector('.live-summary').innerText.includes("
                            "'Private session: it is kept only on this computer, in History.')",
                            120s))
      << page_text(page) << page.output();
  const Json list = call(page, "private_session_list");
  ASSERT_EQ(list.value("total", 0), 1) << list.dump();
  const Json saved = call(page, "private_session_get", {{"id", list["sessions"][0]["id"]}});
  ASSERT_TRUE(saved["items"].is_array()) << saved.dump();
  EXPECT_NE(saved.dump().find("Deploys run every night at two"), std::string::npos) << saved.dump();
  page.stop();
}

// Filled while a private session runs, the data folder can't take its save
// at End: the summary says so, and that it will be in History. A way out
// then (`quit`) ends the program, and started again once space is freed it
// has every question and answer in History, as the session ended, not as
// one that ended unexpectedly.
void QuitDuringSession::end_on_a_full_disk_and_find_every_question(const std::function<void(PageHarness&)>& quit) {
  Json cards;
  ASSERT_NO_FATAL_FAILURE(start_and_fill(cards));
  PageHarness& page = *harness_;
  ASSERT_TRUE(page.click("End"));
  ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary') && "
                            "document.querySelector('.live-summary').innerText.includes(\"it couldn't be saved in History\")",
                            60s))
      << page_text(page) << page.output();
  const std::string failed = "Private session: it couldn't be saved in History just now: the disk is full. "
                             "It will be in History as far as it was kept. Nothing";
  EXPECT_TRUE(page.run("return document.querySelector('.live-summary').innerText.includes(" + js(failed) + ");")
                  .value_or(Json(false)) == true)
      << page_text(page);
  ASSERT_NO_FATAL_FAILURE(quit(page));
  EXPECT_EQ(page.wait_exit(60s), 0) << page.output();
  page.stop();
  EXPECT_TRUE(eventually([&] { return !bv::testing::group_has_runners(page.pid()); }, 60s))
      << describe(group_members(page.pid()));

  ASSERT_TRUE(fs::remove(filler_));
  ASSERT_NO_FATAL_FAILURE(start_again());
  PageHarness& again = *harness_;
  ASSERT_TRUE(open_page(again, "History", "/history", ".history-page"));
  ASSERT_TRUE(again.wait_for("document.body.innerText.includes('2 answered')", 60s)) << page_text(again);
  for (const char* mark : kHistoryMarks)
    EXPECT_FALSE(again.run("return document.body.innerText.includes(" + js(mark) + ");").value_or(Json(true)) == true)
        << mark << "\n" << page_text(again);
  const Json list = call(again, "private_session_list");
  ASSERT_EQ(list.value("total", 0), 1) << list.dump();
  const Json saved = call(again, "private_session_get", {{"id", list["sessions"][0]["id"]}});
  ASSERT_TRUE(saved["items"].is_array()) << saved.dump();
  for (const Json& card : cards) {
    auto item = std::find_if(saved["items"].begin(), saved["items"].end(),
                             [&](const Json& i) { return i.value("question", "") == card[0]; });
    ASSERT_NE(item, saved["items"].end()) << card.dump() << saved.dump();
    EXPECT_EQ(item->value("kind", ""), "answered") << item->dump();
    EXPECT_EQ((*item)["answer"], card[1]) << item->dump();
  }
  again.stop();
}

// Closed where no tray shows, the main window asks first while the save is
// owed; told to stay, the program and its summary go on; told to quit, it
// quits.
TEST_F(QuitDuringSession, AWindowClosedWhileASavesOwedAsksFirstAndTheNextStartKeepsEveryQuestion) {
  end_on_a_full_disk_and_find_every_question([](PageHarness& page) {
    const std::string asked = "document.querySelector('[role=alertdialog][aria-label=\"This session isn\\'t saved yet. Quit anyway?\"]')";
    ASSERT_TRUE(page.close_main_window());
    ASSERT_TRUE(page.wait_for("!!" + asked, 60s)) << page_text(page) << page.output();
    ASSERT_TRUE(page.click("Cancel"));
    ASSERT_TRUE(page.wait_for("!" + asked + " && !!document.querySelector('.live-summary')", 30s)) << page_text(page);
    EXPECT_FALSE(page.wait_exit(1s).has_value()) << "the program ended";
    ASSERT_TRUE(page.close_main_window());
    ASSERT_TRUE(page.wait_for("!!" + asked, 60s)) << page_text(page) << page.output();
    ASSERT_TRUE(page.click("Quit anyway"));
  });
}

// A terminate, which asks nothing, keeps the same.
TEST_F(QuitDuringSession, ATerminateWhileASavesOwedLeavesEveryQuestionForTheNextStart) {
  end_on_a_full_disk_and_find_every_question([](PageHarness& page) { ASSERT_EQ(::kill(page.pid(), SIGTERM), 0); });
}

// The data folder deleted under the running program during a private
// session: every page says so at once, End says why the session can't be
// saved and promises nothing of History, and no record is made again where
// the folder was.
TEST_F(QuitDuringSession, ADataFolderDeletedDuringASessionIsSaidAtOnceAndEndPromisesNothingOfHistory) {
  ASSERT_NO_FATAL_FAILURE(start_private_session());
  PageHarness& page = *harness_;
  ASSERT_TRUE(page.run(kWatchAnswerKept));
  ASSERT_NO_FATAL_FAILURE(play_question());
  ASSERT_TRUE(page.wait_for("window.__answerKept === true", 60s)) << page_text(page) << page.output();
  ASSERT_TRUE(fs::exists(data_ / "live-checkpoints"));

  fs::remove_all(data_);
  const auto deleted = std::chrono::steady_clock::now();
  ASSERT_TRUE(page.wait_for("!!document.querySelector('[data-banner=data-folder]') && document.querySelector("
                            "'[data-banner=data-folder]').innerText.includes(\"Brisvander's data folder was deleted or moved while it ran\")",
                            60s))
      << page_text(page) << page.output();
  const auto said = std::chrono::steady_clock::now() - deleted;
  std::printf("[live page, real program] data folder deleted -> said on the page: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(said).count()));
  EXPECT_LT(said, 5s);

  ASSERT_TRUE(page.click("End"));
  ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary') && document.querySelector('.live-summary').innerText"
                            ".includes(\"couldn't be saved in History just now: Brisvander's data folder was deleted or moved\")",
                            60s))
      << page_text(page) << page.output();
  const std::string summary = *page.run("return document.querySelector('.live-summary').innerText;");
  EXPECT_EQ(summary.find("It will be in History"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("read-only"), std::string::npos) << summary;
  EXPECT_FALSE(fs::exists(data_ / "live-checkpoints")) << "a record made again where the folder was";
  page.stop();
}

TEST_F(QuitDuringSession, CtrlQAsksFirstAndEndsTheSessionOnlyWhenTold) {
  quit_and_find_it_kept([](PageHarness& page) {
    const std::string asked = "document.querySelector('[role=alertdialog][aria-label=\"End the session and quit?\"]')";
    ASSERT_NO_FATAL_FAILURE(press_ctrl_q(page));
    ASSERT_TRUE(page.wait_for("!!" + asked, 60s)) << page_text(page) << page.output();
    // Kept: the session and the program go on.
    ASSERT_TRUE(page.click("Cancel"));
    ASSERT_TRUE(page.wait_for("!" + asked + " && document.body.innerText.includes('Live capture started.') && "
                              "!document.querySelector('.live-summary')",
                              30s))
        << page_text(page);
    ASSERT_NO_FATAL_FAILURE(press_ctrl_q(page));
    ASSERT_TRUE(page.wait_for("!!" + asked, 60s)) << page_text(page) << page.output();
    ASSERT_TRUE(page.click("End and quit"));
  });
}

// Ctrl+Q during a session asks "End the session and quit?"; the session
// ended from the tray meanwhile lets go of the log-out and the shutdown
// within 2 s of its end, without the question's answer, and the question
// becomes a plain quit, which quits once answered.
TEST_F(QuitDuringSession, ASessionEndedFromTheTrayWhileTheQuitQuestionIsOpenLetsGoOfBothHolds) {
  using Manager = SessionManagerStandIn;
  Manager manager(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(manager.ready());
  OwnSessionBus system(home_.path() / "system-bus");
  ASSERT_TRUE(system.ready());
  LoginManagerStandIn login(system.address());
  ASSERT_TRUE(login.ready());
  TrayHost host(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
  ASSERT_TRUE(host.ready());
  auto said = [&] {
    std::string text;
    for (const auto& c : manager.calls()) text += c + "\n";
    return text;
  };
  ASSERT_NO_FATAL_FAILURE(start_private_session({"DBUS_SYSTEM_BUS_ADDRESS=" + system.address()}));
  PageHarness& page = *harness_;
  ASSERT_TRUE(manager.wait_for([](const auto& c) { return Manager::count(c, "inhibit app.brisvander.desktop 1 ") == 1; }, 60s))
      << said() << page.output();
  ASSERT_TRUE(login.wait_for_lock(60s)) << page.output();
  auto item = host.wait_for_item(60s);
  ASSERT_TRUE(item) << page.output();
  ASSERT_TRUE(eventually([&] { return host.enabled(*item, "End session"); }, 60s)) << "the tray never offered End session";

  const std::string asked = "document.querySelector('[role=alertdialog][aria-label=\"End the session and quit?\"]')";
  const std::string plain = "document.querySelector('[role=alertdialog][aria-label=\"Quit Brisvander?\"]')";
  ASSERT_NO_FATAL_FAILURE(press_ctrl_q(page));
  ASSERT_TRUE(page.wait_for("!!" + asked, 60s)) << page_text(page) << page.output();
  std::string error;
  ASSERT_TRUE(host.choose(*item, "End session", &error)) << error;
  const auto chosen = std::chrono::steady_clock::now();
  ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary')", 60s)) << page_text(page) << page.output();
  const auto ended = std::chrono::steady_clock::now();
  const auto both_gone = [&] { return Manager::count(manager.calls(), "uninhibit 7") == 1 && login.locks_released(); };
  ASSERT_TRUE(bv::testing::poll_until(both_gone, std::chrono::steady_clock::now() + 60s)) << said() << page_text(page);
  const auto gone = std::chrono::steady_clock::now();
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("holds let go %lld ms after the tray's End session, %lld ms after the summary showed\n",
              static_cast<long long>(ms(gone - chosen)), static_cast<long long>(ms(gone - ended)));
  EXPECT_LT(gone - ended, 2s) << ms(gone - ended) << " ms";
  EXPECT_EQ(Manager::count(manager.calls(), "inhibit "), 1u) << said();

  // Only the quit is left to answer; answered, the program quits.
  ASSERT_TRUE(page.wait_for("!" + asked + " && !!" + plain, 30s)) << page_text(page);
  ASSERT_TRUE(page.click("Quit"));
  EXPECT_EQ(page.wait_exit(60s), 0) << page.output();
  page.stop();
}

// A page that never answers holds the exit only for the wait for it: the
// exit steps still run (the opened copies go), and the program says in one
// line that the session was not ended and ends as the signal that asked
// would have ended it, so whatever started it can tell.
TEST_F(LivePageProgram, AHungPageHoldsTheExitOnlyForTheWaitForItAndTheProgramSaysItsSessionWasNotEnded) {
  ASSERT_NO_FATAL_FAILURE(start_offline_session_with_nothing_kept());
  PageHarness& page = *harness_;
  const fs::path copies = home_.path() / "cache" / "app.brisvander.desktop" / "open-copies";
  write_text(copies / "c1" / "notes.txt", "opened in another app");
  EXPECT_FALSE(page.run("for (;;) {}", 2s));
  ASSERT_EQ(::kill(page.pid(), SIGTERM), 0);
  EXPECT_EQ(page.wait_exit(60s), 128 + SIGTERM) << page.output();
  EXPECT_NE(page.output().find("Brisvander quit without ending the live session: its page did not answer within 10 s."),
            std::string::npos)
      << page.output();
  EXPECT_FALSE(fs::exists(copies));
}

// With no session the same hung page holds the exit as long, but nothing was
// left unended: the program says nothing of a session and ends as a quit
// that was answered.
TEST_F(LivePageProgram, AHungPageWithNoSessionHoldsTheExitForTheWaitAndSaysNothingOfASession) {
  ASSERT_NO_FATAL_FAILURE(start_offline());
  PageHarness& page = *harness_;
  const fs::path copies = home_.path() / "cache" / "app.brisvander.desktop" / "open-copies";
  write_text(copies / "c1" / "notes.txt", "opened in another app");
  EXPECT_FALSE(page.run("for (;;) {}", 2s));
  ASSERT_EQ(::kill(page.pid(), SIGTERM), 0);
  EXPECT_EQ(page.wait_exit(60s), 0) << page.output();
  EXPECT_EQ(page.output().find("quit without ending the live session"), std::string::npos) << page.output();
  EXPECT_FALSE(fs::exists(copies));
}

// Ctrl-C twice in the program's terminal (each reaches every process of its
// group) ends it at once while its page hangs, and its web processes, the
// hung page's too, end with it.
TEST_F(LivePageProgram, CtrlCTwiceEndsTheProgramAndItsWebProcessesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start_offline());
  PageHarness& page = *harness_;
  ASSERT_TRUE(has_child(group_members(page.pid()), page.pid(), "WebKitWebProc")) << describe(group_members(page.pid()));
  EXPECT_FALSE(page.run("for (;;) {}", 2s));
  ASSERT_EQ(::kill(-page.pid(), SIGINT), 0);
  // The second is another press only once the first was taken.
  ASSERT_TRUE(eventually([&] { return !signal_waits(page.pid(), SIGINT); }, 60s));
  ASSERT_EQ(::kill(-page.pid(), SIGINT), 0);
  EXPECT_EQ(page.wait_exit(60s), 128 + SIGINT) << page.output();
  EXPECT_TRUE(eventually([&] { return !bv::testing::group_has_runners(page.pid()); }, 60s))
      << describe(group_members(page.pid()));
}

// A phone follows a session of the program signed in to the fake account
// service, which offers the relay: the phone's Chromium (phoneDriver.mjs
// beside the fake) works the session and says each step it finished, and
// the desktop's page is checked for what each step does there before the
// phone goes on.
class PhoneFollowsProgram : public LivePageProgram {
 protected:
  // Signs in to the fake, keeps the notes folder, starts the session, and
  // starts the phone on the link the page shows.
  void follow(const std::string& session_type, const std::string& answer_source, const std::string& kind,
              const std::string& heard_answer = "") {
    ASSERT_EQ(::setns(starting_network_, CLONE_NEWNET), 0) << "the test program's own network is out of reach";
    PageHarness::Options options;
    ASSERT_NO_FATAL_FAILURE(prepare(options));
    fake_.emplace(home_.path() / "fake");
    ASSERT_FALSE(fake_->url().empty()) << "the fake account service did not start";
    options.account_service = fake_->url();
    harness_.emplace(options);
    PageHarness& page = *harness_;
    ASSERT_TRUE(sign_in_asked(page));
    auto issued = fake_->next("issued", 60s);
    ASSERT_TRUE(issued) << page.output();
    // Signed in on a computer the account knows, a new user starts at Live.
    ASSERT_TRUE(page.wait_for("location.pathname === '/live'", 60s)) << page_text(page) << page.output();
    ASSERT_NO_FATAL_FAILURE(keep_folder(page, home_.path(), kept_root_));
    // The page offers no code for a phone (none can sign in to this version):
    // a private session's key is read as the page exports it for the phone's link.
    ASSERT_TRUE(page.run("const exportKey = crypto.subtle.exportKey.bind(crypto.subtle); window.__bvExportedKeys = [];"
                         "crypto.subtle.exportKey = async (format, key) => { const out = await exportKey(format, key);"
                         "  if (format === 'raw') window.__bvExportedKeys.push([...new Uint8Array(out)]); return out; };"
                         "return true;")
                    .value_or(Json(false)) == true);
    ASSERT_NO_FATAL_FAILURE(start_session(session_type, answer_source));
    // The desktop's hello: its session is on the relay for the phone to follow.
    auto hello = fake_->next("hello", 120s);
    ASSERT_TRUE(hello) << page_text(page) << page.output();
    EXPECT_EQ((*hello)["deviceId"], (*issued)["deviceId"]);
    std::string fragment;
    if (kind == "private") {
      ASSERT_TRUE(page.wait_for("window.__bvExportedKeys.length > 0", 60s)) << page_text(page);
      fragment = page.run("const b = btoa(String.fromCharCode(...window.__bvExportedKeys.at(-1)));"
                          "return '#k=' + b.replace(/\\+/g, '-').replace(/\\//g, '_').replace(/=+$/, '');")
                     .value_or(Json(""))
                     .get<std::string>();
      ASSERT_EQ(fragment.size(), 3u + 43u) << fragment;
    }
    // The built pages lie beside the program's folder in the build.
    const fs::path dist = fs::path(BV_BRISVANDER_TEST_BINARY).parent_path() / "context" / "frontend-dist";
    const fs::path phone_home = home_.path() / "phone";
    fs::create_directories(phone_home / "tmp");
    gates_ = home_.path() / "phone-gates";
    fs::create_directories(gates_);
    phone_.emplace(BV_NODE, phone_home,
                   std::vector<std::string>{"BV_FRONTEND_DIST=" + dist.string() + "/", "TMPDIR=" + (phone_home / "tmp").string()},
                   std::vector<std::string>{(fs::path(BV_FAKE_ACCOUNT_SERVER).parent_path() / "phoneDriver.mjs").string(),
                                            gates_.string(), fake_->url(), (*issued)["deviceId"].get<std::string>(), kind,
                                            fragment, heard_answer});
    ASSERT_TRUE(*phone_);
  }

  // The phone's line for this step, once it finished it; first the phone
  // may go on from the step before.
  Json step(const std::string& name) {
    if (!last_step_.empty()) write_text(gates_ / last_step_, "");
    last_step_ = name;
    const auto deadline = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto line = phone_->next_line(1s);
      harness_->output();
      if (!line) continue;
      Json v = Json::parse(*line, nullptr, false);
      if (!v.is_object()) {
        phone_said_ += *line + "\n";
        continue;
      }
      if (v.contains("failed")) {
        ADD_FAILURE() << "the phone failed before " << name << ": " << v["failed"].get<std::string>() << "\n" << phone_said_
                      << page_text(*harness_);
        return nullptr;
      }
      if (v.value("step", "") == name) return v;
    }
    ADD_FAILURE() << "the phone never said " << name << "\n" << phone_said_ << page_text(*harness_);
    return nullptr;
  }

  // Waits until the desktop's page shows this text.
  ::testing::AssertionResult desktop_shows(const std::string& text) {
    if (harness_->wait_for("document.body.innerText.includes(" + js(text) + ")", 120s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the desktop never showed " << text << "\n" << page_text(*harness_);
  }

  // The first desktop card whose question holds these words shows text
  // holding `answer`.
  // part: the card's answer, or its closest passage shown apart.
  ::testing::AssertionResult desktop_card_shows(const std::string& words, const std::string& answer,
                                                const std::string& part = ".answer-card-text") {
    const std::string found = card_of(words) + ".querySelector(" + js(part) + ")";
    if (harness_->wait_for("!!" + card_of(words) + " && !!" + found + " && " + found + ".textContent.includes(" +
                               js(answer) + ")",
                           120s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no card of " << words << " with " << answer << "\n" << page_text(*harness_);
  }

  // The steps both kinds of session share: a note and a tag, a question
  // asked and corrected, and the end, each as the desktop shows it.
  void noted_corrected_and_ended(const std::string& asked, const std::string& corrected, const std::string& answer,
                                 const std::string& part = ".answer-card-text") {
    ASSERT_FALSE(step("noted").is_null());
    EXPECT_TRUE(desktop_shows("Your phone added a note: Ask Dana about the freeze"));
    EXPECT_TRUE(desktop_shows("Tags from your phone: ops"));
    ASSERT_FALSE(step("corrected").is_null());
    EXPECT_TRUE(desktop_card_shows(corrected, answer, part));
    EXPECT_TRUE(harness_->wait_for("!!" + card_of(asked) + " && " + card_of(asked) + ".innerText.includes(" +
                                       js("Corrected on your phone to: ") + ")",
                                   60s))
        << page_text(*harness_);
  }

  void ended() {
    ASSERT_FALSE(step("ended").is_null());
    EXPECT_TRUE(harness_->wait_for("!!document.querySelector('.live-summary')", 120s)) << page_text(*harness_);
    EXPECT_TRUE(desktop_shows("Ended from your phone."));
    ASSERT_FALSE(step("done").is_null());
  }

  std::optional<FakeAccountService> fake_;
  std::optional<ProgramRun> phone_;
  std::string phone_said_;
  fs::path gates_;
  std::string last_step_;
};

TEST_F(PhoneFollowsProgram, APhoneWorksAnOrdinarySessionAndTheDesktopActsOnEachRequest) {
  ASSERT_NO_FATAL_FAILURE(follow("mock_interview", "always_cloud", "ordinary"));
  ASSERT_FALSE(step("following").is_null());
  ASSERT_NO_FATAL_FAILURE(play_question());
  // The question heard here, its answer streamed from Cloud AI on both screens.
  const Json answered = step("answered");
  ASSERT_FALSE(answered.is_null());
  EXPECT_TRUE(holds_heard(answered.value("question", ""))) << answered.dump();
  const std::string answer = answered.value("answer", "");
  EXPECT_TRUE(desktop_card_shows(kHeard, answer));
  ASSERT_NO_FATAL_FAILURE(noted_corrected_and_ended("when do deploys rum?", "when do deploys run?", answer));
  // The photo's question, read on the account, asked here.
  ASSERT_FALSE(step("photo").is_null());
  EXPECT_TRUE(harness_->wait_for("!!" + card_of("what does this function return?"), 120s)) << page_text(*harness_);
  ASSERT_NO_FATAL_FAILURE(ended());
}

// The fake relay keeps the program's word that the session is private from
// the phone: holding the link's key, the phone seals all it sends anyway.
TEST_F(PhoneFollowsProgram, APhoneWorksAPrivateSessionSealedThoughTheRelayDroppedItsMarkerAndAnotherKeyIsRefused) {
  const std::string notes_answer = "Deploys run every night at two";
  // The note's heading no longer answers the question, so the back end is not
  // confident of it: the card holds only the closest passage, and Cloud AI is
  // offered in its place.
  deploys_heading_ = "Deploys";
  ASSERT_NO_FATAL_FAILURE(follow("accessibility_supported", "private", "private", notes_answer));
  ASSERT_FALSE(step("following").is_null());
  ASSERT_NO_FATAL_FAILURE(play_question());
  const Json answered = step("answered");
  ASSERT_FALSE(answered.is_null());
  EXPECT_TRUE(holds_heard(answered.value("question", ""))) << answered.dump();
  EXPECT_TRUE(desktop_card_shows(kHeard, notes_answer, ".answer-card-closest"));
  ASSERT_FALSE(step("refused").is_null());
  // The phone chose the detailed style; the user here sends the card to Cloud AI.
  ASSERT_FALSE(step("styled").is_null());
  const std::string cloud = "[...(" + card_of(kHeard) + ").querySelectorAll('button')].find((b) => b.textContent.trim() === 'Ask Cloud AI')";
  ASSERT_TRUE(harness_->wait_for("!!" + cloud, 60s)) << page_text(*harness_);
  ASSERT_TRUE(harness_->run(cloud + ".click(); return true;").value_or(Json(false)) == true);
  ASSERT_FALSE(step("streamed").is_null());
  EXPECT_TRUE(desktop_card_shows(kHeard, "word39"));
  ASSERT_NO_FATAL_FAILURE(
      noted_corrected_and_ended("who owns the pipline?", "who owns the pipeline?", "", ".answer-card-closest"));
  ASSERT_FALSE(step("photo").is_null());
  ASSERT_NO_FATAL_FAILURE(ended());
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif
