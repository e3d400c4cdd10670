#include "test-support/group_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace bv::testing {

std::string python_helpers_dir() { return BV_TEST_SUPPORT_PYTHON_DIR; }

std::vector<std::string> python_helpers_env() {
  std::string path = "PYTHONPATH=" + python_helpers_dir();
  if (const char* old = std::getenv("PYTHONPATH"); old && *old) path += std::string(":") + old;
  return {path, "PYTHONDONTWRITEBYTECODE=1"};
}

GroupProcess::GroupProcess(const std::vector<std::string>& argv, int lines) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  std::vector<std::string> env_text = python_helpers_env();
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    if (entry.rfind("PYTHONPATH=", 0) != 0 && entry.rfind("PYTHONDONTWRITEBYTECODE=", 0) != 0) env_text.emplace_back(entry);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::vector<std::string> arg_text = argv;
  std::vector<char*> args;
  for (std::string& a : arg_text) args.push_back(a.data());
  args.push_back(nullptr);

  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  pid_ = pid;
  FILE* f = ::fdopen(out[0], "r");
  if (!f) {
    ::close(out[0]);
    return;
  }
  char* line = nullptr;
  std::size_t cap = 0;
  ssize_t n = 0;
  while (static_cast<int>(lines_.size()) < lines && (n = ::getline(&line, &cap, f)) > 0) {
    std::string text(line, static_cast<std::size_t>(n));
    if (text.back() == '\n') text.pop_back();
    lines_.push_back(std::move(text));
  }
  std::free(line);
  std::fclose(f);
}

GroupProcess::~GroupProcess() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

}  // namespace bv::testing
