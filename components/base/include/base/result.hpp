#pragma once
// Fallible operations return std::expected. The error is usually the text the
// front end sees (a lowercase English sentence or a prefixed code).
#include <expected>
#include <string>

namespace bv {

using Error = std::string;

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected<Error>(std::move(message)); }

}  // namespace bv
