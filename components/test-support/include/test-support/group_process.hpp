#pragma once
// A helper server a test starts: in a process group of its own, so that
// ending it also ends whatever the server starts, and ended whole (SIGKILL to
// the group, then reaped) when the object goes, also when the fixture that
// holds it fails in its constructor. Started as spawn_helper starts a helper
// (it dies with the thread that started it), with only its standard streams.
// The helper servers are python scripts that import the shared helpers of
// python_helpers_dir(), which is on their PYTHONPATH.
#include <sys/types.h>

#include <string>
#include <vector>

namespace bv::testing {

// The folder of the python helpers the test servers share (parent_death.py).
std::string python_helpers_dir();

// The environment entries that put python_helpers_dir() in front of this
// process's PYTHONPATH, keep python from writing its byte code into the
// source tree and name this process as the helper's parent
// (BV_TEST_PARENT_PID), for helpers started some other way.
std::vector<std::string> python_helpers_env();

class GroupProcess {
 public:
  // Starts argv (argv[0] found on PATH unless it is a path) with its standard
  // output on a pipe, reads the first `lines` lines it prints (the ports it
  // serves on), then closes the pipe. Throws std::runtime_error when the
  // program cannot be started.
  GroupProcess(const std::vector<std::string>& argv, int lines);
  ~GroupProcess();
  GroupProcess(const GroupProcess&) = delete;
  GroupProcess& operator=(const GroupProcess&) = delete;

  // The process, which leads its group.
  pid_t pid() const { return pid_; }
  // What it printed first, without the line ends; fewer lines when it ended
  // or closed its output before printing them all.
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> lines_;
};

}  // namespace bv::testing
