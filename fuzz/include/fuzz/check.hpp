#pragma once
// What every harness shares: the input as text, a property check that stops
// the run with its reason (libFuzzer then saves the input), and a reader that
// cuts one input into several fields.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace bv::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz property failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

#define BV_FUZZ_CHECK(cond) \
  ((cond) ? (void)0 : ::bv::fuzz::property_failed(#cond, __FILE__, __LINE__))

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at a separator byte, so one input can carry a question and
// its previous turn, a vocabulary and a text, or several pages.
class Fields {
 public:
  Fields(std::string_view text, char separator) : rest_(text), separator_(separator) {}
  bool done() const { return done_; }
  // The next field; the last one runs to the end of the input.
  std::string_view next() {
    if (done_) return {};
    const std::size_t at = rest_.find(separator_);
    if (at == std::string_view::npos) {
      done_ = true;
      return rest_;
    }
    std::string_view field = rest_.substr(0, at);
    rest_.remove_prefix(at + 1);
    return field;
  }
  std::string_view rest() const { return done_ ? std::string_view{} : rest_; }

 private:
  std::string_view rest_;
  char separator_;
  bool done_ = false;
};

// A property that only holds for well-formed text: its result stays valid UTF-8.
inline void check_utf8_kept(std::string_view input, std::string_view output, const char* what) {
  if (is_valid_utf8(input) && !is_valid_utf8(output)) property_failed(what, __FILE__, __LINE__);
}

}  // namespace bv::fuzz
