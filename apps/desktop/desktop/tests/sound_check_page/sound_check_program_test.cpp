// The real program on a private PulseAudio daemon (a null sink and a pipe
// source as defaults), signed in against the built-in account service on
// the test keyring: the live page's sound check settles both rows, with the
// pipe source delivering only zeros so the microphone needs a fix, and the
// page's tone coming back through the sink's monitor so the other side is
// ready; then a PDF made here is read by the back end through the session
// files picker and kept on this computer with its personal details removed.
//
// The main window's web process killed while a sound check runs (the OOM
// killer, a crash) ends the check: both of its record streams leave the
// sound server within 2 s, and the page loads again.
//
// "Check again" pressed as the last check ends hears both sides every time.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../../../../components/audio-capture/tests/pulse_daemon.hpp"
#include "own_x_server.hpp"
#include "page_harness.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "samplers/program_run.hpp"
#include "temp_dir.hpp"
#include "test-support/sound_sources.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using records::Json;
using audio_capture::testing::PulseDaemon;

bool write_pdf(const fs::path& file, const std::vector<std::string>& lines) {
  std::string list = "[";
  for (const auto& l : lines) list += Json(l).dump() + ",";
  list += "]";
  const std::string script = "import sys; sys.path.insert(0, sys.argv[1]); import pdf_writer as w; d = w.Document(); "
                             "d.page(w.text_ops(" + list + ")); open(sys.argv[2], 'wb').write(d.build())";
  return run_program({BV_PYTHON, "-c", script, BV_PDF_WRITER_DIR, file.string()}) == 0;
}

std::string base64(const std::string& bytes) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

TEST(SoundCheckProgram, AZeroMicrophoneNeedsAFixTheToneIsHeardAndACvIsKeptMasked) {
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.start()) << pulse.log();
  // Silence into the pipe source, so the microphone delivers samples that are all zero.
  const bv::testing::PipeMicrophone mic(pulse.fifo_path(), 0.0f);
  keychain::testing::TestKeyring keyring;
  TempDir home;

  const fs::path cv = home.path() / "cv.pdf";
  ASSERT_TRUE(write_pdf(cv, {"Will Hope", "Email: will.hope@example.com", "Will Hope built payment systems for banks."}));
  std::ifstream in(cv, std::ios::binary);
  const std::string pdf((std::istreambuf_iterator<char>(in)), {});

  PageHarness::Options options;
  options.home = home.path();
  options.env = {"PULSE_SERVER=" + pulse.server()};
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));
  ASSERT_TRUE(click_link(page, "Live")) << page.output();
  ASSERT_TRUE(page.wait_for("location.pathname === '/live'", 60s)) << page.output();

  // The start panel's sound check: both rows settle once the check stops.
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes('Check sound before you start')", 60s)) << page_text(page);
  const std::string rows = "[...document.querySelectorAll('.sound-check-row')].map((r) => r.innerText.replace(/\\s+/g, ' ').trim())";
  // The check listens for its tone for two seconds; on a loaded machine the
  // page's tone can start after that, so the check is run again (as a user
  // would choose "Check again") until the tone is heard or the tries run out.
  Result<Json> settled = std::unexpected(std::string("not checked"));
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (attempt > 0) {
      ASSERT_TRUE(page.click("Check again")) << page_text(page);
    }
    ASSERT_TRUE(page.wait_for(rows + ".length === 2 && " + rows + ".every((r) => !r.includes('Checking...'))", 60s))
        << page_text(page) << pulse.log();
    settled = page.run("return " + rows + ";");
    ASSERT_TRUE(settled) << settled.error();
    if (settled->size() == 2 && (*settled)[1].get<std::string>() == "The other side Ready") break;
  }
  ASSERT_EQ(settled->size(), 2u);
  EXPECT_TRUE((*settled)[0].get<std::string>().find("Brisvander gets no sound from your microphone.") != std::string::npos)
      << settled->dump();
  EXPECT_EQ((*settled)[1].get<std::string>(), "The other side Ready") << settled->dump() << pulse.log();

  // A private session keeps its files on this computer: the CV goes through the picker.
  ASSERT_TRUE(choose_on_start(page, "input[name=answerSource][value=private]")) << page_text(page);
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes('They stay on this computer.')", 30s)) << page_text(page);
  ASSERT_TRUE(page.click("Add files"));
  auto picked = page.run(
      "const s = document.querySelector('.session-files [role=combobox][name=purpose]'); s.click();"
      "await new Promise((r) => setTimeout(r, 0));"
      "const o = document.querySelector('[role=option][data-value=job_interview]'); if (!o) return false; o.click();"
      "await new Promise((r) => setTimeout(r, 200));"
      "const g = document.querySelector('[aria-label=\"Your CV or resume\"]'); if (!g) return false;"
      "const bytes = Uint8Array.from(atob(" + js(base64(pdf)) + "), (c) => c.charCodeAt(0));"
      "const t = new DataTransfer(); t.items.add(new File([bytes], 'cv.pdf', {type: 'application/pdf'}));"
      "const i = g.querySelector('input[type=file]'); i.files = t.files; i.dispatchEvent(new Event('change', {bubbles: true}));"
      "return true;");
  ASSERT_TRUE(picked && *picked == true) << page_text(page);
  ASSERT_TRUE(page.wait_for("document.body.innerText.includes('Keep these files for next time?')", 30s)) << page_text(page);
  ASSERT_TRUE(page.click("Keep for next time"));
  ASSERT_TRUE(page.wait_for("document.querySelector('[aria-label=\"Your CV or resume\"]').innerText.includes('cv.pdf')", 60s))
      << page_text(page);
  auto kept = page.run(
      "const k = Object.keys(localStorage).find((x) => x.startsWith('brisvander.localSessionFiles.'));"
      "return k ? JSON.parse(localStorage.getItem(k)).files : null;");
  ASSERT_TRUE(kept) << kept.error();
  ASSERT_TRUE(kept->is_array() && kept->size() == 1) << kept->dump();
  const Json& file = (*kept)[0];
  EXPECT_EQ(file.value("fileName", ""), "cv.pdf");
  EXPECT_EQ(file.value("keep", false), true);
  const std::string text = file.value("text", "");
  EXPECT_NE(text.find("[removed] [removed]"), std::string::npos) << text;
  EXPECT_NE(text.find("built payment systems for banks."), std::string::npos) << text;
  EXPECT_EQ(text.find("Will"), std::string::npos) << text;
  EXPECT_EQ(text.find("will.hope@example.com"), std::string::npos) << text;
  page.stop();
}

