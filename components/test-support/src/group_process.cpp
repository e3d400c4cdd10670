#include "test-support/group_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "test-support/helper_spawn.hpp"

namespace bv::testing {

std::string python_helpers_dir() { return BV_TEST_SUPPORT_PYTHON_DIR; }

std::vector<std::string> python_helpers_env() {
  std::string path = "PYTHONPATH=" + python_helpers_dir();
  if (const char* old = std::getenv("PYTHONPATH"); old && *old) path += std::string(":") + old;
  return {path, "PYTHONDONTWRITEBYTECODE=1", "BV_TEST_PARENT_PID=" + std::to_string(::getpid())};
}

GroupProcess::GroupProcess(const std::vector<std::string>& argv, int lines) {
  if (argv.empty()) throw std::runtime_error("no program to start");
  std::vector<std::string> env = python_helpers_env();
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& ours) {
      return entry.substr(0, entry.find('=') + 1) == std::string_view(ours).substr(0, ours.find('=') + 1);
    });
    if (!replaced) env.emplace_back(entry);
  }

  if (::access(helper_program_path(argv[0]).c_str(), X_OK) != 0) throw std::runtime_error("cannot start " + argv[0]);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Its errors still reach the test's output: it dies with the test program,
  // so it never holds that output after it.
  HelperSpawn spec(argv);
  spec.with_env(std::move(env)).with_output(out[1]).in_own_group();
  spec.stderr_fd = STDERR_FILENO;
  const pid_t pid = spawn_helper(spec);
  ::close(out[1]);
  if (pid < 0) {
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
