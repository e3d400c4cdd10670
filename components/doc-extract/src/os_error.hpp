#pragma once
// The system's text for an errno value, as file errors are shown to users:
// "No such file or directory (os error 2)".
#include <cstring>
#include <string>

namespace bv::doc_extract {

inline std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace bv::doc_extract
