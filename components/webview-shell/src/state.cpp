#include "webview-shell/state.hpp"

#include <cstdlib>
#include <cxxabi.h>

namespace bv::webview_shell {

std::string demangled_type_name(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type.name();
  std::string out(name);
  std::free(name);
  return out;
}

}  // namespace bv::webview_shell
