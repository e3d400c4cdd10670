#include "base/diagnostics.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace bv {

std::string format_diag_line(std::string_view code, std::initializer_list<DiagField> fields) {
  std::string line;
  line.reserve(32);
  line += '[';
  line += code;
  line += ']';
  for (const auto& [key, value] : fields) {
    line += ' ';
    line += key;
    line += '=';
    line += value;
  }
  return line;
}

void emit_diag(std::string_view code, std::initializer_list<DiagField> fields) {
  std::string line = format_diag_line(code, fields);
  line += '\n';
  // One write so lines from several threads never interleave.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

bool diagnostics_flag_on(const char* value) { return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0; }

bool diagnostics_enabled() { return diagnostics_flag_on(std::getenv("BRISVANDER_DIAGNOSTICS")); }

}  // namespace bv
