#pragma once
// Helpers shared by the table tests.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "records/json.hpp"

namespace bv::records::testing {

// One row of a table: what the code gave and what the row expects.
struct Case {
  std::string got, want;
};

inline void expect_all(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The call text parsed as the shell parses it; the text must be valid.
inline Json parse(std::string_view text) {
  auto v = parse_call_args(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Json();
}

}  // namespace bv::records::testing
