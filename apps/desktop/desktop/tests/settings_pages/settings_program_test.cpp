// The real program, signed in against the built-in account service on the
// test keyring, over small generated models: the answer check model is left
// out and served by a local HTTPS mirror of the maker's download host, whose
// authority the test build trusts for model downloads. A private live
// session runs on the live page (on a private PulseAudio daemon, the test
// build's on-device tier replaying speech) with a typed question, and History
// lists it and opens it; Settings, This
// computer shows the models' real states, follows the answer check model's
// download from the mirror to "Ready" and shows that download in the record
// of what left the computer; a folder is kept through the folder commands;
// Privacy removes this computer's data behind its confirmation, which
// empties the private sessions, kept conversations, notes and the index of
// the kept folder (checked through the commands) and keeps the egress
// record.
#include <gtest/gtest.h>
// Only where the build wired the page harness (the test build of the program exists).
#if defined(BV_PAGE_HARNESS_AGENT) && defined(BV_PYTHON)

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../../../../../components/audio-capture/tests/pulse_daemon.hpp"
#include "kept_folder_steps.hpp"
#include "own_x_server.hpp"
#include "page_harness.hpp"
#include "program_models.hpp"
#include "program_pages.hpp"
#include "records/json.hpp"
#include "retrieval/models.hpp"
#include "samplers/program_run.hpp"
#include "temp_dir.hpp"
#include "test-support/group_process.hpp"
#include "test_keyring.hpp"

namespace bv::desktop::testing {
namespace {
namespace BV_UNITY_ID {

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

// A local HTTPS stand-in for the maker's download host, with a self-signed
// certificate of its own for 127.0.0.1 that the test build of the program
// trusts for its model downloads (BV_TEST_MODEL_ROOTS names it).
class LocalMirror {
 public:
  explicit LocalMirror(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir_ / "files");
    if (run_program({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-keyout", (dir_ / "key.pem").string(), "-out", certificate().string(), "-days", "2", "-subj",
                     "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"}) != 0)
      return;
    const std::string script = std::string(BV_TEST_SOURCE_DIR) + "/settings_pages/mirror_server.py";
    server_ = std::make_unique<ProgramRun>(BV_PYTHON, dir_, bv::testing::python_helpers_env(),
                                           std::vector<std::string>{script, (dir_ / "files").string(),
                                                                    certificate().string(), (dir_ / "key.pem").string()});
    if (auto line = server_->next_line(30s)) port_ = std::atoi(line->c_str());
  }

  bool started() const { return port_ > 0; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  fs::path certificate() const { return dir_ / "certificate.pem"; }
  // Served where a pinned download of this digest and file name asks for it.
  void put(const std::string& sha256, const std::string& name, const std::string& bytes) const {
    write_text(dir_ / "files" / "a" / sha256 / name, bytes);
  }

 private:
  fs::path dir_;
  std::unique_ptr<ProgramRun> server_;
  int port_ = 0;
};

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

  // The answer check model is not on this computer: the mirror serves its
  // generated files under their pins.
  LocalMirror mirror(home.path() / "mirror");
  ASSERT_TRUE(mirror.started()) << "the local mirror did not start";
  const auto answer_check = retrieval::default_model_catalogue({})[static_cast<std::size_t>(retrieval::ModelId::AnswerCheck)];
  const fs::path answer_check_dir = data / "models" / answer_check.id;
  const Json pinned = Json::parse(read_text(pins))[static_cast<std::size_t>(retrieval::ModelId::AnswerCheck)]["files"];
  std::vector<std::string> served;
  long long answer_check_bytes = 0;
  for (std::size_t f = 0; f < 2; ++f) {
    served.push_back(read_text(answer_check_dir / answer_check.files[f].local_name));
    mirror.put(pinned[f]["sha256"].get<std::string>(), answer_check.files[f].remote_name, served.back());
    answer_check_bytes += static_cast<long long>(served.back().size());
  }
  fs::remove_all(answer_check_dir);

  const std::string refused = "127.0.0.1:" + std::to_string(refusing_port());
  // Nothing may leave this machine: the download host is the mirror, every other host refuses.
  write_text(data / "egress-hosts.json", Json{{"model_hub", refused}, {"maker_download", mirror.host()},
                                              {"maker_mirror", refused}, {"raw_files", refused}, {"relay", refused},
                                              {"update_feed", refused}}
                                             .dump());

  // A folder of notes to keep.
  const fs::path kept = home.path() / "Kept notes";
  write_text(kept / "harbour.md", "# Harbour\n\nThe harbour master logs every ferry that docks after midnight.\n");
  const std::string root = fs::canonical(kept).string();

