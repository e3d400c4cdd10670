#pragma once
// An X server of the test's own (Xvfb on a free display number), so that
// monitors, drawn pixels and key grabs touch no other test's display, and
// the X programs the tests drive against it (xrandr, xdotool, xset).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test-support/helper_spawn.hpp"

namespace bv::desktop::testing {

// Runs a program to its end; its exit status, or -1 when it could not start.
inline int run_program(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> env_text;
  // A variable given here replaces the inherited one of the same name.
  auto overridden = [&](std::string_view entry) {
    for (const auto& e : extra_env)
      if (entry.substr(0, entry.find('=') + 1) == std::string_view(e).substr(0, e.find('=') + 1)) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) env_text.emplace_back(*e);
  for (const auto& e : extra_env) env_text.push_back(e);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class OwnXServer {
 public:
  OwnXServer(int width, int height) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // The server dies with the test program and holds none of its descriptors.
    pid_ = bv::testing::spawn_helper(bv::testing::HelperSpawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen",
                                                               "0", screen, "-nolisten", "tcp", "-noreset",
                                                               "+extension", "RANDR"})
                                         .keeping(fds[1]));
    if (pid_ < 0) pid_ = 0;
    close(fds[1]);
    // Xvfb writes the display number it took once it accepts clients.
    std::string number;
    char c = 0;
    while (pid_ > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~OwnXServer() { end(); }
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;

  bool ready() const { return !name_.empty(); }
  // Ends the server now, as a session that takes its display down does.
  void end() {
    bv::testing::end_helper(pid_, false);
    pid_ = 0;
  }
  const std::string& name() const { return name_; }

  // Runs an X program against this server; true when it succeeded.
  bool run(std::vector<std::string> args) const { return run_program(args, {"DISPLAY=" + name_}) == 0; }

 private:
  pid_t pid_ = 0;
  std::string name_;
};

}  // namespace bv::desktop::testing
