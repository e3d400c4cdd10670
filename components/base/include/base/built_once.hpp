#pragma once
// Process-wide read-only tables (word lists, compiled patterns) built once on
// first use. A built-in table that cannot be built is a defect of the build,
// so the process aborts with a message naming the table.
//
//   const auto& words = bv::built_once<WordSet>("filler words", [] { return build_fillers(); });
//
// The builder returns T or Result<T>. Each call site keeps its own table.
#include <type_traits>
#include <utility>

#include "base/result.hpp"

namespace bv {

[[noreturn]] void abort_table_build(const char* name, const std::string& reason);

namespace detail {
template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, Error>> : std::true_type {};

template <typename F>
auto build_table_or_abort(const char* name, F& builder) {
  using R = std::invoke_result_t<F&>;
  if constexpr (IsResult<R>::value) {
    auto r = builder();
    if (!r) abort_table_build(name, r.error());
    return std::move(*r);
  } else {
    return builder();
  }
}
}  // namespace detail

template <typename Tag = void, typename F>
const auto& built_once(const char* name, F builder) {
  // The function-local static is keyed by F's type, which is unique per lambda.
  static const auto table = [&] {
    try {
      return detail::build_table_or_abort(name, builder);
    } catch (const std::exception& e) {
      abort_table_build(name, e.what());
    }
  }();
  return table;
}

}  // namespace bv
