#include "base/child_environment.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace bv {

namespace {
// Written only before any other thread exists, read after.
std::vector<std::string> g_own_variables;
}  // namespace

void note_own_variable(const char* name) {
  if (std::find(g_own_variables.begin(), g_own_variables.end(), name) == g_own_variables.end())
    g_own_variables.emplace_back(name);
}

ChildEnvironment::ChildEnvironment() {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (std::find(g_own_variables.begin(), g_own_variables.end(), name) != g_own_variables.end()) continue;
    entries_.emplace_back(entry);
  }
  for (std::string& entry : entries_) pointers_.push_back(entry.data());
  pointers_.push_back(nullptr);
}

}  // namespace bv