// Looks every 50 ms (each look runs pactl) until the check holds or the
// limit passes.
template <class F>
bool within(F check, std::chrono::steady_clock::time_point deadline) {
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}
bool within(const std::function<bool()>& check, std::chrono::seconds limit) {
  return within(check, std::chrono::steady_clock::now() + limit);
}

// The record streams the sound server serves now, by their index.
std::set<std::string> record_stream_ids(const PulseDaemon& pulse) {
  std::set<std::string> ids;
  std::istringstream lines(pulse.pactl("list short source-outputs").out);
  for (std::string line; std::getline(lines, line);)
    if (const auto tab = line.find('\t'); tab != std::string::npos && tab > 0) ids.insert(line.substr(0, tab));
  return ids;
}

TEST(SoundCheckProgram, AKilledPageEndsItsSoundCheckAtOnceAndLoadsAgain) {
  PulseDaemon pulse;
  ASSERT_TRUE(pulse.start()) << pulse.log();
  const bv::testing::PipeMicrophone mic(pulse.fifo_path(), 0.0f);
  keychain::testing::TestKeyring keyring;
  TempDir home;
  PageHarness::Options options;
  options.home = home.path();
  options.env = {"PULSE_SERVER=" + pulse.server()};
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));
  ASSERT_TRUE(click_link(page, "Live")) << page.output();
  const std::string rows = "[...document.querySelectorAll('.sound-check-row')]";
  ASSERT_TRUE(page.wait_for(rows + ".length === 2 && " + rows + ".every((r) => !r.innerText.includes('Checking...'))", 60s))
      << page_text(page) << pulse.log();
  ASSERT_TRUE(within([&] { return record_stream_ids(pulse).empty(); }, 60s)) << "the first check kept its streams";

  // The page's own stop of the check never reaches the program, as where the
  // page died before it could send it: only the program can end the check.
  ASSERT_TRUE(page.run("const real = window.fetch; window.fetch = (url, init) => "
                       "String(url).endsWith('/sound_probe_stop') ? new Promise(() => {}) : real(url, init); return true;")
                  .value_or(Json(false)) == true);
  ASSERT_TRUE(page.click("Check again")) << page_text(page);
  std::set<std::string> checking;
  ASSERT_TRUE(within([&] { return (checking = record_stream_ids(pulse)).size() >= 2; }, 60s))
      << checking.size() << " record streams";
  const auto pids = web_process_pids(home.path());
  ASSERT_FALSE(pids.empty());
  const auto killed = std::chrono::steady_clock::now();
  for (pid_t pid : pids) ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The new page starts a check of its own: only the killed page's streams count.
  const auto gone = [&] {
    const auto now = record_stream_ids(pulse);
    return std::none_of(checking.begin(), checking.end(), [&](const std::string& id) { return now.contains(id); });
  };
  ASSERT_TRUE(within(gone, killed + 60s)) << "the killed page's sound check still records";
  const auto stopped = std::chrono::steady_clock::now() - killed;
  const auto stopped_ms = std::chrono::duration_cast<std::chrono::milliseconds>(stopped).count();
  std::printf("the killed page's sound check stopped %lld ms after the kill\n", static_cast<long long>(stopped_ms));
  EXPECT_LT(stopped, 2s) << stopped_ms << " ms";

  // The page is back, and its own check runs and ends.
  ASSERT_TRUE(page.wait_for("location.pathname === '/live' && " + rows + ".length === 2 && " + rows +
                                ".every((r) => !r.innerText.includes('Checking...'))",
                            120s))
      << page_text(page) << page.output();
  EXPECT_TRUE(within([&] { return record_stream_ids(pulse).empty(); }, 60s)) << "the new page's check kept its streams";
  page.stop();
}

