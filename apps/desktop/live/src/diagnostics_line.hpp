#pragma once
// The live library's opt-in diagnostic line: "[CODE] text" on standard error
// in one write, only with diagnostics on.
#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/diagnostics.hpp"

namespace bv::live::detail {

inline void diagnostics_line(std::string_view code, std::string_view text) {
  if (!diagnostics_enabled()) return;
  const std::string line = fmt::format("[{}] {}\n", code, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace bv::live::detail
