#pragma once
// The environment of the programs the program opens for the user (a file's
// default application, the sound settings, itself after an update): its own
// without the variables the program set for itself at start, so its own
// rendering choices do not become theirs. A user's own values stay.
#include <string>
#include <vector>

namespace bv {

// Names a variable this process set for itself. Only while the process has
// a single thread, before any child is started.
void note_own_variable(const char* name);

class ChildEnvironment {
 public:
  // A copy of environ now, less the noted variables.
  ChildEnvironment();
  // Null-terminated, for posix_spawn, execve and g_spawn_async.
  char** get() { return pointers_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace bv
