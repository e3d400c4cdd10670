#include "core-algo/checks/statement_freshness.hpp"

#include <string>

#include "core-algo/text/patterns.hpp"
#include "core-algo/text/unicode.hpp"

namespace bv::core_algo {

namespace {

constexpr std::size_t kFreshnessWindow = 400;

std::string lowered_opening(std::string_view text) {
  return to_lowercase(text.substr(0, utf8_prefix_bytes(text, kFreshnessWindow)));
}

}  // namespace

bool states_supersession(std::string_view text) { return supersession_pattern().is_match(lowered_opening(text)); }

bool states_outdated(std::string_view text) { return outdated_statement_pattern().is_match(lowered_opening(text)); }

}  // namespace bv::core_algo