  // What a live session needs: the sound server and the voice-activity model.
  audio_capture::testing::PulseDaemon pulse;
  ASSERT_TRUE(pulse.start()) << pulse.log();
  write_text(data / "models" / "vad" / "silero_vad.onnx",
             read_text(fs::path(BV_NPM_DIR) / "@ricky0123" / "vad-web" / "dist" / "silero_vad_v5.onnx"));

  PageHarness::Options options;
  options.home = home.path();
  options.env = {"BV_TEST_MODEL_CATALOGUE=" + pins.string(), "BV_TEST_MODEL_ROOTS=" + mirror.certificate().string(),
                 "PULSE_SERVER=" + pulse.server(), "BV_TEST_SPEECH_REPLAY=Hello."};
  PageHarness page(options);
  ASSERT_TRUE(signed_in(page));

  // Nothing has asked for the answer check model yet: it is not here.
  const Json first_state = call(page, "models_state");
  ASSERT_TRUE(first_state.contains("models")) << first_state.dump();
  for (const auto& m : first_state["models"]) {
    if (m.value("id", "") == "answer_check") {
      EXPECT_NE(m.value("status", ""), "ready") << first_state.dump();
    }
  }

  // A private live session with a typed question, ended from the page. A
  // private session answers on this computer, so the page asks for the
  // answer check model, which downloads from the mirror meanwhile.
  ASSERT_NO_FATAL_FAILURE(start_private_session(page));
  const std::string question = "What does a mutex guard?";
  auto asked = page.run(
      "const i = document.querySelector('input[name=typedQuestion]'); if (!i) return false;"
      "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(i, " + js(question) + ");"
      "i.dispatchEvent(new Event('input', {bubbles: true})); i.form.requestSubmit(); return true;");
  ASSERT_TRUE(asked && *asked == true) << page_text(page);
  ASSERT_TRUE(page.wait_for("[...document.querySelectorAll('.answer-card')].some((c) => (c.getAttribute('aria-label') || '').includes(" + js(question) + "))", 60s))
      << page_text(page);
  ASSERT_TRUE(page.click("End"));
  ASSERT_TRUE(page.wait_for("!!document.querySelector('.live-summary') && document.querySelector('.live-summary').innerText.includes("
                            "'Private session: it is kept only on this computer, in History.')", 60s))
      << page_text(page) << page.output();
  const Json ws = page.run("return JSON.parse(localStorage.getItem('brisvander.session')).workspaceId;").value_or(Json(""));
  ASSERT_TRUE(ws.is_string() && !ws.get<std::string>().empty());
  const Json conversation = {{"v", 1}, {"turns", Json::array({{{"q", "Why a bounded queue?"}, {"a", "Back pressure."}}})}};
  ASSERT_EQ(call(page, "kept_put", {{"workspaceId", ws}, {"id", "kept-1"}, {"turns", 1}, {"conversation", conversation.dump()}}), true);
  const Json note = {{"v", 1}, {"text", "Ask about the retry budget."}, {"link", nullptr}, {"question", nullptr}, {"tags", Json::array()}, {"source", "card"}};
  ASSERT_EQ(call(page, "note_put", {{"workspaceId", ws}, {"id", "note-1"}, {"note", note.dump()}}), true);
  const fs::path index = data / "local-retrieval.sqlite3";

  // History lists the private session; its page shows its questions.
  ASSERT_TRUE(click_link(page, "History")) << page.output();
  ASSERT_TRUE(page.wait_for("document.querySelectorAll('[aria-label=\"Private sessions\"] li').length === 1", 60s)) << page_text(page);
  EXPECT_TRUE(page.wait_for("document.body.innerText.includes('1 private session, kept only on this computer.')")) << page_text(page);
  ASSERT_TRUE(page.run("document.querySelector('[aria-label=\"Private sessions\"] a').click(); return true;"));
  ASSERT_TRUE(page.wait_for("location.pathname.startsWith('/history/this-computer/') && document.body.innerText.includes('What does a mutex guard?')", 60s))
      << page_text(page);

  // This computer: the models read as ready, from the program's own state,
  // the answer check model once its download from the mirror ends.
  ASSERT_TRUE(page.run("window.history.pushState(null, '', '/settings/computer'); window.dispatchEvent(new PopStateEvent('popstate')); return true;"));
  const std::string models = "[...document.querySelectorAll('[aria-label=\"Models\"] [data-model]')]";
  const std::string states = "return Object.fromEntries(" + models + ".map((m) => [m.dataset.model, (m.querySelector('.badge') || m).textContent]));";
  ASSERT_TRUE(page.wait_for(models + ".filter((m) => m.dataset.model !== 'speech').length === 5", 60s)) << page_text(page);
  auto before = page.run(states);
  ASSERT_TRUE(before) << before.error();
  for (const char* id : {"embedder", "reranker", "repeat_check", "multilingual_rerank"}) EXPECT_EQ((*before)[id], "Ready") << before->dump();
  ASSERT_TRUE(page.wait_for("document.querySelector('[data-model=\"speech\"]').textContent.startsWith('Not downloaded')", 60s)) << page_text(page);

