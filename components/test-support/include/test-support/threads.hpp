#pragma once
// The threads of this process that still run. A thread that was joined can
// stay listed in /proc/self/task for a moment after the join returns: the
// kernel wakes the joiner while the task is still on its way out, flagged as
// exiting. Counting such a task made a joined worker look alive, so every
// count here leaves it out.
#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace bv::testing {

// Whether the task's stat line says it is exiting, or has exited: the state
// after the name in parentheses (which may itself hold spaces and
// parentheses), then the flags as the ninth field.
inline bool task_is_exiting(const std::string& stat) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;  // gone while read
  const char state = stat[close + 2];
  if (state == 'Z' || state == 'X' || state == 'x') return true;
  // state ppid pgrp session tty_nr tpgid flags
  std::size_t at = close + 2;
  for (int field = 0; field < 6; ++field) {
    at = stat.find(' ', at);
    if (at == std::string::npos) return true;
    ++at;
  }
  constexpr unsigned long kExiting = 0x4;  // PF_EXITING
  return (std::strtoul(stat.c_str() + at, nullptr, 10) & kExiting) != 0;
}

// The ids of this process's threads that are not on their way out.
inline std::set<int> live_thread_ids() {
  std::set<int> ids;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat) || task_is_exiting(stat)) continue;
    ids.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  return ids;
}

inline std::size_t live_thread_count() { return live_thread_ids().size(); }

// How many of this process's live threads bear one of these names (as the
// kernel keeps them: at most 15 characters).
inline std::size_t live_threads_named(std::initializer_list<std::string_view> names) {
  std::size_t n = 0;
  for (int id : live_thread_ids()) {
    std::ifstream in("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    if (!std::getline(in, name)) continue;
    for (std::string_view wanted : names)
      if (name == wanted.substr(0, 15)) ++n;
  }
  return n;
}

}  // namespace bv::testing
