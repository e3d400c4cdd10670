#pragma once
// An X server of the test's own (Xvfb on a display number of its own), so that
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
#include "test-support/x_display.hpp"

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

// On a display number claimed as every X server claims one (see
// test-support/x_display.hpp), with RANDR for the monitor tests.
class OwnXServer {
 public:
  OwnXServer(int width, int height) : display_(width, height, {"+extension", "RANDR"}) {}
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;

  bool ready() const { return display_.ready(); }
  // Ends the server now, as a session that takes its display down does.
  void end() { display_.end(); }
  const std::string& name() const { return display_.name(); }

  // Runs an X program against this server; true when it succeeded.
  bool run(std::vector<std::string> args) const { return run_program(args, {"DISPLAY=" + name()}) == 0; }

 private:
  bv::testing::OwnXDisplay display_;
};

}  // namespace bv::desktop::testing
