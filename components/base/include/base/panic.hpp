#pragma once
// A broken invariant at run time throws bv::Panic. Every thread body and every
// command runs inside catch_panic(), which records the panic with the
// registered crash recorder and ends only that unit of work.
#include <exception>
#include <expected>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace bv {

class Panic : public std::exception {
 public:
  explicit Panic(std::string message, std::source_location where = std::source_location::current());
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const noexcept { return message_; }
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::string message_;
  std::source_location where_;
};

[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

// What a boundary hands to the crash recorder.
struct PanicInfo {
  std::string unit;     // the thread or command that panicked
  std::string message;  // the panic message ("unknown panic" for non-standard throws)
  std::string file;     // empty when the throw was not a bv::Panic
  unsigned line = 0;
};

using CrashRecorder = std::function<void(const PanicInfo&)>;

// Installs the process-wide recorder (the crash reports); returns the previous one.
// Without a recorder, panics are written to standard error.
CrashRecorder set_crash_recorder(CrashRecorder recorder);

// Hands info to the recorder. A recorder that throws is ignored.
void record_panic(const PanicInfo& info);

namespace detail {
PanicInfo panic_info_from_current(std::string_view unit);
}

// Runs f; a panic (or any exception) escaping it is recorded and returned as
// the error. Non-void results come back in the expected.
template <typename F>
auto catch_panic(std::string_view unit, F&& f) -> std::expected<std::invoke_result_t<F>, PanicInfo> {
  using R = std::invoke_result_t<F>;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      return {};
    } else {
      return std::forward<F>(f)();
    }
  } catch (...) {
    PanicInfo info = detail::panic_info_from_current(unit);
    record_panic(info);
    return std::unexpected(std::move(info));
  }
}

}  // namespace bv
