#pragma once
// Small helpers of the benchmarks: percentiles of timings and running a
// peer program by argv (no shell) with its standard output captured.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bv::local_retrieval::bench {

// The q-th quantile (0..1) by nearest rank.
inline double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, values.size());
  return values[rank - 1];
}

inline double elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Reads "key": number out of a peer's one JSON line; 0 when it is missing.
inline double json_number(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  return at == std::string::npos ? 0.0 : std::stod(line.substr(at + key.size() + 3));
}

struct ProgramRun {
  int status = -1;  // exit status, -1 when it could not run
  std::string out;
  double wall_ms = 0.0;
};

// Starts argv[0] found on PATH with the given standard input and output.
// posix_spawn, not fork: a fork would leave every page of this (large)
// process copy-on-write, and the next timed search would pay a page fault
// for each page it writes.
inline pid_t spawn_program(const std::vector<std::string>& argv, int in_fd, int out_fd, std::vector<int> close_fds = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  for (int fd : close_fds) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs argv[0] found on PATH with stdin read from stdin_path (or /dev/null).
inline ProgramRun run_program(const std::vector<std::string>& argv, const std::string& stdin_path = "/dev/null") {
  ProgramRun run;
  int pipe_fd[2];
  if (pipe(pipe_fd) != 0) return run;
  int in = open(stdin_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    close(pipe_fd[0]);
    close(pipe_fd[1]);
    return run;
  }
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = spawn_program(argv, in, pipe_fd[1], {pipe_fd[0]});
  close(in);
  close(pipe_fd[1]);
  if (pid < 0) {
    close(pipe_fd[0]);
    return run;
  }
  char buf[65536];
  for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) > 0;) run.out.append(buf, static_cast<std::size_t>(n));
  close(pipe_fd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.wall_ms = elapsed_ms(started);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A peer program kept running for a whole benchmark, asked one line at a
// time and answering one line each, so its searches alternate with ours
// query by query. Ends the program (closing its input, then waiting) when it
// goes.
class LinePeer {
 public:
  explicit LinePeer(const std::vector<std::string>& argv) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0) return;
    if (pipe(from_child) != 0) {
      close(to_child[0]);
      close(to_child[1]);
      return;
    }
    pid_ = spawn_program(argv, to_child[0], from_child[1], {to_child[1], from_child[0]});
    close(to_child[0]);
    close(from_child[1]);
    if (pid_ < 0) {
      close(to_child[1]);
      close(from_child[0]);
      return;
    }
    in_ = to_child[1];
    out_ = fdopen(from_child[0], "r");
  }
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;
  ~LinePeer() {
    if (in_ >= 0) {
      (void)!write(in_, "quit\n", 5);
      close(in_);
    }
    if (out_ != nullptr) fclose(out_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // The peer's next line without its newline; empty when it has ended.
  std::string read_line() {
    std::string line;
    if (out_ == nullptr) return line;
    for (int c; (c = fgetc(out_)) != EOF && c != '\n';) line.push_back(static_cast<char>(c));
    return line;
  }
  std::string ask(const std::string& line) {
    if (in_ < 0) return {};
    const std::string text = line + "\n";
    if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    return read_line();
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

// A peer's answer as a number of milliseconds; -1 when it gave none.
inline double answer_ms(const std::string& line) {
  char* end = nullptr;
  const double v = std::strtod(line.c_str(), &end);
  return end == line.c_str() ? -1.0 : v;
}

// The machine's one-minute load average as uptime shows it.
inline double load_average() {
  double load = -1.0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1.0;
    std::fclose(f);
  }
  return load;
}

// A text as an SQL string literal.
inline std::string sql_literal(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace bv::local_retrieval::bench
