#pragma once
// The error text of a result, or a fallback when it succeeded:
//   EXPECT_EQ(list(...) | or_error(""), "a page holds 1 to 50 rows");
#include <string>

#include "base/result.hpp"

namespace bv::retrieval::testing {

struct OrError {
  std::string fallback;
};
inline OrError or_error(std::string fallback) { return OrError{std::move(fallback)}; }

template <typename T>
std::string operator|(const Result<T>& result, const OrError& e) {
  return result ? e.fallback : result.error();
}

}  // namespace bv::retrieval::testing
