#include "base/built_once.hpp"

#include <cstdio>
#include <cstdlib>

namespace bv {

void abort_table_build(const char* name, const std::string& reason) {
  std::fprintf(stderr, "built-in table \"%s\" cannot be built: %s\n", name, reason.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace bv