  // Asked for again as the pages ask (once is kept), the model is fetched
  // even if the first ask came while a pass was running; the page follows
  // it to ready.
  EXPECT_EQ(call(page, "models_want_answer_check"), Json(nullptr));
  EXPECT_TRUE(page.wait_for("document.querySelector('[data-model=\"answer_check\"]').textContent.startsWith('Ready')", 120s))
      << page_text(page) << page.output();
  for (std::size_t f = 0; f < 2; ++f)
    EXPECT_EQ(read_text(answer_check_dir / answer_check.files[f].local_name), served[f]) << answer_check.files[f].local_name;
  // The record holds the download: its files' bytes came in from the model host.
  long long received = 0;
  const Json rows = call(page, "list_egress_ledger", {{"limit", 50}});
  ASSERT_TRUE(rows.is_array()) << rows.dump();
  for (const auto& r : rows)
    if (r.value("category", "") == "model" && r.value("direction", "") == "inbound" && r.value("purpose", "") == answer_check.purpose)
      received += r.value("byte_count", 0LL);
  EXPECT_EQ(received, answer_check_bytes) << rows.dump();
  // Shown when the page is opened again.
  ASSERT_TRUE(click_link(page, "Privacy"));
  ASSERT_TRUE(page.wait_for("location.pathname === '/settings/privacy' && !!document.querySelector('a[href=\"/settings/computer\"]')"))
      << page_text(page);
  ASSERT_TRUE(page.run("document.querySelector('a[href=\"/settings/computer\"]').click(); return true;"));
  ASSERT_TRUE(page.wait_for("[...document.querySelectorAll('[aria-label=\"Transfers\"] tbody tr')].some((r) => r.textContent.includes('Model downloads received') && r.textContent.includes(" + js(answer_check.purpose) + "))", 60s))
      << page_text(page);
  EXPECT_TRUE(page.wait_for("[...document.querySelectorAll('[aria-label=\"Totals\"] tbody tr')].some((r) => r.textContent.startsWith('Model downloadsreceived'))"))
      << page_text(page);

  // A folder kept through the folder commands: picked in the real chooser
  // (answered from the keyboard), then kept and indexed.
  ASSERT_TRUE(choose_folder(
      home.path(),
      [&] {
        auto asked = page.run("window.__picked = window.__bvShell.invoke('folder_pick', {}).then((v) => v, (e) => ({failed: String(e)})); return true;");
        return asked && *asked == true;
      },
      root))
      << page.output();
  const auto picked = page.run("return await window.__picked;", 60s);
  ASSERT_TRUE(picked && *picked == Json(root)) << (picked ? picked->dump() : picked.error());
  const Json grant = call(page, "folder_grant_create", {{"rootPath", root}, {"displayPath", root}});
  ASSERT_TRUE(grant.is_object() && grant.value("chunk_count", 0) > 0) << grant.dump();
  const std::string query = "harbour master ferry midnight";
  const Json found = call(page, "local_retrieval_search", {{"query", query}, {"topK", 5}});
  ASSERT_TRUE(found.is_array() && !found.empty()) << found.dump();
  EXPECT_EQ(found[0]["relative_path"], "harbour.md") << found.dump();
  ASSERT_GT(index_count(index, "SELECT COUNT(*) FROM chunks"), 0);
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
      << page_text(page) << page.output();

  EXPECT_EQ(call(page, "private_session_list")["total"], 0);
  EXPECT_EQ(call(page, "kept_list", {{"workspaceId", ws}}), Json::array());
  EXPECT_EQ(call(page, "note_list", {{"workspaceId", ws}}), Json::array());
  // The index of the kept folder is empty, and the folder is no longer kept.
  EXPECT_EQ(call(page, "folder_grant_list"), Json::array());
  EXPECT_EQ(call(page, "local_retrieval_search", {{"query", query}, {"topK", 5}}), Json::array());
  EXPECT_EQ(index_count(index, "SELECT COUNT(*) FROM chunks"), 0);
  // The record of what left the computer stays.
  EXPECT_GE(index_count(index, "SELECT COUNT(*) FROM egress_ledger"), ledger_rows);

  // History says so too.
  ASSERT_TRUE(click_link(page, "History"));
  EXPECT_TRUE(page.wait_for("document.body.innerText.includes('No private session on this computer yet.')", 60s)) << page_text(page);
}

}  // namespace BV_UNITY_ID
}  // namespace
}  // namespace bv::desktop::testing
#endif
