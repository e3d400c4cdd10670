#pragma once
#include <string_view>

namespace bv::egress::detail {
// The public root certificates (PEM) compiled into the program at build time.
std::string_view builtin_root_bundle();
}  // namespace bv::egress::detail
