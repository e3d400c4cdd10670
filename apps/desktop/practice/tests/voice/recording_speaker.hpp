#pragma once
// A stand-in "spd-say" first on PATH: each run writes its arguments and
// standard input to files named by its process id in its folder, then sleeps
// for the seconds in the folder's "delay" file (0 when absent) as the
// utterance, so a test can tell how it was called and when it ended.
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/practice_fixture.hpp"

namespace bv::practice::testing {

class RecordingSpeaker {
 public:
  RecordingSpeaker() {
    const std::filesystem::path script = dir_.path() / "spd-say";
    std::ofstream(script) << "#!/bin/sh\n"
                             "dir=$(dirname \"$0\")\n"
                             "if [ \"$1\" = -S ]; then echo stop >> \"$dir/stops\"; exit 0; fi\n"
                             "delay=$(cat \"$dir/delay\" 2>/dev/null || echo 0)\n"
                             "cat > \"$dir/stdin.$$.part\"\n"
                             "printf '%s\\n' \"$@\" > \"$dir/args.$$\"\n"
                             "mv \"$dir/stdin.$$.part\" \"$dir/stdin.$$\"\n"
                             "exec sleep \"$delay\"\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    ::setenv("PATH", (dir_.path().string() + ":" + saved_path_).c_str(), 1);
  }
  ~RecordingSpeaker() { ::setenv("PATH", saved_path_.c_str(), 1); }

  void set_delay(int seconds) { std::ofstream(dir_.path() / "delay") << seconds; }

  struct Call {
    int pid = 0;
    std::string args;
    std::string input;
  };
  // The runs whose input is complete, in no particular order.
  std::vector<Call> calls() const {
    std::vector<Call> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with("stdin.") || name.ends_with(".part")) continue;
      const std::string pid = name.substr(6);
      out.push_back({std::stoi(pid), read(dir_.path() / ("args." + pid)), read(entry.path())});
    }
    return out;
  }

  // How many stop requests ("-S") were made.
  std::size_t stops() const {
    std::ifstream in(dir_.path() / "stops");
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  // Every run that started reading its input, finished or not.
  std::vector<int> started_pids() const {
    std::vector<int> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("stdin.")) out.push_back(std::stoi(name.substr(6)));
    }
    return out;
  }

  static bool running(int pid) { return ::kill(pid, 0) == 0; }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  TempDir dir_;
  std::string saved_path_;
};

}  // namespace bv::practice::testing
