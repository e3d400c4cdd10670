#pragma once
// The page harness: runs the real program (the test build, which also takes
// a loopback account-service address) under the test's display and session
// bus, and runs scripts in its main window's page against the real back end.
// Test builds only: the scripts reach the page through an agent module
// preloaded into the program, which no release program links.
//
// Use, in a test that runs under `xvfb-run -a dbus-run-session` (CTest does):
//   PageHarness::Options o;
//   o.home = temp_dir;                       // HOME and the XDG folders of the program
//   o.account_service = "http://127.0.0.1:4100";   // optional: written to the data folder's setting
//   o.env = {"SOME=value"};                  // optional extra environment
//   PageHarness page(o);
//   ASSERT_TRUE(page.started()) << page.output();
//   ASSERT_TRUE(page.wait_for("location.pathname === '/signin'"));   // a JS expression, polled
//   auto title = page.run("return document.title;");                // body of an async function
//   page.click("Sign in with your phone or browser");               // a button by its text
//   page.stop();                             // or let it go out of scope
// run() gives the JSON value the function resolved to, or an error text.
// The build names the program and the agent (BV_BRISVANDER_TEST_BINARY and
// BV_PAGE_HARNESS_AGENT) for the test programs it wires to the harness (see
// the end of ../CMakeLists.txt); others set Options::program and ::agent.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "records/json.hpp"
#include "samplers/program_run.hpp"

namespace bv::desktop::testing {

class PageHarness {
 public:
  struct Options {
    std::filesystem::path home;
    std::string account_service;  // empty: the program's default service
    std::vector<std::string> env;
#ifdef BV_BRISVANDER_TEST_BINARY
    std::filesystem::path program = BV_BRISVANDER_TEST_BINARY;
    std::filesystem::path agent = BV_PAGE_HARNESS_AGENT;
#else
    std::filesystem::path program;
    std::filesystem::path agent;
#endif
    std::chrono::milliseconds connect_limit{60000};
  };

  explicit PageHarness(const Options& o) {
    const auto data = o.home / "data" / "app.brisvander.desktop";
    std::filesystem::create_directories(data);
    if (!o.account_service.empty())
      std::ofstream(data / "account-service.json") << records::Json{{"address", o.account_service}}.dump();
    socket_path_ = o.home / "page-harness.sock";
    std::filesystem::remove(socket_path_);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path_.string();
    if (listener_ < 0 || path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0)
      return;
    std::vector<std::string> env = o.env;
    env.push_back("LD_PRELOAD=" + o.agent.string());
    env.push_back("BV_PAGE_HARNESS_SOCKET=" + path);
    program_ = std::make_unique<ProgramRun>(o.program, o.home, env);
    if (!*program_) return;
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(o.connect_limit.count())) == 1)
      socket_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }

  ~PageHarness() { stop(); }
  PageHarness(const PageHarness&) = delete;
  PageHarness& operator=(const PageHarness&) = delete;

  bool started() const { return socket_ >= 0; }
  // The program's process, which leads the group of its web processes.
  pid_t pid() const { return program_ ? program_->pid() : -1; }
  // The program's exit status once it has ended by itself, or none while it
  // still runs after the limit.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    return program_ ? program_->wait_exit(limit) : std::nullopt;
  }

  // Runs the body of an async function in the main window's page, or in
  // the page of the window that shows `page` ("/live/compact").
  Result<records::Json> run(const std::string& script, std::chrono::milliseconds limit = std::chrono::seconds(30),
                            const std::string& page = {}) {
    records::Json request{{"script", script}};
    if (!page.empty()) request["page"] = page;
    return send(std::move(request), limit);
  }

  // The window's view drawn as it shows (the main window's, or the one
  // showing `page`): {"view": [w, h], "image": [w, h], "ink": [l, t, r, b]
  // or null}, the box of what differs from the drawing's background.
  Result<records::Json> snapshot(const std::string& page = {}) {
    records::Json request{{"snapshot", true}};
    if (!page.empty()) request["page"] = page;
    return send(std::move(request), std::chrono::seconds(30));
  }

  // The program's windows that show its pages: [{"page": path, "visible": bool}].
  Result<records::Json> windows() { return send({{"windows", true}}, std::chrono::seconds(30)); }

  // Closes the main window as its close button does.
  bool close_main_window() {
    auto v = send({{"close", true}}, std::chrono::seconds(30));
    return v && *v == true;
  }

 private:
  Result<records::Json> send(records::Json request, std::chrono::milliseconds limit) {
    if (socket_ < 0) return fail("the program's page harness is not connected");
    const std::int64_t id = ++last_id_;
    request["id"] = id;
    std::string line = request.dump() + "\n";
    if (::send(socket_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
      return fail("the program's page harness went away");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
        auto reply = records::Json::parse(buffer_.substr(0, end), nullptr, false);
        buffer_.erase(0, end + 1);
        if (!reply.is_object() || reply.value("id", std::int64_t{-1}) != id) continue;
        if (reply.contains("error")) return fail(reply["error"].get<std::string>());
        return reply.value("value", records::Json(nullptr));
      }
      // The program's output is read on the way, so a full pipe never stops it.
      output();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("the page did not answer in time");
      pollfd p{socket_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 100))) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
      if (n <= 0) return fail("the program's page harness went away");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 public:
  // Polls a JavaScript expression until it is true. A page that is loading
  // (the script fails) counts as not yet.
  bool wait_for(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(30),
                const std::string& page = {}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto v = run("return !!(" + expression + ");", std::chrono::seconds(5), page);
      if (v && *v == true) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Clicks the first button whose text is exactly this; false when none.
  // Waits for the button first: a page that has just opened may still be
  // drawing it.
  bool click(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const std::string button = "[...document.querySelectorAll('button')].find((e) => e.textContent.trim() === " +
                               records::Json(text).dump() + ")";
    if (!wait_for("!!" + button, limit)) return false;
    auto v = run("const b = " + button + "; if (!b) return false; b.click(); return true;");
    return v && *v == true;
  }

  // What the program wrote so far (standard output and error), for failure messages.
  std::string output() {
    if (program_)
      while (auto line = program_->next_line(std::chrono::milliseconds(1))) output_ += *line + "\n";
    return output_;
  }

  void stop() {
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    output();
    program_.reset();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    std::filesystem::remove(socket_path_);
  }

 private:
  std::filesystem::path socket_path_;
  int listener_ = -1;
  int socket_ = -1;
  std::int64_t last_id_ = 0;
  std::string buffer_;
  std::string output_;
  std::unique_ptr<ProgramRun> program_;
};

}  // namespace bv::desktop::testing