// "Check again" pressed the moment the check before it shows both sides
// ready (its tone still playing), and pressed a second into the page's own
// first check, on PulseAudio and on PipeWire: every run hears both sides.
// PulseAudio's null sink renders in blocks of 2 s while no stream asks it for
// less, so a monitor stream opened then hears nothing for up to 2 s, which no
// real sink does; the call plays into it all along here, as a call does.
class CheckAgain : public ::testing::TestWithParam<bool> {};

TEST_P(CheckAgain, PressedAsTheLastCheckEndsHearsBothSides) {
  std::unique_ptr<bv::testing::SoundServerBase> server;
  pid_t call = -1;
  if (GetParam()) {
    auto pw = std::make_unique<bv::testing::PipeWireSession>();
    ASSERT_TRUE(pw->start()) << pw->log();
    server = std::move(pw);
  } else {
    auto pa = std::make_unique<PulseDaemon>();
    ASSERT_TRUE(pa->start()) << pa->log();
    call = bv::testing::spawn_helper(
        bv::testing::HelperSpawn({"pacat", "--server=" + pa->server(), "--playback", "--raw", "--latency-msec=20",
                                  "--device=" + std::string(PulseDaemon::kSink), "/dev/zero"}));
    ASSERT_GT(call, 0);
    server = std::move(pa);
  }
  struct EndCall {
    pid_t pid;
    ~EndCall() {
      if (pid > 0) bv::testing::end_helper(pid, false);
    }
  } end_call{call};
  const bv::testing::PipeMicrophone mic(server->fifo_path(), 0.1f);
  keychain::testing::TestKeyring keyring;
  TempDir home;
  PageHarness::Options options;
  options.home = home.path();
  options.env = {"PULSE_SERVER=" + server->server()};
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));
  ASSERT_TRUE(click_link(page, "Live")) << page.output();
  const std::string rows = "[...document.querySelectorAll('.sound-check-row')]";
  const std::string settled = rows + ".length === 2 && " + rows + ".every((r) => !r.innerText.includes('Checking...'))";
  const std::string check_again = "[...document.querySelectorAll('button')].find((b) => b.textContent === 'Check again')";
  ASSERT_TRUE(page.wait_for("!!" + check_again, 60s)) << page_text(page);
  // The first press comes while the page's own first check still runs.
  const std::string checking = rows + ".some((r) => r.innerText.includes('Checking...'))";
  ASSERT_TRUE(page.wait_for(checking, 60s)) << page_text(page);
  ASSERT_TRUE(page.run(check_again + ".click(); return true;"));
  // Each check's rows settle, and in that moment the page's own observer of
  // them reads them and asks for the next check: the last check's tone may
  // still be playing.
  const std::string read_and_press_as_it_settles =
      "await new Promise((r) => { const done = () => " + settled + "; if (done()) return r();"
      "const o = new MutationObserver(() => { if (done()) { o.disconnect(); r(); } });"
      "o.observe(document.body, {subtree: true, childList: true, characterData: true}); });"
      "const seen = " + rows + ".map((r) => r.innerText.replace(/\\s+/g, ' ').trim()); " + check_again + ".click();"
      "return seen;";
  constexpr int kRuns = 20;
  int both = 0;
  std::string failed;
  for (int run = 0; run < kRuns; ++run) {
    auto outcome = page.run(read_and_press_as_it_settles, 60s);
    ASSERT_TRUE(outcome && outcome->is_array() && outcome->size() == 2) << page_text(page) << server->log();
    const bool ready = (*outcome)[0] == "Your microphone Ready" && (*outcome)[1] == "The other side Ready";
    both += ready ? 1 : 0;
    if (!ready) failed += outcome->dump() + "\n";
    ASSERT_TRUE(page.wait_for("!(" + settled + ")", 60s)) << page_text(page);
  }
  std::printf("[sound check, real program, %s] Check again as the last check ends: both sides heard in %d of %d\n",
              GetParam() ? "PipeWire" : "PulseAudio", both, kRuns);
  EXPECT_EQ(both, kRuns) << failed;
  page.stop();
}

INSTANTIATE_TEST_SUITE_P(OnEachSoundServer, CheckAgain, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "PipeWire" : "PulseAudio"; });

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing

#endif
